// The stand-in driver's state belongs to the node: shared by its processes,
// kept across their exits, private to the node, changed safely; and the
// mddrvctl command that sets it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "mddrv_ctl.h"
#include "mddrv_ctl.h"
#include "meta_base.h"

namespace {

using drvtest::in_child;
using drvtest::mddrvctl;

// MD_IOC_MAX_UNITS as a fresh process of this node sees it; -errno on failure.
long units_in_new_process() {
  // The child sends its answer through a pipe because an exit status is too narrow for it: 512
  // units or a negated errno would not fit in eight bits.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  int status = in_child([&] {
    md_i_max_units_t n = 0;
    md_error_t e = mdnullerror;
    // One long carries both outcomes: a count is positive, an errno is negated, so the caller can
    // tell 64 units from -EIO.
    long v = metaioctl(MD_IOC_MAX_UNITS, &n, &e, "units") == 0 ? static_cast<long>(n) : -mderrnum(&e);
    return write(fds[1], &v, sizeof v) == sizeof v ? 0 : 1;
  });
  long v = -1;
  // The child's status is tested before reading. After a child that failed to write, the read
  // would block, as this process still holds the write end open. The value -1000 matches no
  // expectation in these tests.
  if (status != 0 || read(fds[0], &v, sizeof v) != sizeof v) v = -1000;
  close(fds[0]);
  close(fds[1]);
  return v;
}

TEST(DriverState, IsSharedByTheProcessesOfANodeAndOutlivesThem) {
  EXPECT_EQ(units_in_new_process(), 128);
  // One process changes the limit and exits; the next one sees the change.
  EXPECT_EQ(mddrvctl({"limits", "units", "64"}), 0);
  EXPECT_EQ(units_in_new_process(), 64);
  // This change calls the library directly, not the command, and must reach the same state. The
  // lambda's result becomes the child's exit status, so 0 means the write succeeded.
  EXPECT_EQ(in_child([] {
              mddrv::Limits l;
              l.units = 512;
              return mddrv::write_limits(l);
            }),
            0);
  EXPECT_EQ(units_in_new_process(), 512);
  // Another node has its own driver.
  mdsim::NodeOptions other;
  // The other node must still report 128, although this node's limit is 512 by now.
  other.name = "othernode";
  pid_t pid = mdsim::fork_into_node(other, [] {
    md_i_max_units_t n = 0;
    md_error_t e = mdnullerror;
    return metaioctl(MD_IOC_MAX_UNITS, &n, &e, "units") == 0 && n == 128 ? 0 : 1;
  });
  EXPECT_EQ(mdsim::wait_status(pid), 0);
}

// Adding a fault changes a list that the processes share. Were two of them to read the same old
// list and each write back its own version, one record would be lost, and the count of 15 below
// would fall short.
TEST(DriverState, ConcurrentChangesAreAllKept) {
  // Requests of the record framing, each given its own fault by its own process.
  const std::vector<unsigned long> cmds = {MD_IOC_ADD_NAME,    MD_IOC_GET_NAME,    MD_IOC_REMOVE_NAME,
                                           MD_DB_ATTACH_DEV,   MD_DB_SET_LOCATION, MD_DB_GET_DEV,
                                           MD_DB_DETACH_DEV,   MD_DB_ENDDEV,       MD_DB_TAKE_SET,
                                           MD_DB_RELEASE_SET,  MD_DB_RECORD_REQ,   MD_IOC_NEXT_KEY,
                                           MD_DB_ADD_SIDENAME, MD_DB_DEL_SIDENAME, MD_IOC_IS_OPEN};
  std::vector<pid_t> pids;
  // The children are all forked before the first wait, so that their changes can overlap.
  for (unsigned long cmd : cmds) {
    pid_t pid = fork();
    if (pid == 0) {
      mddrv::Fault f;
      f.cmd = cmd;
      f.kind = mddrv::FaultKind::Refuse;
      f.value = EIO;
      // _exit ends the child here, so it neither runs the rest of the test nor the parent's exit
      // handlers.
      _exit(mddrv::inject_fault(f));
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) EXPECT_EQ(mdsim::wait_status(pid), 0);
  std::vector<mddrv::Fault> faults;
  ASSERT_EQ(mddrv::read_faults(faults), 0);
  EXPECT_EQ(faults.size(), cmds.size());
  // The count alone could hide a mangled record, so each request is also made, and must fail with
  // the errno injected for it.
  for (unsigned long cmd : cmds) {
    md_i_rhdr_t blk = {mdnullerror};
    EXPECT_EQ(metaioctl(static_cast<int>(cmd), &blk, &blk.mde, "x"), -1);
    EXPECT_EQ(mderrnum(&blk.mde), EIO) << std::hex << cmd;
    mdclrerror(&blk.mde);
  }
}

TEST(DriverState, ADamagedFileIsRefusedNotBelieved) {
  // A good limit of 64 is set first. The -EIO below then shows that a damaged file leads neither
  // to the earlier value nor to the default of 128.
  ASSERT_EQ(mddrvctl({"limits", "units", "64"}), 0);
  {
    // The header is well formed but the number has twenty digits, more than 64 bits can hold. The
    // temporary stream closes at the end of the statement, so the text is in the file before the
    // next read.
    std::ofstream(MDDRV_STATE_DIR "/limits") << "mddrv limits 1\nunits 99999999999999999999\n";
  }
  EXPECT_EQ(units_in_new_process(), -EIO);
  // A write of a half-made file never shows: only the renamed file counts.
  { std::ofstream(MDDRV_STATE_DIR "/limits.tmp") << "garbage"; }
  EXPECT_EQ(mddrvctl({"limits", "units", "32"}), 0);
  EXPECT_EQ(units_in_new_process(), 32);
  struct stat st;
  // The stale temporary file did not stop the command, and none is left once the new limits are in
  // place.
  EXPECT_NE(stat(MDDRV_STATE_DIR "/limits.tmp", &st), 0);

  { std::ofstream(MDDRV_STATE_DIR "/inject") << "mddrv inject 1\n0x5606 refuse\n"; }
  // The limits file is good again, so this failure comes from the fault file, whose refuse line
  // lacks its errno.
  EXPECT_EQ(units_in_new_process(), -EIO);
  std::vector<mddrv::Fault> faults;
  EXPECT_EQ(mddrv::read_faults(faults), EIO);
  // Clearing has to work on a fault file that cannot be read, as it is the way out of that state.
  // The limit of 32 survives it.
  EXPECT_EQ(mddrvctl({"clear"}), 0);
  EXPECT_EQ(units_in_new_process(), 32);
}

TEST(Mddrvctl, BadCommandLinesChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 goes with a line that cannot be parsed, such as a missing argument, an unknown
  // keyword, "5x", or 4294967296, which is one more than 32 bits hold. Status 1 goes with a
  // well-formed line whose content is refused, such as 8193 units or an unknown request name.
  const Case cases[] = {
      {{}, 2},
      {{"bogus"}, 2},
      {{"show", "extra"}, 2},
      {{"limits", "units"}, 2},
      {{"limits", "disks", "4"}, 2},
      {{"limits", "units", "-1"}, 2},
      {{"limits", "units", "0"}, 1},
      {{"limits", "units", "8193"}, 1},
      {{"limits", "sets", "33"}, 1},
      {{"limits", "meds", "4"}, 1},
      {{"inject", "MD_IOC_NOSUCH", "refuse", "5"}, 1},
      {{"inject", "0x5700", "refuse", "5"}, 1},
      {{"inject", "MD_IOC_GET_NAME", "refuse", "0"}, 1},
      {{"inject", "MD_IOC_GET_NAME", "refuse", "4096"}, 2},
      {{"inject", "MD_IOC_GET_NAME", "refuse", "5x"}, 2},
      {{"inject", "MD_IOC_GET_NAME", "version", "3"}, 1},
      {{"inject", "MD_IOC_MAX_SETS", "mde", "5", "1"}, 1},
      {{"inject", "MD_IOC_GET_NAME", "mde", "5", "1", "2", "3", "4", "5"}, 2},
      {{"inject", "MD_IOC_GET_NAME", "mde", "5", "4294967296"}, 2},
      {{"inject", "MD_IOC_GET_NAME", "explode"}, 2},
      {{"clear", "MD_IOC_NOSUCH"}, 1},
  };
  std::string before;
  ASSERT_EQ(mddrvctl({"show"}, &before), 0);
  EXPECT_EQ(before, "units 128\nsets 4\nmeds 3\n");
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(mddrvctl(c.args), c.status) << joined;
  }
  std::string after;
  ASSERT_EQ(mddrvctl({"show"}, &after), 0);
  EXPECT_EQ(after, before);
}

TEST(Mddrvctl, InjectsShowsAndClearsFaults) {
  ASSERT_EQ(mddrvctl({"limits", "sets", "8", "meds", "2"}), 0);
  ASSERT_EQ(mddrvctl({"inject", "MD_IOC_GET_NAME", "mde", "5", "2", "8202"}), 0);
  ASSERT_EQ(mddrvctl({"inject", "0x5623", "version", "0x40002"}), 0);
  ASSERT_EQ(mddrvctl({"inject", "MD_IOC_GET_NAME", "refuse", "5"}), 0);  // replaces the record
  std::string out;
  ASSERT_EQ(mddrvctl({"show"}, &out), 0);
  // The request given as 0x5623 is listed by its name, the units left unnamed keep their 128, and
  // MD_IOC_GET_NAME appears once, with its later fault.
  EXPECT_EQ(out,
            "units 128\nsets 8\nmeds 2\n"
            "inject MD_IOC_VERSION version 0x40002\n"
            "inject MD_IOC_GET_NAME refuse 5\n");
  md_error_t e = mdnullerror;
  EXPECT_EQ(open_admin(&e), -1);
  EXPECT_EQ(mderrnum(&e), MDE_DRIVER_VERSION);
  mdclrerror(&e);

  // Clearing one request leaves the other's fault in force, which the next call proves.
  ASSERT_EQ(mddrvctl({"clear", "MD_IOC_VERSION"}), 0);
  md_i_rhdr_t blk = {mdnullerror};
  EXPECT_EQ(metaioctl(MD_IOC_GET_NAME, &blk, &blk.mde, "d10"), -1);
  EXPECT_EQ(blk.mde.errclass, MDEC_SYS);
  EXPECT_EQ(mderrnum(&blk.mde), 5);
  mdclrerror(&blk.mde);
  ASSERT_EQ(mddrvctl({"clear"}), 0);
  ASSERT_EQ(mddrvctl({"show"}, &out), 0);
  EXPECT_EQ(out, "units 128\nsets 8\nmeds 2\n");
}

}  // namespace
