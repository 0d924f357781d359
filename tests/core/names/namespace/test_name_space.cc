// Name-space entries of a name on every side of its set under one key.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "meta_sets.h"
#include "names_fixture.h"

namespace {

using nametest::Names;
using nametest::str;

// Reads the whole name table straight from the driver, so the checks do not lean on the lookup
// calls under test. It uses EXPECT because gtest's ASSERT macros return without a value, which a
// function returning a vector cannot do.
std::vector<mddrv::NameEntry> entries() {
  std::vector<mddrv::NameEntry> out;
  EXPECT_EQ(mddrv::read_names(out), 0);
  return out;
}

class NameSpace : public Names {
 protected:
  void SetUp() override {
    // An override replaces the base set-up, so it has to be called here, and before blue_ is used
    // below.
    Names::SetUp();
    // The set blue has hosts on sides 0 and 2.
    auto* sd = static_cast<md_set_desc*>(Zalloc(sizeof(md_set_desc)));
    // The number has to agree with the set number 1 that the tests look up and expect in the
    // entries. The block starts zeroed, so side 1 keeps an empty node name and gets no entry.
    sd->sd_setno = 1;
    std::strcpy(sd->sd_nodes[0], "mynode");
    std::strcpy(sd->sd_nodes[2], "othernode");
    blue_->setdesc = sd;
  }
};

TEST_F(NameSpace, OneEntryInTheLocalSet) {
  mdname_t* np = name("c1t0d0s0");
  ASSERT_NE(np, nullptr);
  mdnamelist_t* nlp = nullptr;
  // On success the new key is left in np->key and np is appended to the list.
  ASSERT_EQ(add_key_name(sp_, np, &nlp, &e_), 0) << mde_sperror(&e_, nullptr);
  auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].setno, 0u);
  EXPECT_EQ(all[0].side, 0u);
  EXPECT_EQ(all[0].key, np->key);
  EXPECT_EQ(all[0].drvnm, "simdisk");
  EXPECT_EQ(all[0].major, static_cast<uint32_t>(MDSIM_DISK_MAJOR));
  EXPECT_EQ(all[0].minor, MD_DEV_MINOR(np->dev));
  EXPECT_EQ(all[0].devname, "/dev/dsk/c1t0d0s0");
  ASSERT_NE(nlp, nullptr);
  EXPECT_EQ(nlp->namep, np);
  // Frees the list but not the names in it: np is read again below.
  metafreenamelist(nlp);
  // A second name gets the next key.
  mdname_t* s1 = name("c1t0d0s1");
  ASSERT_EQ(add_key_name(sp_, s1, nullptr, &e_), 0);
  EXPECT_EQ(s1->key, np->key + 1);
}

TEST_F(NameSpace, EverySideOfASharedSetUnderOneKey) {
  mdname_t* np = name("c1t0d0s7", blue_);
  ASSERT_NE(np, nullptr) << mde_sperror(&e_, nullptr);
  ASSERT_EQ(add_key_name(blue_, np, nullptr, &e_), 0) << mde_sperror(&e_, nullptr);
  auto all = entries();
  // One entry for each side with a host, 0 and 2, and nothing for side 1 between them.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].setno, 1u);
  EXPECT_EQ(all[0].side, 0u);
  EXPECT_EQ(all[1].side, 2u);
  EXPECT_EQ(all[0].key, np->key);
  EXPECT_EQ(all[1].key, np->key);
  EXPECT_EQ(all[1].devname, "/dev/dsk/c1t0d0s7");
  // Looked up by device on any side, on its own side, not on a side without it.
  for (side_t side : {MD_ANY_SIDE, side_t{0}, side_t{2}}) {
    char* drv = nullptr;
    minor_t mnum = 0;
    mdkey_t key = 0;
    // The path and the driver name both come back as allocated strings that the caller has to
    // free.
    char* dev = meta_getnmentbydev(1, side, np->dev, &drv, &mnum, &key, &e_);
    ASSERT_NE(dev, nullptr) << side << ": " << mde_sperror(&e_, nullptr);
    EXPECT_STREQ(dev, "/dev/dsk/c1t0d0s7");
    EXPECT_STREQ(drv, "simdisk");
    EXPECT_EQ(mnum, MD_DEV_MINOR(np->dev));
    EXPECT_EQ(key, np->key);
    Free(dev);
    Free(drv);
  }
  // Null may be passed for results that are not wanted. The set has the device, but not on side 1,
  // so this is ENOENT.
  EXPECT_EQ(meta_getnmentbydev(1, 1, np->dev, nullptr, nullptr, nullptr, &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT));
  // Even with any side allowed, the search stays within the set asked for, and set 0 has no entry.
  EXPECT_EQ(meta_getnmentbydev(0, MD_ANY_SIDE, np->dev, nullptr, nullptr, nullptr, &e_), nullptr);
  // Removed on every side.
  ASSERT_EQ(del_key_name(blue_, np, &e_), 0) << mde_sperror(&e_, nullptr);
  EXPECT_EQ(np->key, MD_NOKEY);
  EXPECT_TRUE(entries().empty());
}

TEST_F(NameSpace, NamesForSeveralSidesGoInTogetherOrNotAtAll) {
  // With its closing NUL this is MD_NM_NAMEBUF + 1 bytes, one more than fits. The table below
  // keeps a pointer into it, so it has to outlive the table.
  std::string longname(MD_NM_NAMEBUF, 'x');
  struct Case {
    const char* what;
    std::vector<md_side_name_t> names;
    int errnum;
  } refused[] = {
      {"no names", {}, EINVAL},
      {"a path too long on the last side", {{0, "simdisk", 8, "/dev/a"}, {2, "simdisk", 8, longname.c_str()}},
       ENAMETOOLONG},
      {"a driver the driver does not name", {{0, "simdisk", 8, "/dev/a"}, {2, "nosuchdrv", 8, "/dev/b"}}, ENXIO},
      {"one side twice", {{0, "simdisk", 8, "/dev/a"}, {0, "simdisk", 8, "/dev/b"}}, EINVAL},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(add_names(blue_, 0, c.names.data(), static_cast<int>(c.names.size()), &e_), MD_NOKEY) << c.what;
    EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, c.errnum)) << c.what << ": " << mde_sperror(&e_, nullptr);
    // Cleared so that the next case cannot pass on the error this one left.
    mdclrerror(&e_);
    // In the cases with a bad second side, the first side is valid on its own, so an entry left
    // here would mean a half-done add.
    EXPECT_TRUE(entries().empty()) << c.what;
  }
  // Sides may differ in driver and minor number and still share the key.
  md_side_name_t both[] = {{0, "simdisk", 8, "/dev/did/dsk/d1s0"}, {2, "did", 9, "/dev/did/dsk/d1s0"}};
  mdkey_t key = add_names(blue_, 0, both, 2, &e_);
  ASSERT_NE(key, MD_NOKEY) << mde_sperror(&e_, nullptr);
  auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& e : all) {
    EXPECT_EQ(e.key, static_cast<uint32_t>(key));
    EXPECT_EQ(e.devname, "/dev/did/dsk/d1s0");
  }
  EXPECT_EQ(all[1].side, 2u);
  EXPECT_EQ(all[1].drvnm, "did");
  EXPECT_EQ(all[1].minor, 9u);
}

TEST_F(NameSpace, LookupsByKey) {
  mdname_t* np = name("c1t0d0s3");
  ASSERT_EQ(add_key_name(sp_, np, nullptr, &e_), 0);
  char* drv = nullptr;
  minor_t mnum = 0;
  dev_md_t dev = 0;
  char* path = meta_getnmentbykey(0, MD_ANY_SIDE, np->key, &drv, &mnum, &dev, &e_);
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path, "/dev/dsk/c1t0d0s3");
  EXPECT_STREQ(drv, "simdisk");
  EXPECT_EQ(mnum, MD_DEV_MINOR(np->dev));
  EXPECT_EQ(dev, np->dev);
  Free(path);
  Free(drv);
  path = meta_getnmbykey(0, 0, np->key, &e_);
  EXPECT_STREQ(path, "/dev/dsk/c1t0d0s3");
  Free(path);
  // Only one key has been handed out, so the next one up has no entry.
  EXPECT_EQ(meta_getnmbykey(0, 0, np->key + 1, &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT));
}

TEST_F(NameSpace, RemovalsGoOnPastFailuresAndReportThem) {
  mdname_t* a = name("c1t0d0s0");
  mdname_t* b = name("c1t0d0s1");
  ASSERT_EQ(add_key_name(sp_, a, nullptr, &e_), 0);
  ASSERT_EQ(add_key_name(sp_, b, nullptr, &e_), 0);
  mdkey_t bkey = b->key;
  // Works from the key number alone, so b->key still holds the key of the entry now gone.
  ASSERT_EQ(del_name(sp_, 0, bkey, &e_), 0);
  // b's entry is gone already: its removal fails, a's still happens.
  mdnamelist_t* nlp = nullptr;
  // b goes first, so its failure comes before a's turn; in the other order the test would not show
  // that removal carries on.
  metanamelist_append(&nlp, b);
  metanamelist_append(&nlp, a);
  // Without an error record, the return value alone tells of the failure.
  EXPECT_EQ(del_key_names(sp_, nlp, nullptr), -1);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(a->key, MD_NOKEY);
  // With a record given, the failure is in it.
  b->key = bkey;
  EXPECT_EQ(del_key_names(sp_, nlp, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT));
  metafreenamelist(nlp);
  EXPECT_EQ(del_name(sp_, 0, bkey, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT));
}

TEST_F(NameSpace, NamesThatDoNotFitAreRefusedBeforeTheDriver) {
  sp_ = metasetname("", &e_);
  ASSERT_NE(sp_, nullptr);
  // An overlong driver name gives EINVAL, while an overlong path gives ENAMETOOLONG.
  EXPECT_EQ(add_name(sp_, 0, 0, "averyveryverylongdriver", 1, "/dev/dsk/c1t0d0s0", &e_), MD_NOKEY);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EINVAL));
  std::string longpath = "/dev/dsk/" + std::string(MD_NM_NAMEBUF, 'x');
  EXPECT_EQ(add_name(sp_, 0, 0, "simdisk", 1, longpath.c_str(), &e_), MD_NOKEY);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENAMETOOLONG));
  // Both strings fit this time; what fails is finding the driver, hence ENXIO.
  EXPECT_EQ(add_name(sp_, 0, 0, "nosuchdrv", 1, "/dev/dsk/x", &e_), MD_NOKEY);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENXIO));
  EXPECT_TRUE(entries().empty());
}

}  // namespace
