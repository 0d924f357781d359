// Pool names, what a name is, name lists, and the names error texts show.
#include <cerrno>
#include <string>

#include "names_fixture.h"

namespace {

using nametest::Names;
using nametest::str;

// Checks hot spare pool names and ids, the tests that tell slices from metadevices, lists built
// from argument arrays, and the names put into errors. The set pointer passed by address is both
// input and output: null lets the name or id choose the set, and the chosen set then applies to
// the next call. Tests therefore reset sp_ to null wherever a lookup has to choose afresh.
TEST_F(Names, PoolNamesAndIds) {
  mdhspname_t* p1 = metahspname(&sp_, "hsp1", &e_);
  ASSERT_NE(p1, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_STREQ(p1->hspname, "hsp001");
  EXPECT_EQ(p1->hsp, 1u);
  EXPECT_TRUE(metaislocalset(sp_));
  EXPECT_EQ(metahspname(&sp_, "hsp001", &e_), p1);
  sp_ = nullptr;
  mdhspname_t* b2 = metahspname(&sp_, "blue/hsp2", &e_);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(sp_, blue_);
  EXPECT_STREQ(b2->hspname, "blue/hsp002");
  // The set number sits above bit 25 of the id, the pool number below it: pool 2 of set 1 is 2 +
  // 67108864 = 67108866.
  EXPECT_EQ(b2->hsp, 2u | (1u << 26));
  EXPECT_EQ(metahspname(&sp_, "hsp002", &e_), b2);  // in the set blue
  sp_ = nullptr;
  EXPECT_EQ(metahsphspname(&sp_, 2u | (1u << 26), &e_), b2);
  sp_ = nullptr;
  EXPECT_EQ(metahsphspname(&sp_, 1, &e_), p1);
  // Refused for four digits, no digits, being a metadevice name, and four digits behind a set
  // prefix.
  for (const char* bad : {"hsp0001", "hsp", "d10", "blue/hsp1234"}) {
    sp_ = nullptr;
    EXPECT_EQ(metahspname(&sp_, bad, &e_), nullptr) << bad;
    EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT)) << bad;
  }
  // With blue already selected, the prefix may be given or left out.
  EXPECT_EQ(metahspname(&blue_, "hsp001", &e_), metahspname(&blue_, "blue/hsp1", &e_));
}

TEST_F(Names, ChecksOfWhatANameIs) {
  mdname_t* slice = name("c1t0d0s0");
  mdname_t* meta = name("d20");
  ASSERT_NE(slice, nullptr);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(metaismeta(meta), 1);
  EXPECT_EQ(metaismeta(slice), 0);
  EXPECT_EQ(metachkmeta(meta, &e_), 0);
  EXPECT_EQ(metachkmeta(slice, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DEV, MDE_DEV_NOT_META));
  EXPECT_EQ(str(e_.name), "c1t0d0s0");
  EXPECT_EQ(metachkdisk(slice, &e_), 0);
  // A metadevice passes as a disk but is refused as a component just below.
  EXPECT_EQ(metachkdisk(meta, &e_), 0);
  EXPECT_EQ(metachkcomp(slice, &e_), 0);
  EXPECT_EQ(metachkcomp(meta, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DEV, MDE_DEV_IS_META));
  EXPECT_EQ(str(e_.name), "d20");
  // A fast name is not examined, so its drive is not known to be a disk and the check refuses it.
  mdname_t* fast = metaname_fast(&sp_, "/dev/dsk/c6t0d0s0", &e_);
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(metachkdisk(fast, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DEV, MDE_DEV_NOT_DISK));
}

TEST_F(Names, NameListsKeepTheArgumentOrderOrAreEmptied) {
  char a0[] = "c1t0d0s1", a1[] = "d5", a2[] = "/dev/dsk/c1t0d0s0", bad[] = "c9t9d9s9";
  char* good[] = {a0, a1, a2};
  mdnamelist_t* nlp = nullptr;
  ASSERT_EQ(metanamelist(&sp_, &nlp, 3, good, &e_), 3) << mde_sperror(&e_, nullptr);
  std::vector<std::string> got;
  for (mdnamelist_t* p = nlp; p != nullptr; p = p->next) got.push_back(p->namep->cname);
  EXPECT_EQ(got, (std::vector<std::string>{"c1t0d0s1", "d5", "c1t0d0s0"}));
  metafreenamelist(nlp);
  // Freeing the list leaves the caller's pointer as it was, so it is cleared before being used
  // again.
  nlp = nullptr;
  char* mixed[] = {a0, bad, a1};
  EXPECT_EQ(metanamelist(&sp_, &nlp, 3, mixed, &e_), -1);
  // The first name was valid, yet nothing of the list is left once the second one fails.
  EXPECT_EQ(nlp, nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT));
  char d0[] = "c1t0d0", d1[] = "/dev/dsk/c1t0d0";
  char* drives[] = {d0, d1};
  mddrivenamelist_t* dnlp = nullptr;
  ASSERT_EQ(metadrivenamelist(&sp_, &dnlp, 2, drives, &e_), 2);
  // Two spellings of a drive make two list entries that share a single drive record.
  EXPECT_EQ(dnlp->drivenamep, dnlp->next->drivenamep);
  metafreedrivenamelist(dnlp);
  char h0[] = "hsp3", h1[] = "hsp3x";
  char* pools[] = {h0, h1};
  mdhspnamelist_t* hlp = nullptr;
  // A count of 1 stops before the bad name hsp3x; the count of 2 below reaches it.
  EXPECT_EQ(metahspnamelist(&sp_, &hlp, 1, pools, &e_), 1);
  metafreehspnamelist(hlp);
  hlp = nullptr;
  EXPECT_EQ(metahspnamelist(&sp_, &hlp, 2, pools, &e_), -1);
  EXPECT_EQ(hlp, nullptr);
}

TEST_F(Names, ErrorTextsShowTheNamesTheRecordsKnow) {
  mdname_t* slice = name("c1t0d0s0");
  mdname_t* meta = name("d12");
  mdname_t* shared = name("blue/d13");
  ASSERT_NE(slice, nullptr);
  ASSERT_NE(meta, nullptr);
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(metahspname(&blue_, "hsp4", &e_), nullptr);
  md_error_t e = mdnullerror;
  // No name is passed, so the error has to find it from the device number; the records made above
  // are what it can find.
  mddeverror(&e, MDE_DEV_NOT_DISK, slice->dev, nullptr);
  EXPECT_EQ(str(e.name), "c1t0d0s0");
  mdmderror(&e, MDE_MD_NOT_SETUP, MD_MKMIN(0, 12), nullptr);
  EXPECT_EQ(str(e.name), "d12");
  mdmderror(&e, MDE_MD_NOT_SETUP, MD_MKMIN(1, 13), nullptr);
  EXPECT_EQ(str(e.name), "blue/d13");
  mdhsperror(&e, MDE_HSP_BAD, 4u | (1u << 26), nullptr);
  EXPECT_EQ(str(e.name), "blue/hsp004");
  // What the records do not know falls back to numbers.
  mdmderror(&e, MDE_MD_NOT_SETUP, MD_MKMIN(0, 14), nullptr);
  EXPECT_EQ(str(e.name), "0/d14");
  // e is local to this test, and TearDown clears just e_.
  mdclrerror(&e);
}

}  // namespace
