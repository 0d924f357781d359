// globalize on every metadevice type, against the driver stand-in on a
// one-node simulated cluster: a mirror of two stripes sharing a hot-spare
// pool with a soft partition on it, a RAID-5, a trans device with a log and
// one whose master is a stripe. Components end with
// did names, the units keep their data and states, and so do a mirror in
// the middle of a resync, a RAID with a column in maintenance and a spare
// standing in for a failed component.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "booted_cluster.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kDir[] = "/global/.devices/node@1/dev/md/shared/1/rdsk/";

class GlobalizeTypes : public mdtest::BootedCluster {
 protected:
  void SetUp() override {
    boot({"15-disks", "16-mddb", "20-plugin", "30-cluster-member", "40-nodeproxyd", "50-dgd", "55-dgadm",
          "57-globalize"},
         1);
    std::vector<std::string> add = {"/usr/sbin/dgadm", "-s", "blue", "-a"};
    for (int d = 0; d < kDisks; ++d) {
      std::string id = ok({DISKSIM_BIN, "create", "--size", "32M"});
      while (!id.empty() && id.back() == '\n') id.pop_back();
      ok({DISKSIM_BIN, "attach", id, "node1", drive(d)});
      did_[slice(d)] = "d" + id + "s0";
      add.push_back(drive(d));
    }
    ok({DISKSIM_BIN, "devices"});
    ok({"/usr/sbin/dgadm", "-s", "blue", "-a", "-h", "node1"});
    ok(add);
    ok({"/usr/sbin/dgadm", "-s", "blue", "-C", "take"});
    // The set's device tree by its name, as on a host outside a cluster.
    ok({"sh", "-c", "ln -sfn /global/.devices/node@1/dev/md/shared /dev/md/shared && ln -sfn shared/1 /dev/md/blue"});
    ok({MDDRVCTL_BIN, "pace", "1000000"});
  }
  static constexpr int kDisks = 9;
  static std::string drive(int d) { return "c2t" + std::to_string(d) + "d0"; }
  static std::string slice(int d) { return drive(d) + "s0"; }
  std::string did(int d) { return did_[slice(d)]; }
  std::string did_path(int d) { return "/dev/did/rdsk/" + did(d); }

  std::string ok(const std::vector<std::string>& argv) { return BootedCluster::ok("node1", argv, 120000); }
  std::string unitcfg(std::vector<std::string> args) {
    args.insert(args.begin(), {UNITCFG_BIN, "-s", "blue"});
    return ok(args);
  }
  void init(const std::string& line) {
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      if (end > at) words.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    words.insert(words.begin(), "init");
    unitcfg(words);
  }
  mdsim::ExecResult globalize() { return exec("node1", {"/usr/sbin/globalize", "-v", "-s", "blue"}, 240000); }
  void write(const std::string& unit, long at, const std::string& text) {
    ok({PROBE_MDUNIT, "write", kDir + unit, std::to_string(at), text});
  }
  std::string read(const std::string& unit, long at, size_t len) {
    return ok({PROBE_MDUNIT, "read", kDir + unit, std::to_string(at), std::to_string(len)});
  }
  // The report with every ctd slice name in it replaced by its did name,
  // and runs of blanks made one (column widths follow the names' lengths).
  std::string renamed(std::string text) {
    for (const auto& [ctd, d] : did_)
      for (size_t at = text.find(ctd); at != std::string::npos; at = text.find(ctd, at + d.size()))
        text.replace(at, ctd.size(), d);
    return blanks(text);
  }
  static std::string blanks(const std::string& text) {
    std::string out;
    for (char c : text) {
      bool blank = c == ' ' || c == '\t';
      if (!blank) out += c;
      else if (out.empty() || out.back() != ' ') out += ' ';
    }
    return out;
  }
  // The report once no resync runs (within a minute).
  std::string settled() {
    std::string r;
    for (int i = 0; i < 600; ++i) {
      r = unitcfg({"print"});
      if (r.find("in progress") == std::string::npos && r.find("Resyncing") == std::string::npos &&
          r.find("Initializing") == std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
  }
  std::map<std::string, std::string> did_;
};

// Every component, column, master, log and spare of the set in one layout;
// also the check that a second run finds nothing to do.
TEST_F(GlobalizeTypes, EveryTypeEndsWithDidNamesKeepingItsDataStatesAndStacking) {
  init("blue/hsp001 " + slice(7));
  init("blue/d11 1 1 " + slice(0) + " -h blue/hsp001");
  init("blue/d12 1 1 " + slice(1) + " -h blue/hsp001");
  init("blue/d10 -m blue/d11");
  unitcfg({"attach", "blue/d10", "blue/d12"});
  init("blue/d20 -r " + slice(2) + " " + slice(3) + " " + slice(4));
  init("blue/d50 -p blue/d10 10m");
  init("blue/d30 -t " + slice(5) + " " + slice(8));
  init("blue/d31 1 1 " + slice(6));
  init("blue/d40 -t blue/d31");
  const std::string before = settled();
  const std::string lines = unitcfg({"print", "-p"});
  const std::map<std::string, long> places = {{"d10", 50000}, {"d20", 70000}, {"d30", 9000}, {"d40", 30000},
                                             {"d50", 12345}};
  for (const auto& [unit, at] : places) write(unit, at, "kept in " + unit);

  auto r = globalize();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A soft partition is no type the conversion visits (the mirror below it
  // is converted); the stripes below the mirror and the trans device come
  // again in their turn.
  EXPECT_THAT(r.out, Not(HasSubstr("d50")));
  for (const std::string unit : {"d11", "d12", "d31"})
    EXPECT_THAT(r.out, HasSubstr("      blue/" + unit + "\n        ")) << unit;
  EXPECT_THAT(r.out, HasSubstr("        " + did(0) + " all ready converted\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("swapcomp")));
  for (int d = 0; d < kDisks; ++d)
    EXPECT_THAT(r.out, HasSubstr(" " + slice(d) + " " + did_path(d) + "\n")) << "swapcomp for " << slice(d);

  // The configuration with did names in place of the ctd names, nothing else
  // changed: the units' states, sizes, stacking and pool as they were.
  const std::string after_lines = unitcfg({"print", "-p"});
  EXPECT_THAT(after_lines, Not(HasSubstr("c2t")));
  EXPECT_EQ(blanks(after_lines), renamed(lines));
  EXPECT_EQ(blanks(unitcfg({"print"})), renamed(before));
  for (const auto& [unit, at] : places) {
    const std::string text = "kept in " + unit;
    EXPECT_EQ(read(unit, at, text.size()), text + "\n") << unit;
  }

  auto again = globalize();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr("swapcomp")));
  for (int d = 0; d < kDisks; ++d) EXPECT_THAT(again.out, HasSubstr("        " + did(d) + " all ready converted\n"));
  EXPECT_EQ(unitcfg({"print", "-p"}), after_lines);
}

// A rename is no repair: the resync goes on to the renamed device and ends
// with the data on both submirrors.
TEST_F(GlobalizeTypes, AMirrorInTheMiddleOfAResyncGoesOnResyncing) {
  init("blue/d11 1 1 " + slice(0));
  init("blue/d12 1 1 " + slice(1));
  init("blue/d10 -m blue/d11");
  write("d10", 60000, "copied by the resync");
  ok({MDDRVCTL_BIN, "pace", "200"});
  unitcfg({"attach", "blue/d10", "blue/d12"});
  ASSERT_THAT(unitcfg({"print", "blue/d10"}), HasSubstr("Resync in progress"));

  auto r = globalize();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string report = unitcfg({"print", "blue/d10"});
  EXPECT_THAT(report, HasSubstr("Submirror 1: blue/d12\n      State: Resyncing"));
  EXPECT_THAT(report, HasSubstr("Resync in progress"));
  EXPECT_THAT(unitcfg({"print", "-p"}), Not(HasSubstr("c2t")));

  ok({MDDRVCTL_BIN, "pace", "1000000"});
  EXPECT_THAT(settled(), HasSubstr("Submirror 1: blue/d12\n      State: Okay"));
  // With d11's slice failed the mirror reads d12 alone.
  ok({MDDRVCTL_BIN, "fail", "1/11", "0"});
  EXPECT_EQ(read("d10", 60000, 20), "copied by the resync\n");
}

// A column in maintenance stays in maintenance under its new name (the
// renamed disk is still the failed one) and the others are renamed too;
// the data comes from the others' parity, and the column can be enabled.
TEST_F(GlobalizeTypes, ARaidColumnInMaintenanceStaysInMaintenance) {
  init("blue/d20 -r " + slice(2) + " " + slice(3) + " " + slice(4));
  settled();
  write("d20", 70000, "rebuilt from parity");
  ok({MDDRVCTL_BIN, "fail", "1/20", "1"});
  const std::string before = unitcfg({"print", "blue/d20"});
  ASSERT_THAT(before, HasSubstr("Maintenance"));

  auto r = globalize();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string after = unitcfg({"print", "blue/d20"});
  EXPECT_EQ(blanks(after), renamed(before));
  EXPECT_THAT(after, Not(HasSubstr("Resyncing")));
  EXPECT_EQ(read("d20", 70000, 19), "rebuilt from parity\n");

  unitcfg({"enable", "blue/d20", did_path(3)});
  EXPECT_THAT(settled(), Not(HasSubstr("Maintenance")));
  EXPECT_EQ(read("d20", 70000, 19), "rebuilt from parity\n");
}

// The spare standing in for a failed component is renamed where the
// component finds it: the data written through the spare reads back.
TEST_F(GlobalizeTypes, ASpareStandingInIsRenamedAndStillServes) {
  init("blue/hsp001 " + slice(7));
  init("blue/d11 1 1 " + slice(0) + " -h blue/hsp001");
  ok({MDDRVCTL_BIN, "fail", "1/11", "0"});
  write("d11", 4000, "on the spare");
  const std::string before = unitcfg({"print"});
  ASSERT_THAT(before, HasSubstr("In use"));

  auto r = globalize();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(blanks(unitcfg({"print"})), renamed(before));
  EXPECT_EQ(read("d11", 4000, 12), "on the spare\n");
}

// The first trans device's turn renames the log for both, which go on
// sharing one device; the second finds it converted.
TEST_F(GlobalizeTypes, ALogSharedByTwoTransDevicesIsRenamedForBoth) {
  init("blue/d30 -t " + slice(5) + " " + slice(8));
  init("blue/d32 -t " + slice(6) + " " + slice(8));
  write("d30", 5000, "first master");
  write("d32", 5000, "second master");
  const std::string lines = unitcfg({"print", "-p"});

  auto r = globalize();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("      blue/d32\n        /usr/sbin/swapcomp -c -s blue d32 " + slice(6)));
  EXPECT_THAT(r.out, HasSubstr("        " + did(8) + " all ready converted\n"));
  EXPECT_EQ(blanks(unitcfg({"print", "-p"})), renamed(lines));
  EXPECT_THAT(unitcfg({"print"}), HasSubstr(did(8) + ": Logging device for blue/d30 blue/d32\n"));
  EXPECT_EQ(read("d30", 5000, 12), "first master\n");
  EXPECT_EQ(read("d32", 5000, 13), "second master\n");
}

// swapcomp renames and nothing else: a path of another slice is refused and
// the unit is left as it was.
TEST_F(GlobalizeTypes, SwapcompRefusesAPathOfAnotherSlice) {
  init("blue/hsp001 " + slice(7));
  init("blue/d11 1 1 " + slice(0) + " -h blue/hsp001");
  init("blue/d20 -r " + slice(2) + " " + slice(3) + " " + slice(4));
  init("blue/d30 -t blue/d11 " + slice(5));
  settled();
  const std::string before = unitcfg({"print", "-p"});
  struct Case {
    std::string unit, old, path;
  } cases[] = {
      {"d11", slice(0), did_path(1)},
      {"d20", slice(2), did_path(6)},
      {"d30", slice(5), did_path(6)},
      {"hsp001", slice(7), did_path(6)},
  };
  for (const Case& c : cases) {
    auto r = exec("node1", {"/usr/sbin/swapcomp", "-c", "-s", "blue", c.unit, c.old, c.path});
    EXPECT_EQ(r.status, 1) << c.unit << ": " << r.out;
    EXPECT_THAT(r.err, HasSubstr("swapcomp: ")) << c.unit;
  }
  EXPECT_EQ(unitcfg({"print", "-p"}), before);
}

}  // namespace
