// The checks under every user's in-use check: the mount table and the swap
// list (entries that are no local disk passed over, unreadable tables
// reported), one drive by device identity, overlapping block ranges, the
// slice-7 rule and the set a slice belongs to.
#include <mount_table.h>
#include <swap_table.h>

#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "inuse_fixture.h"

namespace {

using inusetest::InUse;

int mount(const char* special, const char* mountp, const char* fstype) {
  mnttab_entry_t m{};
  std::strcpy(m.mnt_special, special);
  std::strcpy(m.mnt_mountp, mountp);
  std::strcpy(m.mnt_fstype, fstype);
  std::strcpy(m.mnt_mntopts, "rw");
  m.mnt_time = std::time(nullptr);
  return mnttab_add(&m);
}

class Checks : public InUse {
 protected:
  int mounted(const char* slice) {
    mdclrerror(&e_);
    return meta_check_mounted(sp_, name(slice), &e_);
  }
  int swapped(const char* slice) {
    mdclrerror(&e_);
    return meta_check_swapped(sp_, name(slice), &e_);
  }
  mddrivename_t* drive(const char* cname) {
    mdsetname_t* sp = sp_;
    return metadrivename(&sp, cname, &e_);
  }
  int overlap(const char* n1, md_daddr_t s1, md_daddr_t c1, const char* n2, md_daddr_t s2, md_daddr_t c2) {
    mdclrerror(&e_);
    mdname_t* a = name(n1);
    mdname_t* b = name(n2);
    return meta_check_overlap("d20", a, s1, c1, b, s2, c2, &e_);
  }
};

TEST_F(Checks, OnlyEntriesOfLocalFileSystemsOnTheSliceAreMounts) {
  mkdir("/export", 0755);
  ASSERT_EQ(mount("/dev/dsk/c1t1d0s0", "/net", "nfs"), 0);
  ASSERT_EQ(mount("/dev/dsk/c1t1d0s1", "/tmp", "tmpfs"), 0);
  ASSERT_EQ(mount("/dev/dsk/c9t9d0s0", "/gone", "ufs"), 0);  // names no device here
  ASSERT_EQ(mount("/dev/dsk/c1t0d0s0", "/export", "ufs"), 0);
  EXPECT_EQ(mounted("c1t1d0s0"), 0) << err();
  EXPECT_EQ(mounted("c1t1d0s1"), 0) << err();
  EXPECT_EQ(mounted("c1t0d0s1"), 0) << err();
  dev_md_t dev = name("c1t0d0s0")->dev;
  ASSERT_EQ(mounted("c1t0d0s0"), -1);
  EXPECT_EQ(e_.info.use_error.dev, dev);
  EXPECT_EQ(err(), "mynode: c1t0d0s0: error: is mounted on /export\n");

  // The whole-disk slice shares the mounted slice's blocks; slice 7 does not.
  EXPECT_EQ(mounted("c1t0d0s2"), -1);
  EXPECT_EQ(err(), "mynode: c1t0d0s2: error: is mounted on /export\n");
  EXPECT_EQ(mounted("c1t0d0s7"), 0) << err();

  // A drive is mounted when any of its slices is; the error names the drive.
  mdclrerror(&e_);
  EXPECT_EQ(meta_check_drivemounted(sp_, drive("c1t1d0"), &e_), 0) << err();
  ASSERT_EQ(meta_check_drivemounted(sp_, drive("c1t0d0"), &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_MOUNTED));
  EXPECT_EQ(e_.info.use_error.dev, MD_NODEV);
  EXPECT_EQ(err(), "mynode: c1t0d0: error: is mounted on /export\n");

  // Unmounted, the slice is free again on the next walk of the same table.
  ASSERT_EQ(mnttab_remove("/export"), 0);
  EXPECT_EQ(mounted("c1t0d0s0"), 0) << err();
}

TEST_F(Checks, ASwapAreaOnTheSliceOrTheDriveIsInUse) {
  ASSERT_EQ(swap_add("/dev/dsk/c1t0d0s1"), 0);
  std::FILE* f = std::fopen("/tmp/swapfile", "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(swap_add("/tmp/swapfile"), 0);  // a file: no device to name, passed over
  EXPECT_EQ(swapped("c1t0d0s0"), 0) << err();
  ASSERT_EQ(swapped("c1t0d0s1"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DEV, MDE_DEV_SWAPPED));
  EXPECT_EQ(err(), "mynode: c1t0d0s1: error: is swapped on\n");
  mdclrerror(&e_);
  EXPECT_EQ(meta_check_driveswapped(sp_, drive("c1t1d0"), &e_), 0) << err();
  ASSERT_EQ(meta_check_driveswapped(sp_, drive("c1t0d0"), &e_), -1);
  EXPECT_EQ(e_.info.dev_error.dev, MD_NODEV);
  EXPECT_EQ(err(), "mynode: c1t0d0: error: is swapped on\n");
  ASSERT_EQ(swap_remove("/dev/dsk/c1t0d0s1"), 0);
  EXPECT_EQ(swapped("c1t0d0s1"), 0) << err();
}

// A table that cannot be read refuses: the device might be in use.
TEST_F(Checks, UnreadableTablesFailTheCheckWithTheirNames) {
  ASSERT_EQ(mkdir("/etc/mnttab", 0755), 0);
  EXPECT_EQ(mounted("c1t0d0s0"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EISDIR)) << err();
  EXPECT_NE(err().find("/etc/mnttab"), std::string::npos) << err();
  mkdir("/run/mdsim", 0755);
  ASSERT_EQ(mkdir(SWAPTAB_PATH, 0755), 0);
  EXPECT_EQ(swapped("c1t0d0s0"), -1);
  EXPECT_NE(err().find("swapctl(SC_GETNSWP)"), std::string::npos) << err();
  mdclrerror(&e_);
  EXPECT_EQ(meta_check_driveswapped(sp_, drive("c1t0d0"), &e_), -1);
}

TEST_F(Checks, RangesOverlapWhenEitherStartLiesInTheOther) {
  struct Case {
    const char* n1;
    md_daddr_t s1, c1;
    const char* n2;
    md_daddr_t s2, c2;
    int rc;
    int errnum;
  } cases[] = {
      {"c1t0d0s0", 0, 100, "c1t0d0s0", 100, 50, 0, 0},
      {"c1t0d0s0", 0, 101, "c1t0d0s0", 100, 50, -1, MDE_USE_REPEATED},
      {"c1t0d0s0", 149, 10, "c1t0d0s0", 100, 50, -1, MDE_USE_REPEATED},
      {"c1t0d0s0", 150, 10, "c1t0d0s0", 100, 50, 0, 0},
      {"c1t0d0s0", 5000, -1, "c1t0d0s0", 100, 50, 0, 0},  // to the end, after the other
      {"c1t0d0s0", 0, -1, "c1t0d0s0", 100, 50, -1, MDE_USE_REPEATED},
      // s0 starts behind s7 (9120 blocks): s2's blocks are the disk's.
      {"c1t0d0s2", 0, 9120, "c1t0d0s0", 0, 1, 0, 0},
      {"c1t0d0s2", 0, 9121, "c1t0d0s0", 0, 1, -1, MDE_USE_OVERLAP},
      {"c1t0d0s7", 0, -1, "c1t0d0s0", 0, -1, 0, 0},
      {"c1t0d0s0", 0, -1, "c1t1d0s0", 0, -1, 0, 0},  // another disk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.n1) + " " + std::to_string(c.s1) + "+" + std::to_string(c.c1) + " / " + c.n2 + " " +
                 std::to_string(c.s2) + "+" + std::to_string(c.c2));
    dev_md_t dev = name(c.n1)->dev;
    EXPECT_EQ(overlap(c.n1, c.s1, c.c1, c.n2, c.s2, c.c2), c.rc) << err();
    if (c.rc != 0) {
      EXPECT_TRUE(mdiserror(&e_, MDEC_USE, c.errnum)) << err();
      EXPECT_EQ(e_.info.use_error.dev, dev);
      EXPECT_STREQ(e_.info.use_error.where, "d20");
    }
  }
  EXPECT_EQ(overlap("c1t0d0s0", -1, 10, "c1t0d0s0", 100, 50), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EINVAL)) << err();
  EXPECT_EQ(err(), "mynode: c1t0d0s0: error: " + std::string(std::strerror(EINVAL)) + "\n");
}

// One disk under two names is one drive by its device identity, and so are
// its blocks: a component under the second name overlaps a replica under
// the first.
TEST_F(Checks, OneDiskUnderTwoNamesIsOneDrive) {
  int id = simtest::make_disk("c2t0d0");
  ASSERT_EQ(disksim::attach(id, disksim::this_node(), "c3t0d0"), 0);
  mdclrerror(&e_);
  EXPECT_EQ(meta_check_samedrive(name("c2t0d0s0"), name("c3t0d0s1"), &e_), 1) << err();
  EXPECT_EQ(meta_check_samedrive(name("c2t0d0s0"), name("c1t0d0s0"), &e_), 0) << err();
  EXPECT_EQ(meta_check_samedrive(name("c1t0d0s0"), name("c1t0d0s7"), &e_), 1) << err();
  EXPECT_EQ(meta_check_samedrive(name("c2t0d0s0"), nullptr, &e_), 0);
  // The same slice under both names is one device: named twice.
  EXPECT_EQ(overlap("c3t0d0s0", 0, -1, "c2t0d0s0", 0, -1), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_REPEATED)) << err();
  EXPECT_EQ(overlap("c3t0d0s2", 0, -1, "c2t0d0s0", 0, -1), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_OVERLAP)) << err();
  EXPECT_EQ(overlap("c3t0d0s7", 0, -1, "c2t0d0s0", 0, -1), 0) << err();

  ASSERT_EQ(attach_replica("c2t0d0s0"), 0) << err();
  EXPECT_EQ(init("d20 1 1 c3t0d0s2"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_OVERLAP)) << err();
  EXPECT_EQ(stripe_count(), 0);
}

}  // namespace

namespace {

// Skipping the in-use checks of an attach leaves out the set and metadevice
// checks only: a mounted or swapped slice is refused all the same.
TEST_F(Checks, AReplicaAttachWithoutInUseChecksStillRefusesMountsAndSwap) {
  ASSERT_EQ(init("d10 1 1 c1t0d0s0"), 0) << err();
  ASSERT_EQ(attach_replica("c1t0d0s0"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_REPEATED)) << err();
  mkdir("/export", 0755);
  ASSERT_EQ(mount("/dev/dsk/c1t1d0s0", "/export", "ufs"), 0);
  ASSERT_EQ(swap_add("/dev/dsk/c1t2d0s0"), 0);
  struct Case {
    const char* slice;
    int options;
    md_errclass_t errclass;
    int errnum;
  } cases[] = {
      {"c1t1d0s0", MDDB_ATT_NOINUSE, MDEC_USE, MDE_USE_MOUNTED},
      {"c1t1d0s0", MDDB_ATT_ALLOW_NODBS, MDEC_USE, MDE_USE_MOUNTED},
      {"c1t2d0s0", MDDB_ATT_NOINUSE, MDEC_DEV, MDE_DEV_SWAPPED},
      {"d10", MDDB_ATT_NOINUSE, MDEC_DEV, MDE_DEV_IS_META},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attach_replica(c.slice, c.options), -1) << c.slice;
    EXPECT_TRUE(mdiserror(&e_, c.errclass, c.errnum)) << err();
  }
  // The caller that skips them takes the blocks under the stripe knowingly.
  EXPECT_EQ(attach_replica("c1t0d0s0", MDDB_ATT_NOINUSE), 0) << err();
}

}  // namespace
