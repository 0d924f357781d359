// The slices under a set's metadevices and whether a drive still carries
// one, against the driver stand-in's units and pools.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "meta_sets.h"
#include "units_fixture.h"

namespace {

using unittest::Units;

// Tests create units and pools with init, then compare the slices or the in-use verdict the
// library returns with a literal expectation. Device lists pass through cnames, which ignores
// order but keeps repeats, so a slice listed twice fails the comparison. add_replica has to run
// before a test counts replicas, and its slice shows up only when the with-replicas argument is
// nonzero. The lists belong to the test, which releases them with metafreenamelist.
class DriveInUse : public Units {
 protected:
  // The tests use targets 0 to 5, and the one over every type needs a slice on each of the six.
  int ndisks() const override { return 6; }

  std::multiset<std::string> cnames(mdnamelist_t* nlp) {
    std::multiset<std::string> out;
    for (; nlp != nullptr; nlp = nlp->next) out.insert(nlp->namep->cname);
    return out;
  }
  mddrivename_t* drive(const std::string& name) {
    // metadrivename takes the set pointer by address; passing a copy keeps sp_ from being changed
    // by the lookup.
    mdsetname_t* sp = sp_;
    return metadrivename(&sp, name.c_str(), &e_);
  }
  void add_replica(const std::string& slice) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the attach runs.
    std::ofstream("/etc/system") << "* kernel settings\n";
    mdnamelist_t* db = nullptr;
    metanamelist_append(&db, name(slice));
    ASSERT_EQ(meta_db_attach(sp_, db, MDDB_ATT_ALLOW_NODBS, nullptr, 1, MD_DBSIZE, nullptr, &e_), 0) << err();
    metafreenamelist(db);
  }
};

TEST_F(DriveInUse, TheDevicesUnderAUnitAreItsComponentsOnce) {
  // Two stripes of one slice each, so the components come from two separate rows of the unit.
  ASSERT_EQ(init("d10 2 1 c1t0d0s0 1 c1t1d0s0"), 0) << err();
  mdnamelist_t* nlp = nullptr;
  ASSERT_EQ(meta_getdevs(sp_, name("d10"), &nlp, &e_), 0) << err();
  EXPECT_EQ(cnames(nlp), (std::multiset<std::string>{"c1t0d0s0", "c1t1d0s0"}));
  // Asked again into the same list: nothing twice; a slice is itself.
  ASSERT_EQ(meta_getdevs(sp_, name("d10"), &nlp, &e_), 0) << err();
  ASSERT_EQ(meta_getdevs(sp_, name("c1t2d0s0"), &nlp, &e_), 0) << err();
  // Two slices from d10 and one of its own make three; appending without a check for repeats would
  // give five.
  EXPECT_EQ(cnames(nlp), (std::multiset<std::string>{"c1t0d0s0", "c1t1d0s0", "c1t2d0s0"}));
  metafreenamelist(nlp);
  // The driver copies nothing into an array with too little room.
  md_getdevs_params_t req;
  std::memset(&req, 0, sizeof req);
  std::strcpy(req.md_driver.md_driver, MD_STRIPE);
  req.mnum = MD_DEV_MINOR(name("d10")->dev);
  dev_md_t devs[2] = {MD_NODEV, MD_NODEV};
  // d10 has two components, so one entry is too few. Room for the first still exists, which is why
  // devs[0] is checked: a partial copy would have replaced MD_NODEV there.
  req.cnt = 1;
  req.devs = reinterpret_cast<uintptr_t>(devs);
  EXPECT_EQ(metaioctl(MD_IOC_GET_DEVS, &req, &req.mde, "d10"), -1);
  EXPECT_EQ(devs[0], MD_NODEV);
  req.cnt = 2;
  ASSERT_EQ(metaioctl(MD_IOC_GET_DEVS, &req, &req.mde, "d10"), 0) << mde_sperror(&req.mde, "get devs");
  EXPECT_EQ(req.cnt, 2);
  EXPECT_EQ(devs[1], name("c1t1d0s0")->dev);
  // A unit the driver does not have.
  nlp = nullptr;
  EXPECT_EQ(meta_getdevs(sp_, name("d99"), &nlp, &e_), -1);
  EXPECT_FALSE(mdisok(&e_));
  metafreenamelist(nlp);
}

TEST_F(DriveInUse, EveryUnitsSlicesAndEveryPoolsSparesWithTheReplicasOnRequest) {
  ASSERT_NO_FATAL_FAILURE(add_replica("c1t5d0s7"));
  ASSERT_EQ(init("d10 1 2 c1t0d0s0 c1t1d0s0"), 0) << err();
  ASSERT_EQ(init("d11 1 1 c1t2d0s0"), 0) << err();
  // No unit is tied to this pool, yet its spare must be listed.
  ASSERT_EQ(init("hsp001 c1t3d0s0"), 0) << err();
  for (int with_replicas : {0, 1}) {
    SCOPED_TRACE(with_replicas);
    mdnamelist_t* nlp = nullptr;
    ASSERT_EQ(meta_getalldevs(sp_, &nlp, with_replicas, &e_), 0) << err();
    std::multiset<std::string> want{"c1t0d0s0", "c1t1d0s0", "c1t2d0s0", "c1t3d0s0"};
    if (with_replicas) want.insert("c1t5d0s7");
    EXPECT_EQ(cnames(nlp), want);
    metafreenamelist(nlp);
  }
}

TEST_F(DriveInUse, ADriveUnderAUnitAPoolOrAReplicaIsInUse) {
  ASSERT_NO_FATAL_FAILURE(add_replica("c1t5d0s7"));
  ASSERT_EQ(init("d10 1 1 c1t1d0s0"), 0) << err();
  ASSERT_EQ(init("hsp001 c1t3d0s0"), 0) << err();
  // c1t5d0 carries only the replica, so its two rows differ just in with_replicas. c1t0d0 and
  // c1t4d0 carry nothing and stay free even when replicas count.
  struct {
    const char* drive;
    int with_replicas;
    bool in_use;
  } cases[] = {
      {"c1t1d0", 0, true},  {"c1t3d0", 0, true}, {"c1t5d0", 1, true},
      {"c1t5d0", 0, false}, {"c1t0d0", 1, false}, {"c1t4d0", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.drive) + (c.with_replicas ? " with replicas" : ""));
    mddrivename_t* dnp = drive(c.drive);
    ASSERT_NE(dnp, nullptr) << err();
    int rc = meta_check_drive_inuse(sp_, dnp, c.with_replicas, &e_);
    if (c.in_use) {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(mdiserror(&e_, MDEC_DS, MDE_DS_DRIVE_IN_USE)) << err();
      EXPECT_NE(err().find(std::string("drive ") + c.drive + " is in use"), std::string::npos) << err();
    } else {
      EXPECT_EQ(rc, 0) << err();
    }
    // All rows share e_, so the error of an in-use row is cleared before the next.
    mdclrerror(&e_);
  }
}

}  // namespace

namespace {

TEST_F(DriveInUse, EveryTypeNamesTheDevicesItSitsOn) {
  ASSERT_EQ(init("d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0"), 0) << err();
  // The second slice is the log device, which must be listed along with the master.
  ASSERT_EQ(init("d30 -t c1t3d0s0 c1t4d0s0"), 0) << err();
  ASSERT_EQ(init("d40 -p c1t5d0s0 10b"), 0) << err();
  struct Case {
    const char* unit;
    std::multiset<std::string> devs;
  } cases[] = {
      {"d20", {"c1t0d0s0", "c1t1d0s0", "c1t2d0s0"}},
      {"d30", {"c1t3d0s0", "c1t4d0s0"}},
      {"d40", {"c1t5d0s0"}},
  };
  for (const Case& c : cases) {
    mdnamelist_t* nlp = nullptr;
    EXPECT_EQ(meta_getdevs(sp_, name(c.unit), &nlp, &e_), 0) << c.unit << ": " << err();
    EXPECT_EQ(cnames(nlp), c.devs) << c.unit;
    metafreenamelist(nlp);
  }
  mdnamelist_t* all = nullptr;
  ASSERT_EQ(meta_getalldevs(sp_, &all, 0, &e_), 0) << err();
  // The units share no slice, so the total is 3 + 2 + 1 = 6.
  EXPECT_EQ(cnames(all).size(), 6u);
  metafreenamelist(all);
}

}  // namespace
