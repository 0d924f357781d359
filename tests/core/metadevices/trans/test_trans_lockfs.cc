// A forced log detach of a trans unit whose file system is mounted: the
// lock utility run with its exact arguments, the write lock taken and given
// back around the request, the driver's postponement until the unmount or a
// restart, and every way the lock can fail. Writes to a locked file system
// are refused, and the lock utility and the mount helper work as commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "mddrv_ctl.h"
#include "run_program.h"
#include "trans_fixture.h"
#include "userrec.h"

namespace {

using mdtest::run_program;
using transtest::Trans;

const char kCalls[] = "/tmp/lockfs.calls";
// Where the fixture keeps the installed lockfs.
const char kLockfs[] = "/opt/lockfs";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class ForcedDetach : public Trans {
 protected:
  void SetUp() override {
    Trans::SetUp();
    mkdir("/usr/sbin", 0755);
    mkdir("/opt", 0755);
    // The installed utility moves behind a recorder of its arguments and
    // of the lock it leaves.
    ASSERT_EQ(rename(LOCKFS_BIN, kLockfs), 0) << LOCKFS_BIN;
    use_lockfs("/opt/lockfs \"$@\"; rc=$?\n");
    ASSERT_EQ(init("d10 -t c1t0d0s0 c1t1d0s7"), 0) << err();
    mount("d10", "/tmp/fs");
  }
  // /usr/sbin/lockfs as body, after recording its arguments; it then
  // records the lock's state and exits with rc.
  void use_lockfs(const std::string& body) {
    put_file("/usr/sbin/lockfs",
             "#!/bin/sh\necho \"$*\" >> " + std::string(kCalls) + "\n" + body +
                 "/opt/lockfs \"$4\" | tail -n 1 >> " + kCalls + "\nexit $rc\n",
             0755);
  }
  int detach(mdcmdopts_t options, int* delayed, std::string* out) {
    testing::internal::CaptureStdout();
    mdclrerror(&e_);
    int rc = meta_trans_detach(sp_, name("d10"), options, delayed, &e_);
    *out = testing::internal::GetCapturedStdout();
    return rc;
  }
  bool locked() {
    char comment[256];
    return fslock_query("/tmp/fs", comment, sizeof comment) == 1;
  }
  uint32_t flags() {
    metaflushnames(0);
    sp_ = metasetname("", &e_);
    md_trans_t* t = trans("d10");
    EXPECT_NE(t, nullptr) << err();
    return t != nullptr ? t->flags : ~0U;
  }
};

const char kLockedAndUnlocked[] =
    "-w -c Quarvane detach lock /tmp/fs\n"
    "/tmp/fs                  write      Quarvane detach lock\n"
    "-u -c Quarvane detach lock /tmp/fs\n"
    "/tmp/fs                  unlock     \n";

TEST_F(ForcedDetach, TheLockIsHeldAroundTheRequestAndTheDetachWaitsForTheUnmount) {
  int delayed = -1;
  std::string out;
  // Unforced, the mounted unit keeps its log, and nothing is locked.
  EXPECT_EQ(detach(0, &delayed, &out), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EBUSY)) << err();
  EXPECT_EQ(slurp(kCalls), "");
  EXPECT_EQ(flags(), 0u);

  ASSERT_EQ(detach(CMD_FORCE | CMD_PRINT, &delayed, &out), 0) << err();
  EXPECT_EQ(delayed, 1);
  EXPECT_EQ(out, "d10: logging device c1t1d0s7 will be detached at unmount or reboot\n");
  EXPECT_EQ(slurp(kCalls), kLockedAndUnlocked);
  EXPECT_FALSE(locked());
  EXPECT_EQ(flags(), TRANS_DETACHING);
  md_trans_t* t = trans("d10");
  ASSERT_NE(t->log_name, nullptr);
  EXPECT_STREQ(mt_flags_to_name(t, nullptr), "Detaching");
  // The log is still the unit's: its slice stays taken.
  EXPECT_EQ(init("d20 1 1 c1t1d0s7"), -1);

  ASSERT_EQ(mnttab_remove("/tmp/fs"), 0);
  EXPECT_EQ(flags(), TRANS_DETACHED);
  EXPECT_EQ(trans("d10")->log_name, nullptr);
  EXPECT_EQ(init("d20 1 1 c1t1d0s7"), 0) << err();
}

TEST_F(ForcedDetach, APostponedDetachHappensWhenTheNodeRestarts) {
  int delayed = 0;
  std::string out;
  ASSERT_EQ(detach(CMD_FORCE, &delayed, &out), 0) << err();
  ASSERT_EQ(delayed, 1);
  EXPECT_EQ(flags(), TRANS_DETACHING);
  // A restart: the driver starts from its replicas, /run is new, and nothing
  // is mounted any more.
  ASSERT_EQ(unlink("/run/mdsim/mnttab.boot"), 0);
  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_EQ(flags(), TRANS_DETACHED);
  mnttab_entry_t e;
  EXPECT_EQ(mnttab_find_mountp("/tmp/fs", &e), 0);
}

TEST_F(ForcedDetach, AnUnmountedUnitLosesItsLogAtOnceWithoutALock) {
  ASSERT_EQ(mnttab_remove("/tmp/fs"), 0);
  int delayed = -1;
  std::string out;
  ASSERT_EQ(detach(CMD_FORCE | CMD_PRINT, &delayed, &out), 0) << err();
  EXPECT_EQ(delayed, 0);
  EXPECT_EQ(out, "d10: logging device c1t1d0s7 is detached\n");
  EXPECT_EQ(slurp(kCalls), "");
  EXPECT_EQ(flags(), TRANS_DETACHED);
}

TEST_F(ForcedDetach, ALockThatCannotBeTakenStopsTheDetachAndLeavesNothingLocked) {
  struct Case {
    const char* what;
    bool missing;       // no utility at all
    const char* body;   // else the recorder runs this
    const char* stdout_text;
    const char* calls;
  } cases[] = {
      {"missing", true, "", "failed to fork lockfs\n", ""},
      {"refuses", false, "rc=1\n", "", "-w -c Quarvane detach lock /tmp/fs\n/tmp/fs                  unlock     \n"},
      {"killed", false, "kill -9 $$\n", "", "-w -c Quarvane detach lock /tmp/fs\n"},
  };
  for (const Case& c : cases) {
    unlink(kCalls);
    if (c.missing) ASSERT_EQ(unlink("/usr/sbin/lockfs"), 0);
    else use_lockfs(c.body);
    int delayed = -1;
    std::string out;
    EXPECT_EQ(detach(CMD_FORCE, &delayed, &out), -1) << c.what;
    EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_IN_USE)) << c.what << ": " << err();
    EXPECT_EQ(out, c.stdout_text) << c.what;
    EXPECT_EQ(slurp(kCalls), c.calls) << c.what;
    EXPECT_FALSE(locked()) << c.what;
    EXPECT_EQ(flags(), 0u) << c.what;  // the driver was not asked
  }
}

TEST_F(ForcedDetach, ARefusalOfTheDriverUnlocksBeforeItIsReported) {
  mddrv::Fault f;
  f.cmd = MD_IOC_TRANS_DETACH;
  f.value = EIO;
  ASSERT_EQ(mddrv::inject_fault(f), 0);
  int delayed = -1;
  std::string out;
  EXPECT_EQ(detach(CMD_FORCE, &delayed, &out), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EIO)) << err();
  EXPECT_EQ(slurp(kCalls), kLockedAndUnlocked);
  EXPECT_FALSE(locked());
  ASSERT_EQ(mddrv::clear_faults(0), 0);
  EXPECT_EQ(flags(), 0u);
}

TEST_F(ForcedDetach, ALockedFileSystemTakesNoWritesAndStaysMountedTillUnlocked) {
  auto r = run_program({kLockfs, "-w", "-c", "backup running", "/tmp/fs"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_program({kLockfs, "/tmp/fs"});
  EXPECT_EQ(r.out, "/tmp/fs                  write      backup running\n");
  int fd = mddrv_open(name("d10")->rname, O_RDWR);
  ASSERT_GE(fd, 0);
  char block[512] = {1};
  EXPECT_EQ(mddrv_pwrite(fd, block, sizeof block, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(mddrv_pread(fd, block, sizeof block, 0), 512);
  r = run_program({SIMMOUNT_BIN, "umount", "/tmp/fs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "simmount: umount /tmp/fs: Device or resource busy\n");
  r = run_program({kLockfs, "-u", "/tmp/fs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mddrv_pwrite(fd, block, sizeof block, 0), 512);
  mddrv_close(fd);
  r = run_program({SIMMOUNT_BIN, "umount", "/tmp/fs"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Nothing mounted there: nothing to lock.
  r = run_program({kLockfs, "-w", "/tmp/fs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lockfs: /tmp/fs: not a mounted file system\n");
}

TEST_F(ForcedDetach, TheMountHelperRefusesWhatIsMountedAlreadyAndWhatIsNoDevice) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"mount", name("d10")->bname, "/tmp"}, 1, "Device or resource busy"},
      {{"mount", "/etc/passwd", "/tmp"}, 1, "Block device required"},
      {{"mount", name("d10")->bname}, 2, "usage"},
      {{"umount", "/nowhere"}, 1, "Invalid argument"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), SIMMOUNT_BIN);
    auto r = run_program(argv);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  auto r = run_program({SIMMOUNT_BIN, "list"});
  EXPECT_EQ(r.out, std::string(name("d10")->bname) + " on /tmp/fs type ufs\n");
}

}  // namespace

namespace {

TEST_F(Trans, AMountedMasterNeedsForceAndAMountedLogIsNeverTaken) {
  for (const char* slice : {"/dev/dsk/c1t0d0s0", "/dev/dsk/c1t1d0s7"}) {
    std::string dir = std::string("/tmp/m") + slice[12];  // the target number
    mkdir(dir.c_str(), 0755);
    auto r = run_program({SIMMOUNT_BIN, "mount", slice, dir});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(init("d10 -t c1t0d0s0"), -1);
  EXPECT_EQ(err(), "mynode: c1t0d0s0: error: is mounted on /tmp/m0\n");
  EXPECT_EQ(init("d10 -t c1t0d0s0", CMD_DOIT | CMD_FORCE), 0) << err();
  EXPECT_EQ(meta_trans_attach(sp_, name("d10"), name("c1t1d0s7"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_MOUNTED)) << err();
  EXPECT_EQ(trans("d10")->log_name, nullptr);
}

}  // namespace
