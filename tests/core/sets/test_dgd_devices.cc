// The set daemon's requests about its host's disks, over RPC to the real
// daemon on this node: its names of a device, a drive's device number and
// stamp, whether its host uses a drive, and the drives' names of hosts that
// join or leave a set.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "dgd_host.h"
#include "disksim_admin.h"
#include "meta_base.h"
#include "meta_units.h"

namespace {

using dgdtest::text;

// Set blue with this host on side 0 and n2 on side 1 holds disk c1t1d0,
// which this node also calls c5t0d0; c1t2d0 is in no set.
class DgdDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.start(), "");
    ASSERT_EQ(dgdtest::make_local_db(), "");
    ASSERT_EQ(host_.start_daemon(), "");
    ASSERT_EQ(dgdtest::create_set("blue", 1, {"n2"}), "");
    ASSERT_EQ(disksim::create_disk(disksim::DiskSpec{}, id_), 0);
    ASSERT_EQ(disksim::attach(id_, mynode(), "c1t1d0"), 0);
    ASSERT_EQ(disksim::attach(id_, mynode(), "c5t0d0"), 0);
    int other = 0;
    ASSERT_EQ(disksim::create_disk(disksim::DiskSpec{}, other), 0);
    ASSERT_EQ(disksim::attach(other, mynode(), "c1t2d0"), 0);
    ASSERT_NO_FATAL_FAILURE(add_drive(blue(), "c1t1d0", {{0, "/dev/dsk/c1t1d0s7"}, {1, "/dev/dsk/c8t0d0s7"}}));
  }
  void TearDown() override {
    mdclrerror(&e_);
    metarpccloseall();
    cl_set_setkey(nullptr);
    metaflushnames(0);
  }

  struct Side {
    side_t side;
    const char* path;
  };
  // Adds the drive to the set through the daemon with these side names.
  void add_drive(mdsetname_t* sp, const char* cname, std::initializer_list<Side> sides) {
    std::vector<mdsidenames_t> names;
    for (const Side& s : sides)
      names.push_back({nullptr, s.side, 7, const_cast<char*>("simdisk"), const_cast<char*>(s.path)});
    for (size_t i = 0; i + 1 < names.size(); ++i) names[i].next = &names[i + 1];
    mddrivename_t dn;
    std::memset(&dn, 0, sizeof dn);
    dn.cname = const_cast<char*>(cname);
    dn.side_names = &names[0];
    md_drive_desc dd;
    std::memset(&dd, 0, sizeof dd);
    dd.dd_drive = &dn;
    dd.dd_flags = DR_STATE_OK;
    ASSERT_EQ(clnt_lock_set(mynode(), sp, &e_), 0) << text(&e_);
    ASSERT_EQ(clnt_adddrvs(mynode(), sp, &dd, {1, 0}, 5, &e_), 0) << text(&e_);
    unlock(sp);
  }
  void unlock(mdsetname_t* sp) {
    ASSERT_EQ(clnt_unlock_set(mynode(), cl_get_setkey(sp->setno, sp->setname), &e_), 0) << text(&e_);
    cl_set_setkey(nullptr);
  }
  mdkey_t key_of_drive(const char* setname) {
    md_set_record* sr = nullptr;
    EXPECT_EQ(clnt_getset(mynode(), setname, 0, &sr, &e_), 0) << text(&e_);
    if (sr == nullptr || sr->sr_drivechain == nullptr) return MD_NOKEY;
    mdkey_t key = sr->sr_drivechain->dr_key;
    free_sr(sr);
    return key;
  }
  mdsetname_t* blue() {
    mdsetname_t* sp = metasetname("blue", &e_);
    EXPECT_NE(sp, nullptr) << text(&e_);
    return sp;
  }
  mddrivename_t* drive(const char* cname) {
    mdsetname_t* sp = metasetname("", &e_);
    mddrivename_t* dnp = metadrivename(&sp, cname, &e_);
    EXPECT_NE(dnp, nullptr) << text(&e_);
    // The daemon finds the drive by its slice 0.
    if (dnp != nullptr) {
      EXPECT_NE(metaslicename(dnp, 0, &e_), nullptr) << text(&e_);
    }
    return dnp;
  }
  // The local name space's entry of key on side, or "".
  std::string entry(side_t side, mdkey_t key) {
    md_error_t e = mdnullerror;
    char* drvnm = nullptr;
    minor_t mnum = 0;
    char* name = meta_getnmentbykey(0, side, key, &drvnm, &mnum, nullptr, &e);
    mdclrerror(&e);
    std::string out = name != nullptr ? name : "";
    Free(name);
    Free(drvnm);
    return out;
  }

  dgdtest::Host host_;
  int id_ = 0;
  md_error_t e_ = mdnullerror;
};

TEST_F(DgdDevices, TheDaemonNamesADeviceByItsNumber) {
  mdsetname_t* sp = metasetname("", &e_);
  mdname_t* np = metaname(&sp, disksim::block_path("c5t0d0", 7).c_str(), &e_);
  ASSERT_NE(np, nullptr) << text(&e_);
  struct {
    const char* asked;
    const char* answer;
  } cases[] = {
      // The asking host's own name when it is the daemon host's too.
      {"/dev/dsk/c5t0d0s7", "/dev/dsk/c5t0d0s7"},
      // Else the daemon host's first name of the slice.
      {"/dev/dsk/c9t9d0s7", "/dev/dsk/c1t1d0s7"},
      {"", "/dev/dsk/c1t1d0s7"},
      // A name of another slice of this host does not count.
      {"/dev/dsk/c1t2d0s7", "/dev/dsk/c1t1d0s7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    char* devname = nullptr;
    char* drvnm = nullptr;
    minor_t mnum = 0;
    ASSERT_EQ(clnt_devname("peer", blue(), np->dev, c.asked, &devname, &drvnm, &mnum, &e_), 0) << text(&e_);
    EXPECT_STREQ(devname, c.answer);
    EXPECT_STREQ(drvnm, "simdisk");
    EXPECT_EQ(mnum, MD_DEV_MINOR(np->dev));
    Free(devname);
    Free(drvnm);
  }
  // A device this host does not have.
  char* devname = nullptr;
  EXPECT_EQ(clnt_devname("peer", blue(), MD_MAKEDEV(1, 77), "/dev/dsk/c9t9d0s7", &devname, nullptr, nullptr, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DS, MDE_DS_DRIVE_NOT_COMMON)) << text(&e_);
  std::string refusal = "/dev/dsk/c9t9d0s7 is not common with host ";
  refusal += mynode();
  EXPECT_NE(text(&e_).find(refusal), std::string::npos)
      << text(&e_);
  EXPECT_EQ(devname, nullptr);
}

TEST_F(DgdDevices, DeviceInfoIsSliceZerosNumberAndTheDrivesStamp) {
  mddrivename_t* dnp = drive("c1t2d0");
  ASSERT_NE(dnp, nullptr);
  int32_t stamp = 0;
  ASSERT_EQ(setdevstamp(dnp, &stamp, &e_), 0) << text(&e_);
  dev_md_t dev = 0;
  int32_t seen = 0;
  ASSERT_EQ(clnt_devinfo("peer", blue(), dnp, &dev, &seen, &e_), 0) << text(&e_);
  EXPECT_EQ(seen, stamp);
  EXPECT_EQ(dev, dnp->parts.parts_val[0].dev);

  // A drive record without slices names no drive.
  mddrivename_t bare;
  std::memset(&bare, 0, sizeof bare);
  bare.cname = const_cast<char*>("c1t2d0");
  EXPECT_EQ(clnt_devinfo("peer", blue(), &bare, &dev, &seen, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EINVAL)) << text(&e_);
  EXPECT_NE(text(&e_).find("dgd device info"), std::string::npos) << text(&e_);
}

TEST_F(DgdDevices, ADriveIsUsedWhenMountedUnderTheLocalReplicasOrInAnotherSet) {
  // Free, and in the set asked about: not used.
  EXPECT_EQ(clnt_drvused("peer", blue(), drive("c1t2d0"), &e_), 0) << text(&e_);
  EXPECT_EQ(clnt_drvused("peer", blue(), drive("c1t1d0"), &e_), 0) << text(&e_);
  // In blue, asked about another set.
  ASSERT_EQ(dgdtest::create_set("red", 2, {"n2"}), "");
  mdsetname_t* red = metasetname("red", &e_);
  ASSERT_NE(red, nullptr) << text(&e_);
  EXPECT_EQ(clnt_drvused("peer", red, drive("c1t1d0"), &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DS, MDE_DS_DRIVE_IN_SET)) << text(&e_);
  EXPECT_NE(text(&e_).find("blue"), std::string::npos) << text(&e_);

  // Mounted on this host.
  std::ofstream("/etc/mnttab") << disksim::block_path("c1t2d0", 0) << "\t/export\tufs\trw\t1\n";
  EXPECT_EQ(clnt_drvused("peer", blue(), drive("c1t2d0"), &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_MOUNTED)) << text(&e_);
  std::ofstream("/etc/mnttab").close();
  EXPECT_EQ(clnt_drvused("peer", blue(), drive("c1t2d0"), &e_), 0) << text(&e_);

  // Under the local set's replicas.
  EXPECT_EQ(clnt_drvused("peer", blue(), drive("c0t0d0"), &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DS, MDE_DS_DRIVE_IN_USE)) << text(&e_);
}

TEST_F(DgdDevices, AJoiningHostsNamesAreEnteredAndALeavingHostsDropped) {
  mdsetname_t* sp = blue();
  mdkey_t key = key_of_drive("blue");
  ASSERT_NE(key, MD_NOKEY);
  char* n3 = const_cast<char*>("n3");
  ASSERT_EQ(clnt_lock_set(mynode(), sp, &e_), 0) << text(&e_);
  ASSERT_EQ(clnt_addhosts(mynode(), sp, 1, &n3, &e_), 0) << text(&e_);
  unlock(sp);
  metaflushsetname(sp);

  // The drive as this host names it, with n3's name on side 2.
  mdsidenames_t third{nullptr, 2, 7, const_cast<char*>("simdisk"), const_cast<char*>("/dev/dsk/c3t3d0s7")};
  mddrivename_t dn;
  std::memset(&dn, 0, sizeof dn);
  dn.cname = const_cast<char*>("c1t1d0");
  dn.side_names = &third;
  md_drive_desc dd;
  std::memset(&dd, 0, sizeof dd);
  dd.dd_drive = &dn;
  md_set_desc sd;
  std::memset(&sd, 0, sizeof sd);
  sd.sd_setno = 1;
  sd.sd_drives = &dd;

  // Refused without the lock, for a host not in the set, and for a host
  // whose name the descriptor lacks; nothing entered.
  EXPECT_EQ(clnt_add_drv_sidenms(mynode(), mynode(), sp, &sd, 1, &n3, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DS, MDE_DS_SET_UNLOCKED)) << text(&e_);
  ASSERT_EQ(clnt_lock_set(mynode(), sp, &e_), 0) << text(&e_);
  char* n9 = const_cast<char*>("n9");
  EXPECT_EQ(clnt_add_drv_sidenms(mynode(), mynode(), sp, &sd, 1, &n9, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DS, MDE_DS_HOST_NOT_IN_SET)) << text(&e_);
  char* n2 = const_cast<char*>("n2");
  char* both[] = {n3, n2};
  dn.side_names = nullptr;
  EXPECT_EQ(clnt_add_drv_sidenms(mynode(), mynode(), sp, &sd, 2, both, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EINVAL)) << text(&e_);
  EXPECT_EQ(entry(3, key), "");

  // Named by another host of the set (n2 calls it c8t0d0).
  dn.side_names = &third;
  dn.cname = const_cast<char*>("c8t0d0");
  ASSERT_EQ(clnt_add_drv_sidenms(mynode(), "n2", sp, &sd, 1, &n3, &e_), 0) << text(&e_);
  EXPECT_EQ(entry(3, key), "/dev/dsk/c3t3d0s7");
  // n2's entry stays as it was when asked to enter it again.
  EXPECT_EQ(clnt_add_drv_sidenms(mynode(), "n2", sp, &sd, 1, &n3, &e_), 0) << text(&e_);
  EXPECT_EQ(entry(2, key), "/dev/dsk/c8t0d0s7");

  // n2 leaves: its names go, the others stay.
  ASSERT_EQ(clnt_delhosts(mynode(), sp, 1, &n2, &e_), 0) << text(&e_);
  ASSERT_EQ(clnt_del_drv_sidenms(mynode(), sp, &e_), 0) << text(&e_);
  unlock(sp);
  EXPECT_EQ(entry(2, key), "");
  EXPECT_EQ(entry(1, key), "/dev/dsk/c1t1d0s7");
  EXPECT_EQ(entry(3, key), "/dev/dsk/c3t3d0s7");
}

}  // namespace
