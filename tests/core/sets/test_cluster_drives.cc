// Drives joining a set of three hosts that each name the shared disk in
// their own way: every host's own names in the side-name list, device
// stamps written on one host and read through another host's daemon, a
// drive one host does not see refused before any host changes, and drive
// records updated on every host by this host's name of the drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dgd_cluster.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct NodeName {
  const char* node;
  const char* name;
};
// The one disk as each node names it.
const NodeName kNames[] = {{"node1", "c1t1d0"}, {"node2", "c4t2d0"}, {"node3", "c7t0d0"}};

class ClusterDrives : public dgdtest::DgdCluster {
 protected:
  void SetUp() override {
    boot({"50-dgd", "55-ownerd"});
    if (HasFatalFailure()) return;
    auto made = dgdctl("node1", {"create", "blue", "1", "node1", "node2", "node3"});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // A new shared disk with the given names; its id.
  std::string disk(const std::vector<NodeName>& names) {
    std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "16M"});
    while (!id.empty() && id.back() == '\n') id.pop_back();
    for (const NodeName& n : names) ok("node1", {DISKSIM_BIN, "attach", id, n.node, n.name});
    for (const char* node : {"node1", "node2", "node3"}) ok(node, {DISKSIM_BIN, "devices"});
    return id;
  }
  mdsim::ExecResult tool(const std::string& node, std::vector<std::string> args) {
    args.insert(args.begin(), PROBE_DRIVETOOL);
    return exec(node, args, 120000);
  }
  std::string tool_ok(const std::string& node, const std::vector<std::string>& args) {
    auto r = tool(node, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Slice 7's side name of a host, as drivetool prints it (minor number
  // left out: it is the disk's on every node).
  static std::string side_line(int side, const char* name) {
    std::string line = "side ";
    line += std::to_string(side) + " /dev/dsk/" + name + "s7 simdisk ";
    return line;
  }
};

TEST_F(ClusterDrives, SideNamesAreEachHostsOwnNames) {
  disk({std::begin(kNames), std::end(kNames)});
  for (const NodeName& asking : kNames) {
    SCOPED_TRACE(asking.node);
    std::string out = tool_ok(asking.node, {"sidenames", "blue", asking.name});
    for (int side = 0; side < 3; ++side) EXPECT_THAT(out, HasSubstr(side_line(side, kNames[side].name)));
    EXPECT_THAT(out, Not(HasSubstr("side 3")));
  }
  // A host that cannot be reached is given the asking host's names.
  ASSERT_TRUE(cluster_->cut("node3")) << cluster_->error();
  std::string out = tool_ok("node2", {"sidenames", "blue", "c4t2d0"});
  EXPECT_THAT(out, HasSubstr(side_line(0, "c1t1d0")));
  EXPECT_THAT(out, HasSubstr(side_line(2, "c4t2d0")));
  ASSERT_TRUE(cluster_->heal("node3")) << cluster_->error();
}

TEST_F(ClusterDrives, AStampWrittenHereIsReadThroughTheOtherHostsDaemon) {
  disk({std::begin(kNames), std::end(kNames)});
  std::string before = tool_ok("node1", {"stamp", "c1t1d0"});
  std::string checked = tool_ok("node1", {"check", "blue", "c1t1d0", "node2"});
  std::string stamp = tool_ok("node1", {"stamp", "c1t1d0"});
  EXPECT_NE(stamp, before);
  while (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  EXPECT_EQ(checked, "same on node2, stamp " + stamp + "\n");
  // node2's daemon reads the stamp under its own name of the disk; node2
  // itself reads the same.
  EXPECT_THAT(tool_ok("node1", {"devinfo", "blue", "c1t1d0", "node2"}), HasSubstr(" stamp " + stamp + "\n"));
  EXPECT_EQ(tool_ok("node2", {"stamp", "c4t2d0"}), stamp + "\n");
  // A second check within the same second still writes a new stamp.
  tool_ok("node1", {"check", "blue", "c1t1d0", "node3"});
  EXPECT_NE(tool_ok("node3", {"stamp", "c7t0d0"}), stamp + "\n");
}

TEST_F(ClusterDrives, ADriveAHostDoesNotSeeIsRefusedBeforeAnyHostChanges) {
  // node3 has no name for the disk at all; node2 names another disk as
  // node1 names this one.
  disk({{"node1", "c1t1d0"}, {"node2", "c4t2d0"}});
  disk({{"node2", "c1t1d0"}, {"node3", "c1t1d0"}});
  std::string label_before = tool_ok("node1", {"label", "c1t1d0"});
  auto refused = tool("node1", {"add", "blue", "c1t1d0"});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("drive c1t1d0 is not common with host node3"));
  for (const char* host : {"node1", "node2", "node3"})
    EXPECT_THAT(dgdctl("node1", {"show", host}).out, HasSubstr("drives: 0")) << host;
  // Nothing was partitioned.
  EXPECT_EQ(tool_ok("node1", {"label", "c1t1d0"}), label_before);
  // node2 sees the disk under its own name, not under node1's.
  EXPECT_EQ(tool("node1", {"check", "blue", "c1t1d0", "node2"}).status, 0);
  // node3 has no name to give it.
  auto unnamed = tool("node1", {"sidenames", "blue", "c1t1d0"});
  EXPECT_NE(unnamed.status, 0);
  EXPECT_THAT(unnamed.err, HasSubstr("/dev/dsk/c1t1d0s7 is not common with host node3"));
}

TEST_F(ClusterDrives, DrivesAddedFromOneHostAreNamedAndUpdatedOnEveryHost) {
  disk({std::begin(kNames), std::end(kNames)});
  ASSERT_EQ(tool("node1", {"add", "blue", "c1t1d0"}).status, 0);
  // Partitioned for the set, as every host reads it.
  EXPECT_THAT(tool_ok("node3", {"label", "c7t0d0"}), HasSubstr("slice 7 start 0 size 4560 tag 0 flag 1\n"));
  for (const char* host : {"node1", "node2", "node3"})
    EXPECT_THAT(dgdctl("node1", {"show", host}).out, HasSubstr("drives: 1")) << host;
  // Every host reads the drive under its own name, with every host's names.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kNames[i].node);
    std::string out = tool_ok(kNames[i].node, {"names", "blue"});
    EXPECT_THAT(out, HasSubstr(std::string("drive ") + kNames[i].name + "\n"));
    for (int side = 0; side < 3; ++side) EXPECT_THAT(out, HasSubstr(side_line(side, kNames[side].name)));
  }
  // node2 updates the drive record on every host, naming the drive as it does.
  std::string counts = tool_ok("node2", {"dbinfo", "blue", "c4t2d0", "2"});
  for (const char* host : {"node1", "node2", "node3"}) EXPECT_THAT(counts, HasSubstr(std::string(host) + " dbcnt 2"));
  // Adding it again is refused on the first host.
  auto again = tool("node3", {"add", "blue", "c7t0d0"});
  EXPECT_NE(again.status, 0);
}

}  // namespace

namespace {

// The replicas of a shared set go on slice 7 of its drives, and every host's
// drive record learns how many each drive carries.
TEST_F(ClusterDrives, ASharedSetsReplicasGoOnSliceSevenAndIntoEveryHostsRecords) {
  disk({std::begin(kNames), std::end(kNames)});
  ASSERT_EQ(tool("node1", {"add", "blue", "c1t1d0"}).status, 0);
  auto off7 = tool("node1", {"attach", "blue", "/dev/dsk/c1t1d0s0", "1"});
  EXPECT_NE(off7.status, 0);
  EXPECT_THAT(off7.err, HasSubstr("only slice 7 is usable for a diskset database replica"));

  auto attached = tool("node1", {"attach", "blue", "/dev/dsk/c1t1d0s7", "2"});
  ASSERT_EQ(attached.status, 0) << attached.err;
  EXPECT_EQ(attached.out, "replicas 2\n");
  std::string records = tool_ok("node1", {"records", "blue"});
  for (const char* host : {"node1", "node2", "node3"})
    EXPECT_THAT(records, HasSubstr(std::string(host) + " dbcnt 2 dbsize 1034\n"));

  // The last replicas stay unless the set may lose them; then only this
  // host's record changes.
  auto last = tool("node1", {"detach", "blue", "/dev/dsk/c1t1d0s7"});
  EXPECT_NE(last.status, 0);
  EXPECT_THAT(last.err, HasSubstr("cannot delete the last database replica in the diskset"));
  EXPECT_THAT(tool_ok("node1", {"records", "blue"}), HasSubstr("node1 dbcnt 2 "));
  auto forced = tool("node1", {"detach", "blue", "/dev/dsk/c1t1d0s7", "4"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  records = tool_ok("node1", {"records", "blue"});
  EXPECT_THAT(records, HasSubstr("node1 dbcnt 0 dbsize 0\n"));
  EXPECT_THAT(records, HasSubstr("node2 dbcnt 2 dbsize 1034\n"));
  EXPECT_THAT(records, HasSubstr("node3 dbcnt 2 dbsize 1034\n"));
}

}  // namespace

namespace {

// A drive of the set that this host holds reserved is released for the
// other host's look and reserved again.
TEST_F(ClusterDrives, ADriveOfTheSetIsCheckedWhileThisHostHoldsIt) {
  std::string id = disk({std::begin(kNames), std::end(kNames)});
  ASSERT_EQ(tool("node1", {"add", "blue", "c1t1d0"}).status, 0);
  tool_ok("node1", {"take", "blue", "c1t1d0"});
  ASSERT_THAT(ok("node1", {DISKSIM_BIN, "show"}), HasSubstr("reserved by node1"));
  EXPECT_NE(tool("node2", {"stamp", "c4t2d0"}).status, 0);
  std::string checked = tool_ok("node1", {"check", "blue", "c1t1d0", "node2"});
  EXPECT_THAT(checked, HasSubstr("same on node2"));
  EXPECT_THAT(ok("node1", {DISKSIM_BIN, "show"}), HasSubstr("reserved by node1"));
  EXPECT_NE(tool("node2", {"stamp", "c4t2d0"}).status, 0);
}

}  // namespace

namespace {

TEST_F(ClusterDrives, ADriveTheOtherHostHasMountedIsRefusedWithItsReason) {
  disk({std::begin(kNames), std::end(kNames)});
  ok("node2", {"sh", "-c", "printf '/dev/dsk/c4t2d0s0\\t/export\\tufs\\trw\\t1\\n' > /etc/mnttab"});
  auto used = tool("node1", {"check", "blue", "c1t1d0", "node2"});
  EXPECT_NE(used.status, 0);
  EXPECT_THAT(used.err, HasSubstr("/export"));
  // node3 does not use it.
  EXPECT_EQ(tool("node1", {"check", "blue", "c1t1d0", "node3"}).status, 0);
}

}  // namespace
