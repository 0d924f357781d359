// The sets' metadevice special files on a node outside a cluster: a set's
// tree appears when the set comes to the node, a unit's files come and go
// with the unit, and after a boot they come back from the set's replicas.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "boot.h"
#include <metadisk.h>
#include "noderoot.h"
#include "meta_names.h"
#include "namespace.h"
#include "run_program.h"
#include "setdata_fixture.h"
#include "simdev.h"

namespace {

using namespace sdtest;

// "blk <minor>" or "chr <minor>" for a special file of the driver, else
// what the path is.
std::string what_is(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (major(st.st_rdev) != MDSIM_MD_MAJOR) return "other";
  if (S_ISBLK(st.st_mode)) return "blk " + std::to_string(minor(st.st_rdev));
  if (S_ISCHR(st.st_mode)) return "chr " + std::to_string(minor(st.st_rdev));
  return "other";
}

// The module the driver answers for a unit, "" when it holds none.
std::string module_of(minor_t mnum) {
  md_i_get_module_t req;
  std::memset(&req, 0, sizeof req);
  req.mde = mdnullerror;
  req.mnum = mnum;
  if (metaioctl(MD_IOC_GET_MODULE, &req, &req.mde, "unit") != 0) {
    bool not_setup = mdiserror(&req.mde, MDEC_MD, MDE_MD_NOT_SETUP);
    mdclrerror(&req.mde);
    return not_setup ? "" : "failed";
  }
  return req.md_driver.md_driver;
}

TEST(DeviceTree, ASharedSetsTreeComesWithTheSetAndItsUnitsFiles) {
  EXPECT_EQ(what_is("/dev/md/shared/1"), "missing");
  Disk a = make_disk("c1t0d0");
  ASSERT_EQ(attach(a, 1), 0);
  EXPECT_EQ(what_is("/dev/md/shared/1/dsk"), "dir");
  EXPECT_EQ(what_is("/dev/md/shared/1/rdsk"), "dir");
  EXPECT_EQ(what_is("/dev/md/shared/1/rdsk/d10"), "missing");

  ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(1, 10), MD_MIRROR), 0);
  const std::string mnum = std::to_string(MD_MKMIN(1, 10));
  EXPECT_EQ(what_is("/dev/md/shared/1/dsk/d10"), "blk " + mnum);
  EXPECT_EQ(what_is("/dev/md/shared/1/rdsk/d10"), "chr " + mnum);
  // Through the set's name, the raw unit opens as one of the driver's files.
  ASSERT_EQ(mddrv::link_set_device_files("blue", 1), 0);
  EXPECT_EQ(what_is("/dev/md/blue/rdsk/d10"), "chr " + mnum);
  int fd = mddrv_open("/dev/md/blue/rdsk/d10", O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  md_i_version_t v = 0;
  EXPECT_EQ(mddrv_ioctl(fd, MD_IOC_VERSION, &v), 0);
  EXPECT_EQ(v, static_cast<md_i_version_t>(MD_IOCTL_VERSION));
  mddrv_close(fd);

  // The unit goes, and its files with it; a file that is not the driver's stays.
  ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(1, 11), MD_STRIPE), 0);
  ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(1, 10), ""), 0);
  EXPECT_EQ(what_is("/dev/md/shared/1/dsk/d10"), "missing");
  EXPECT_EQ(what_is("/dev/md/shared/1/rdsk/d10"), "missing");
  EXPECT_EQ(module_of(MD_MKMIN(1, 10)), "");
  EXPECT_EQ(what_is("/dev/md/shared/1/rdsk/d11"), "chr " + std::to_string(MD_MKMIN(1, 11)));
  { std::ofstream("/dev/md/shared/1/dsk/d12") << "not a device"; }
  ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(1, 12), ""), 0);
  EXPECT_EQ(what_is("/dev/md/shared/1/dsk/d12"), "other");
  // An odd set number makes no tree.
  EXPECT_EQ(mddrv::set_unit_module(MD_MKMIN(40, 1), MD_STRIPE), EINVAL);
  EXPECT_TRUE(mddrv::set_device_dirs(40).empty());
}

TEST(DeviceTree, AfterABootTheFilesComeBackFromTheReplicas) {
  // The local set's replica in the boot list, a shared set's replica, and a
  // set without replicas; each with a unit.
  Disk local = make_disk("c0t0d0"), shared = make_disk("c1t0d0");
  ASSERT_EQ(attach(local, 0), 0);
  ASSERT_EQ(attach(shared, 1), 0);
  {
    std::ofstream(mddrv::kSystemFile) << "set md:mddb_bootlist1=\"" DISKSIM_DRIVER ":" << local.minor7() << ":16\"\n";
  }
  ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(0, 5), MD_STRIPE), 0);
  ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(1, 10), MD_MIRROR), 0);
  ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(2, 3), MD_RAID), 0);

  // The node boots with a fresh /dev.
  for (const char* dir : {"/dev/md/dsk", "/dev/md/rdsk", "/dev/md/shared"}) std::filesystem::remove_all(dir);
  ASSERT_EQ(unlink(mddrv::kBootMark), 0);

  // The local set is read in from the boot list's replica at its first use.
  EXPECT_EQ(module_of(MD_MKMIN(0, 5)), MD_STRIPE);
  EXPECT_EQ(what_is("/dev/md/dsk/d5"), "blk 5");
  EXPECT_EQ(what_is("/dev/md/rdsk/d5"), "chr 5");
  // The shared set is not this node's until it is taken; the set without
  // replicas is gone.
  EXPECT_EQ(module_of(MD_MKMIN(1, 10)), "");
  EXPECT_EQ(what_is("/dev/md/shared/1"), "missing");
  EXPECT_EQ(module_of(MD_MKMIN(2, 3)), "");
  // Taking it hands its replica over; its units and their files come back.
  ASSERT_EQ(hand_over(shared, 1), 0);
  EXPECT_EQ(db_status(1), 0);
  EXPECT_EQ(what_is("/dev/md/shared/1/rdsk/d10"), "chr " + std::to_string(MD_MKMIN(1, 10)));
  EXPECT_EQ(module_of(MD_MKMIN(1, 10)), MD_MIRROR);
}

int mddrvctl(std::vector<std::string> args) {
  args.insert(args.begin(), MDDRVCTL_BIN);
  return mdtest::run_program(args).status;
}

TEST(DeviceTree, MddrvctlGivesUnitsAndOpensTheirFiles) {
  ASSERT_EQ(mddrvctl({"unit", "1/10", MD_MIRROR}), 0);
  EXPECT_EQ(module_of(MD_MKMIN(1, 10)), MD_MIRROR);
  EXPECT_EQ(mddrvctl({"open", "/dev/md/shared/1/rdsk/d10"}), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"unit", "1/10"}, 2},           {{"unit", "10", MD_MIRROR}, 2},       {{"unit", "1/8192", MD_MIRROR}, 2},
      {{"unit", "32/1", MD_MIRROR}, 2}, {{"unit", "1/x", MD_MIRROR}, 2},      {{"unit", "1/2", "a b"}, 1},
      {{"open"}, 2},                    {{"open", "/dev/md/shared/1/dsk/d10"}, 0}, {{"open", "/dev/null"}, 1},
      {{"open", "/dev/md/shared/1/rdsk/d11"}, 1},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    EXPECT_EQ(mddrvctl(c.args), c.status) << line;
  }
  ASSERT_EQ(mddrvctl({"unit", "1/10", "none"}), 0);
  EXPECT_EQ(module_of(MD_MKMIN(1, 10)), "");
  EXPECT_EQ(what_is("/dev/md/shared/1/rdsk/d10"), "missing");
}

}  // namespace
