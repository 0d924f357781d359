// globalize moves a set's replicas from slice 7 of each drive's ctd name to
// slice 7 of its did name: both names reach the same blocks, so the copies
// of the database already there must survive the move, and the set must
// load from the did slices afterwards, on whichever node takes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "booted_cluster.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kGlobalize[] = "/usr/sbin/globalize";
const char kD10[] = "/global/.devices/node@1/dev/md/shared/1/rdsk/d10";

class ReplicaMove : public mdtest::BootedCluster {
 protected:
  // A set blue on three disks that every node names c2t<d>d0, with a
  // stripe over two of them and bytes written in both of its rows.
  void make(int nodes) {
    boot({"15-disks", "16-mddb", "20-plugin", "30-cluster-member", "40-nodeproxyd", "50-dgd", "55-dgadm",
          "57-globalize"},
         nodes);
    for (int n = 1; n <= nodes; ++n) nodes_.push_back("node" + std::to_string(n));
    for (int d = 0; d < 3; ++d) {
      std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "64M"});
      while (!id.empty() && id.back() == '\n') id.pop_back();
      for (const std::string& node : nodes_) ok("node1", {DISKSIM_BIN, "attach", id, node, drive(d)});
      ids_.push_back(id);
    }
    std::vector<std::string> hosts{"/usr/sbin/dgadm", "-s", "blue", "-a", "-h"};
    for (const std::string& node : nodes_) {
      ok(node, {DISKSIM_BIN, "devices"});
      hosts.push_back(node);
    }
    ok("node1", hosts);
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-a", drive(0), drive(1), drive(2)});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-C", "take"});
    ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "2", "1", drive(0) + "s0", "1", drive(1) + "s0"});
    ok("node1", {PROBE_MDUNIT, "write", kD10, "4096", "first row"});
    ok("node1", {PROBE_MDUNIT, "write", kD10, "100000000", "second row"});
  }
  static std::string drive(int d) { return "c2t" + std::to_string(d) + "d0"; }
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    return BootedCluster::ok(node, argv, 120000);
  }
  mdsim::ExecResult globalize(const std::string& node, const std::vector<std::string>& args) {
    std::vector<std::string> argv{kGlobalize};
    argv.insert(argv.end(), args.begin(), args.end());
    return exec(node, argv, 240000);
  }
  std::string replicas(const std::string& node) { return ok(node, {MDDBADM_BIN, "-s", "blue", "list"}); }

  // The replica list as the driver reports it: count replicas on slice 7
  // of each drive under the names made by name(d), all in use and sound.
  std::string expected_list(int count, const std::function<std::string(int)>& name) {
    std::string out = "flags   first blk     blocks  slice\n";
    for (int d = 0; d < 3; ++d)
      for (int i = 0; i < count; ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "%-6s %10d %10d  %s\n", "a", 16 + i * 1034, 1034, name(d).c_str());
        out += line;
      }
    return out;
  }
  std::string did_slices(int count) {
    return expected_list(count, [&](int d) { return "/dev/did/dsk/d" + ids_[d] + "s7"; });
  }
  std::string ctd_slices(int count) {
    return expected_list(count, [&](int d) { return "/dev/dsk/" + drive(d) + "s7"; });
  }
  // The drive lines of dgadm's view of the set on node.
  std::string drive_lines(const std::string& node) {
    std::string set = ok(node, {"/usr/sbin/dgadm", "-s", "blue"});
    size_t at = set.find("\nDrive     Replicas\n");
    return at == std::string::npos ? "(no drives)\n" + set : set.substr(at + 20);
  }
  std::string drives(const std::function<std::string(int)>& name, int count) {
    std::string out;
    for (int d = 0; d < 3; ++d) {
      char line[80];
      std::snprintf(line, sizeof line, "  %-8s%d\n", name(d).c_str(), count);
      out += line;
    }
    return out;
  }
  std::string did_drives(int count) {
    return drives([&](int d) { return "d" + ids_[d]; }, count);
  }
  // The set released here and taken by node, with a driver that forgot
  // everything in between: the database comes from the disks alone.
  void move_set(const std::string& from, const std::string& to) {
    ok(from, {"/usr/sbin/dgadm", "-s", "blue", "-C", "release"});
    ok(to, {MDDRVCTL_BIN, "restart"});
    ok(to, {"/usr/sbin/dgadm", "-s", "blue", "-C", "take"});
  }
  void expect_units_and_data(const std::string& node, const std::string& units) {
    EXPECT_EQ(ok(node, {UNITCFG_BIN, "-s", "blue", "print", "-p"}), units) << node;
    std::string d10 = kD10;
    d10.replace(d10.find("node@1"), 6, "node@" + node.substr(4));
    EXPECT_EQ(ok(node, {PROBE_MDUNIT, "read", d10, "4096", "9"}), "first row\n") << node;
    EXPECT_EQ(ok(node, {PROBE_MDUNIT, "read", d10, "100000000", "10"}), "second row\n") << node;
  }

  std::vector<std::string> nodes_;
  std::vector<std::string> ids_;
};

class ReplicaMoveOneNode : public ReplicaMove {
 protected:
  void SetUp() override { make(1); }
};

TEST_F(ReplicaMoveOneNode, TheReplicasEndOnTheDidSlicesAndTheSetLoadsFromThem) {
  // Two replicas per drive as the drives were added.
  ASSERT_EQ(replicas("node1"), ctd_slices(2));
  const std::string local_db = ok("node1", {"cat", "/etc/lvm/mddb.cf"});
  auto r = globalize("node1", {"-v", "-s", "blue"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (int d = 0; d < 3; ++d) {
    const std::string did = "d" + ids_[d];
    EXPECT_THAT(r.out, HasSubstr("      " + drive(d) + " --> /dev/did/rdsk/" + did + " (key "));
    EXPECT_THAT(r.out, HasSubstr("      Add db for " + did + "s7\n      Remove db for " + drive(d) + "s7\n"));
  }
  EXPECT_THAT(r.out, Not(HasSubstr("Failed")));
  EXPECT_THAT(r.out, Not(HasSubstr("not in local db")));
  EXPECT_EQ(r.err, "");
  // One more replica per drive than before, all on the did slices, and the
  // drive records count what the driver has.
  EXPECT_EQ(replicas("node1"), did_slices(3));
  EXPECT_EQ(drive_lines("node1"), did_drives(3));
  // The local set's replicas are not the shared set's business.
  EXPECT_EQ(ok("node1", {"cat", "/etc/lvm/mddb.cf"}), local_db);

  // Components renamed, the units and their data the same.
  const std::string units = ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"});
  EXPECT_THAT(units, HasSubstr("d" + ids_[0] + "s0"));
  move_set("node1", "node1");
  EXPECT_EQ(replicas("node1"), did_slices(3));
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), units);
  EXPECT_EQ(ok("node1", {PROBE_MDUNIT, "read", kD10, "4096", "9"}), "first row\n");
  EXPECT_EQ(ok("node1", {PROBE_MDUNIT, "read", kD10, "100000000", "10"}), "second row\n");
}

TEST_F(ReplicaMoveOneNode, ASecondRunLeavesTheReplicasAlone) {
  auto first = globalize("node1", {"-s", "blue"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto again = globalize("node1", {"-v", "-s", "blue"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  for (int d = 0; d < 3; ++d) EXPECT_THAT(again.out, HasSubstr("      d" + ids_[d] + " already converted\n"));
  EXPECT_THAT(again.out, Not(HasSubstr("Add db")));
  EXPECT_THAT(again.out, Not(HasSubstr("Remove db")));
  EXPECT_EQ(replicas("node1"), did_slices(3));
  EXPECT_EQ(drive_lines("node1"), did_drives(3));
}

// The driver refuses the new replicas: the set keeps the old ones, counted
// as before, and still loads from them.
TEST_F(ReplicaMoveOneNode, ARefusedAttachLeavesTheOldReplicasInPlace) {
  ok("node1", {MDDRVCTL_BIN, "inject", "MD_DB_ATTACH_DEV", "refuse", "5"});
  auto r = globalize("node1", {"-v", "-s", "blue"});
  ok("node1", {MDDRVCTL_BIN, "clear"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (int d = 0; d < 3; ++d) {
    const std::string did = "d" + ids_[d];
    EXPECT_THAT(r.out, HasSubstr("      Add db for " + did + "s7\nFailed to attach db for " + did + "s7\n"));
  }
  EXPECT_THAT(r.out, Not(HasSubstr("Remove db")));
  EXPECT_EQ(replicas("node1"), ctd_slices(2));
  EXPECT_EQ(drive_lines("node1"), did_drives(2));
  move_set("node1", "node1");
  EXPECT_EQ(replicas("node1"), ctd_slices(2));
  EXPECT_THAT(ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), HasSubstr("d" + ids_[1] + "s0"));
  EXPECT_EQ(ok("node1", {PROBE_MDUNIT, "read", kD10, "100000000", "10"}), "second row\n");
}

// The driver takes the first new replica, then refuses its side names: the
// replica the attach did add goes again.
TEST_F(ReplicaMoveOneNode, AnAttachFailingPartWayTakesBackWhatItAdded) {
  ok("node1", {MDDRVCTL_BIN, "inject", "MD_DB_ADD_SIDENAME", "refuse", "5"});
  auto r = globalize("node1", {"-v", "-s", "blue"});
  ok("node1", {MDDRVCTL_BIN, "clear"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Failed to attach db for d" + ids_[0] + "s7\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Remove db")));
  EXPECT_EQ(replicas("node1"), ctd_slices(2));
  EXPECT_EQ(drive_lines("node1"), did_drives(2));
  move_set("node1", "node1");
  EXPECT_EQ(replicas("node1"), ctd_slices(2));
  EXPECT_EQ(drive_lines("node1"), did_drives(2));
}

// A run that stops between adding the did slices' replicas and removing the
// old ones (here the driver refuses the removal) leaves both names on the
// same blocks; the set works from either, and the next run removes the old
// names, leaving the new replicas readable.
TEST_F(ReplicaMoveOneNode, TheNextRunRemovesWhatACutShortRunLeftUnderTheOldNames) {
  ok("node1", {MDDRVCTL_BIN, "inject", "MD_DB_DETACH_DEV", "refuse", "5"});
  auto cut = globalize("node1", {"-v", "-s", "blue"});
  ok("node1", {MDDRVCTL_BIN, "clear"});
  ASSERT_EQ(cut.status, 0) << cut.out << cut.err;
  for (int d = 0; d < 3; ++d) EXPECT_THAT(cut.out, HasSubstr(drive(d) + "s7 not in local db\n"));
  EXPECT_EQ(drive_lines("node1"), did_drives(3));
  const std::string both = replicas("node1");
  for (int d = 0; d < 3; ++d) {
    EXPECT_THAT(both, HasSubstr("/dev/dsk/" + drive(d) + "s7"));
    EXPECT_THAT(both, HasSubstr("/dev/did/dsk/d" + ids_[d] + "s7"));
  }
  move_set("node1", "node1");
  EXPECT_EQ(replicas("node1"), both);

  auto again = globalize("node1", {"-v", "-s", "blue"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  for (int d = 0; d < 3; ++d)
    EXPECT_THAT(again.out, HasSubstr("      d" + ids_[d] + " already converted\n      Remove db for " + drive(d) +
                                     "s7\n"));
  EXPECT_THAT(again.out, Not(HasSubstr("Failed")));
  EXPECT_EQ(replicas("node1"), did_slices(3));
  EXPECT_EQ(drive_lines("node1"), did_drives(3));
  move_set("node1", "node1");
  EXPECT_EQ(replicas("node1"), did_slices(3));
  EXPECT_EQ(ok("node1", {PROBE_MDUNIT, "read", kD10, "100000000", "10"}), "second row\n");
}

// A run killed within an attach (the driver took the first new replica,
// refused the rest, and the run died before taking it back) leaves part of
// the new replicas beside the old ones; the next run ends the move whole.
TEST_F(ReplicaMoveOneNode, ARunKilledWithinAnAttachIsEndedByTheNext) {
  ok("node1", {MDDRVCTL_BIN, "inject", "MD_DB_ADD_SIDENAME", "refuse", "5"});
  auto killed = exec("node1", {PROBE_KILLAT, "Failed to attach db for", "1", kGlobalize, "-v", "-s", "blue"}, 240000);
  ok("node1", {MDDRVCTL_BIN, "clear"});
  ASSERT_EQ(killed.status, 0) << killed.out << killed.err;
  const std::string part = "/dev/did/dsk/d" + ids_[0] + "s7";
  // The old replicas, and the first new one on the same blocks, listed last.
  char line[160];
  std::snprintf(line, sizeof line, "%-6s %10d %10d  %s\n", "a", 16, 1034, part.c_str());
  EXPECT_EQ(replicas("node1"), ctd_slices(2) + line);

  auto again = globalize("node1", {"-v", "-s", "blue"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("      Remove db for d" + ids_[0] + "s7\n      Add db for d" + ids_[0] +
                                   "s7\n      Remove db for " + drive(0) + "s7\n"));
  EXPECT_THAT(again.out, Not(HasSubstr("Failed")));
  EXPECT_EQ(replicas("node1"), did_slices(3));
  EXPECT_EQ(drive_lines("node1"), did_drives(3));
  move_set("node1", "node1");
  EXPECT_EQ(replicas("node1"), did_slices(3));
  EXPECT_EQ(ok("node1", {PROBE_MDUNIT, "read", kD10, "4096", "9"}), "first row\n");
  EXPECT_EQ(ok("node1", {PROBE_MDUNIT, "read", kD10, "100000000", "10"}), "second row\n");
}

class ReplicaMoveThreeNodes : public ReplicaMove {
 protected:
  void SetUp() override {
    make(3);
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-C", "release"});
  }
};

TEST_F(ReplicaMoveThreeNodes, EveryNodeSeesTheDidSlicesAndAnotherNodeTakesTheSet) {
  auto r = globalize("node1", {"-a", "-v", "-s", "blue"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The node that converts first takes the set and moves its replicas; the
  // others do not own it and leave them be.
  size_t proxied = r.out.find("Proxy command to: node2\n");
  ASSERT_NE(proxied, std::string::npos) << r.out;
  EXPECT_NE(r.out.rfind("      Remove db for " + drive(2) + "s7\n", proxied), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Add db", proxied), std::string::npos) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Failed")));
  EXPECT_EQ(replicas("node1"), did_slices(3));
  for (const std::string& node : nodes_) EXPECT_EQ(drive_lines(node), did_drives(3)) << node;
  const std::string units = ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"});
  EXPECT_THAT(units, HasSubstr("d" + ids_[0] + "s0"));

  // Taken by each other node in turn, from the did slices alone.
  std::string from = "node1";
  for (const std::string node : {"node2", "node3"}) {
    move_set(from, node);
    EXPECT_EQ(replicas(node), did_slices(3)) << node;
    expect_units_and_data(node, units);
    from = node;
  }
  // And a second run finds nothing to move on any node.
  auto again = globalize("node3", {"-a", "-v", "-s", "blue"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr("Add db")));
  EXPECT_EQ(replicas("node3"), did_slices(3));
  for (const std::string& node : nodes_) EXPECT_EQ(drive_lines(node), did_drives(3)) << node;
}

}  // namespace
