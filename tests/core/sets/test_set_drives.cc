// The drives of a shared set as the library names them from the set's drive
// records and the local name space, and the set a drive belongs to, against
// the set daemon stand-in on this host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dgd_host.h"
#include "disksim_admin.h"
#include "meta_base.h"

namespace {

using dgdtest::text;

// How the set's other host, n2, names the drive.
const char* const kPeerPath = "/dev/dsk/c5t1d0s7";
constexpr minor_t kPeerMinor = 99;

// Set blue with this host on side 0 and n2 on side 1, holding this host's
// disk c1t1d0; the local set has its replicas on c0t0d0.
class SetDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.start(), "");
    ASSERT_EQ(dgdtest::make_local_db(), "");
    ASSERT_EQ(host_.start_daemon(), "");
    ASSERT_EQ(dgdtest::create_set("blue", 1, {"n2"}), "");
    int id = 0;
    ASSERT_EQ(disksim::create_disk(disksim::DiskSpec{}, id), 0);
    ASSERT_EQ(disksim::attach(id, mynode(), "c1t1d0"), 0);
    add_drive("c1t1d0");
  }
  void TearDown() override {
    mdclrerror(&e_);
    metarpccloseall();
    cl_set_setkey(nullptr);
    metaflushnames(0);
  }

  // Adds the drive to blue through this host's daemon, which enters each
  // host's name of it in the name space; its key is kept in key_.
  void add_drive(const char* cname) {
    std::string own = disksim::block_path(cname, 7);
    mdsidenames_t peer{nullptr, 1, kPeerMinor, const_cast<char*>("simdisk"), const_cast<char*>(kPeerPath)};
    mdsidenames_t mine{&peer, 0, 7, const_cast<char*>("simdisk"), const_cast<char*>(own.c_str())};
    mddrivename_t dn;
    std::memset(&dn, 0, sizeof dn);
    dn.cname = const_cast<char*>(cname);
    dn.side_names = &mine;
    dn.side_names_key = MD_NOKEY;
    md_drive_desc dd;
    std::memset(&dd, 0, sizeof dd);
    dd.dd_drive = &dn;
    dd.dd_flags = DR_STATE_OK;
    mdsetname_t* sp = blue();
    ASSERT_EQ(clnt_lock_set(mynode(), sp, &e_), 0) << text(&e_);
    ASSERT_EQ(clnt_adddrvs(mynode(), sp, &dd, {1, 0}, 5, &e_), 0) << text(&e_);
    ASSERT_EQ(clnt_unlock_set(mynode(), cl_get_setkey(1, "blue"), &e_), 0) << text(&e_);
    md_set_record* sr = nullptr;
    ASSERT_EQ(clnt_getset(mynode(), "blue", 0, &sr, &e_), 0) << text(&e_);
    ASSERT_NE(sr->sr_drivechain, nullptr);
    key_ = sr->sr_drivechain->dr_key;
    free_sr(sr);
    cl_set_setkey(nullptr);
    metaflushnames(0);
  }

  mdsetname_t* blue() {
    mdsetname_t* sp = metasetname("blue", &e_);
    EXPECT_NE(sp, nullptr) << text(&e_);
    return sp;
  }

  // The set metagetset gives a slice of this host's disk, or nullptr.
  mdsetname_t* set_of(const char* drive, unsigned slice, int bypass) {
    mdsetname_t* sp = nullptr;
    std::string path = disksim::block_path(drive, slice);
    mdname_t* np = metaname(&sp, path.c_str(), &e_);
    EXPECT_NE(np, nullptr) << text(&e_);
    return np != nullptr ? metagetset(np, bypass, &e_) : nullptr;
  }

  dgdtest::Host host_;
  md_error_t e_ = mdnullerror;
  mdkey_t key_ = MD_NOKEY;
};

TEST_F(SetDrives, DriveListNamesEachDriveByItsKeyWithEveryHostsName) {
  md_drive_desc* dd = metaget_drivedesc(blue(), 0, &e_);
  ASSERT_NE(dd, nullptr) << text(&e_);
  EXPECT_EQ(dd->dd_next, nullptr);
  EXPECT_EQ(dd->dd_flags, DR_STATE_OK);
  mddrivename_t* dnp = dd->dd_drive;
  EXPECT_STREQ(dnp->cname, "c1t1d0");
  EXPECT_EQ(dnp->type, MDNM_DISK);
  EXPECT_EQ(dnp->side_names_key, key_);
  // The drive record is the one the name cache shares.
  mdsetname_t* sp = blue();
  EXPECT_EQ(metadrivename(&sp, "c1t1d0", &e_), dnp) << text(&e_);
  const mdsidenames_t* mine = dnp->side_names;
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->sideno, 0u);
  EXPECT_STREQ(mine->cname, disksim::block_path("c1t1d0", 7).c_str());
  const mdsidenames_t* peer = mine->next;
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->sideno, 1u);
  EXPECT_EQ(peer->mnum, kPeerMinor);
  EXPECT_STREQ(peer->dname, "simdisk");
  EXPECT_STREQ(peer->cname, kPeerPath);
  EXPECT_EQ(peer->next, nullptr);
}

// Asking the daemon or reading the local replicas gives the same answers.
TEST_F(SetDrives, TheSetOfASliceIsTheSetHoldingItsDriveElseTheLocalSet) {
  for (int bypass : {0, 1}) {
    SCOPED_TRACE(bypass ? "from the local replicas" : "from the daemon");
    mdsetname_t* held = set_of("c1t1d0", 0, bypass);
    ASSERT_NE(held, nullptr) << text(&e_);
    EXPECT_STREQ(held->setname, "blue");
    EXPECT_EQ(held->setno, 1u);
    mdsetname_t* local = set_of("c0t0d0", 7, bypass);
    ASSERT_NE(local, nullptr) << text(&e_);
    EXPECT_EQ(local->setno, 0u);
    EXPECT_TRUE(mdisok(&e_)) << text(&e_);
    // The search went through numbers no set has and left no record of them.
    EXPECT_EQ(metasetnosetname(2, &e_), nullptr);
    EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_NO_SET)) << text(&e_);
    metaflushnames(0);
  }
}

// Without n2's name the drive cannot be named as the set's drive list needs
// it; the search for its set fails rather than calling it the local set's.
// Read from the local replicas, which skips the other hosts' names, it is
// still found.
TEST_F(SetDrives, AHostsMissingNameFailsTheDriveListAndTheSearch) {
  mdsetname_t* local = metasetname("", &e_);
  ASSERT_NE(local, nullptr);
  ASSERT_EQ(del_name(local, 2, key_, &e_), 0) << text(&e_);
  EXPECT_EQ(metaget_drivedesc(blue(), 0, &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT)) << text(&e_);
  EXPECT_EQ(set_of("c1t1d0", 0, 0), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT)) << text(&e_);
  mdsetname_t* held = set_of("c1t1d0", 0, 1);
  ASSERT_NE(held, nullptr) << text(&e_);
  EXPECT_STREQ(held->setname, "blue");
}

}  // namespace
