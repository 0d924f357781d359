// globalize killed (SIGKILL) as each of its steps begins, then run again:
// the set must end exactly as one uninterrupted run leaves it, with its
// records, names, units (and their data), drive records, replicas,
// mediators and service all there. Each case builds the same set twice, on
// two fresh one-node clusters: once converted in one go (the reference),
// once killed at its point and converted again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "booted_cluster.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kGlobalize[] = "/usr/sbin/globalize";
const char kD10[] = "/global/.devices/node@1/dev/md/shared/1/rdsk/d10";

// Where the killed run dies: as the n-th progress line holding text comes.
struct KillPoint {
  const char* name;
  const char* text;
  int nth;
};

// Built by appending: g++ 12 at -O3 reports overlaps in the chained form.
std::string drive(int d) {
  std::string name = "c2t";
  name += std::to_string(d);
  name += "d0";
  return name;
}

class GlobalizeInterrupted : public mdtest::BootedCluster {
 protected:
  // A fresh node with set blue as a host outside a cluster makes it: a
  // stripe of two rows with data in both and a hot-spare pool, on ctd
  // names; a mediator host by name and one by address.
  void make_set() {
    if (cluster_) TearDown();
    boot({"15-disks", "16-mddb", "20-plugin", "30-cluster-member", "40-nodeproxyd", "50-dgd", "55-dgadm",
          "56-mediatord", "57-globalize", "60-svcclean"},
         1);
    ids_.clear();
    for (int d = 0; d < 3; ++d) {
      std::string id = ok({DISKSIM_BIN, "create", "--size", "64M"});
      while (!id.empty() && id.back() == '\n') id.pop_back();
      ok({DISKSIM_BIN, "attach", id, "node1", drive(d)});
      ids_.push_back(id);
    }
    ok({DISKSIM_BIN, "devices"});
    ok({"/usr/sbin/dgadm", "-s", "blue", "-a", "-h", "node1"});
    ok({"/usr/sbin/dgadm", "-s", "blue", "-a", drive(0), drive(1), drive(2)});
    ok({"/usr/sbin/dgadm", "-s", "blue", "-C", "take"});
    ok({"/usr/sbin/dgadm", "-s", "blue", "-am", "node1"});
    ok({"/usr/sbin/dgadm", "-s", "blue", "-am", "127.0.0.1"});
    ok({UNITCFG_BIN, "-s", "blue", "init", "blue/hsp001", drive(2) + "s0"});
    ok({UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "2", "1", drive(0) + "s0", "1", drive(1) + "s0", "-h",
        "blue/hsp001"});
    ok({PROBE_MDUNIT, "write", kD10, "4096", "first row"});
    ok({PROBE_MDUNIT, "write", kD10, "100000000", "second row"});
  }

  std::string ok(const std::vector<std::string>& argv) { return BootedCluster::ok("node1", argv, 240000); }

  // Everything the conversion leaves behind, in a form two clusters can
  // compare: the set's units, data, record, host slots, replicas, service
  // and half-done services; the same once the set is released and read in
  // again from its drives; and what one more run still finds to do.
  std::string end_state() {
    std::string s;
    auto add = [&s](const char* label, const std::string& text) {
      s += label;
      s += text;
    };
    add("units:\n", ok({UNITCFG_BIN, "-s", "blue", "print", "-p"}));
    add("data: ", ok({PROBE_MDUNIT, "read", kD10, "4096", "9"}));
    add("data: ", ok({PROBE_MDUNIT, "read", kD10, "100000000", "10"}));
    add("set:\n", ok({"/usr/sbin/dgadm", "-s", "blue"}));
    add("slots:\n", ok({PROBE_SETSLOTS, "1"}));
    add("replicas:\n", replicas());
    add("services:\n", ok({KXADM_BIN, "show", "services", "plx"}));
    add("half done:\n", ok({"/usr/sbin/svcclean", "-c"}));
    ok({"/usr/sbin/dgadm", "-s", "blue", "-C", "release"});
    ok({"/usr/sbin/dgadm", "-s", "blue", "-C", "take"});
    add("taken again:\n", ok({UNITCFG_BIN, "-s", "blue", "print", "-p"}));
    add("", replicas());
    add("data: ", ok({PROBE_MDUNIT, "read", kD10, "100000000", "10"}));
    auto again = exec("node1", {kGlobalize, "-v", "-s", "blue"}, 240000);
    add("one more run, status ", std::to_string(again.status));
    add(":\n", again.out);
    // Generations, times and name keys differ between runs that did the
    // same; the disks' identities are the same in both clusters.
    return without_numbers_after(s, {"Generation = ", "incarnation=", "dr_key ", "(key "});
  }

  // The set's replicas, one a line, sorted: their order is only the order
  // they were added in. Every replica holds a whole copy of the database
  // and a take loads the newest copy wherever it is listed.
  std::string replicas() {
    std::istringstream in(ok({PROBE_SETREPLICAS, "blue"}));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) {
      out += line;
      out += '\n';
    }
    return out;
  }

  // text with the digits that follow each of the labels cut out (copied
  // over, not replaced in place: g++ 12 at -O3 misreports an overlap).
  static std::string without_numbers_after(const std::string& text, const std::vector<std::string>& labels) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
      out += text[at++];
      for (const std::string& label : labels)
        if (out.size() >= label.size() && out.compare(out.size() - label.size(), label.size(), label) == 0) {
          out += '#';
          while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        }
    }
    return out;
  }

  std::vector<std::string> ids_;
};

class GlobalizeKilled : public GlobalizeInterrupted, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(GlobalizeKilled, RunAgainTheSetEndsAsOneRunLeavesIt) {
  const KillPoint& at = GetParam();
  make_set();
  auto whole = exec("node1", {kGlobalize, "-v", "-s", "blue"}, 240000);
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  ASSERT_THAT(ok({UNITCFG_BIN, "-s", "blue", "print", "-p"}), Not(HasSubstr("c2t")));
  const std::vector<std::string> reference_ids = ids_;
  const std::string reference = end_state();

  make_set();
  ASSERT_EQ(ids_, reference_ids);
  auto killed = exec("node1", {PROBE_KILLAT, at.text, std::to_string(at.nth), kGlobalize, "-v", "-s", "blue"}, 240000);
  ASSERT_EQ(killed.status, 0) << killed.out << killed.err;
  auto rerun = exec("node1", {kGlobalize, "-v", "-s", "blue"}, 240000);
  ASSERT_EQ(rerun.status, 0) << killed.out << rerun.out << rerun.err;
  EXPECT_EQ(end_state(), reference) << "killed:\n" << killed.out << killed.err << "run again:\n" << rerun.out;
}

// The step lines of a one-node run, each in turn; a kill lands as the step
// it announces begins, so everything before it is done.
const KillPoint kKillPoints[] = {
    {"Take", "dgadm -s blue -C take", 1},
    {"CreateService", "... Creating DCS service", 1},
    {"Units", "... Stripe", 1},
    {"FirstComponent", "swapcomp -c", 1},
    {"SecondComponent", "swapcomp -c", 2},
    {"Pools", "... Hostspare", 1},
    {"HotSpare", "swapcomp -c", 3},
    {"Drives", "... DriveRec", 1},
    {"FirstDriveRekeyed", " --> ", 1},
    {"FirstReplicaMove", "Add db for", 1},
    {"ReplicaDetach", "Remove db for", 1},
    {"SecondDrive", "... DriveRec", 2},
    {"SecondDriveRekeyed", " --> ", 2},
    {"LastDrive", "... DriveRec", 3},
    {"LastDriveRekeyed", " --> ", 3},
    {"LastReplicaMove", "Add db for", 3},
    {"Mediators", "Updating med", 1},
    {"MediatorDeleted", "-dm node1", 1},
    {"MediatorAdded", "-am node1", 1},
};

void PrintTo(const KillPoint& at, std::ostream* os) { *os << at.name; }

std::string kill_point_name(const ::testing::TestParamInfo<KillPoint>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(AtEachStep, GlobalizeKilled, ::testing::ValuesIn(kKillPoints), kill_point_name);

// A run killed between the two steps of the service's creation leaves it
// half-created; the next run of the node that began it ends the creation.
// Another node's creation in progress is not this node's to end.
TEST_F(GlobalizeInterrupted, AServiceThisNodeLeftHalfCreatedIsEnded) {
  struct Case {
    const char* creator;
    const char* heading;
    const char* state;
  } cases[] = {
      {"1", "service plx blue offline\n", "property state=commit\n"},
      {"2", "service plx blue online primary node1\n", "property state=create\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("created by node ") + c.creator);
    make_set();
    const std::string now = std::to_string(time(nullptr));
    ok({KXADM_BIN, "service", "add", "plx", "blue", "node1", "--prop", "index=1", "--prop",
        std::string("node=") + c.creator, "--prop", "incarnation=" + now, "--prop", "state=create"});
    auto r = exec("node1", {kGlobalize, "-v", "-s", "blue"}, 240000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("... Adding host to DCS service\n"));
    EXPECT_THAT(ok({UNITCFG_BIN, "-s", "blue", "print", "-p"}), Not(HasSubstr("c2t")));
    const std::string services = ok({KXADM_BIN, "show", "services", "plx"});
    EXPECT_THAT(services, HasSubstr(c.heading));
    EXPECT_THAT(services, HasSubstr(c.state));
    EXPECT_EQ(ok({"/usr/sbin/svcclean", "-c"}), "");  // nothing of this node half done
  }
}

}  // namespace
