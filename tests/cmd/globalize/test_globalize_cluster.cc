// globalize on a simulated cluster under the framework: set blue made with
// the ctd names of its drives (a stripe with a hot-spare pool), converted
// to did names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booted_cluster.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kGlobalize[] = "/usr/sbin/globalize";

class GlobalizeOneNode : public mdtest::BootedCluster {
 protected:
  void SetUp() override { make({}); }
  // Boots the node and builds blue with ctd names throughout, which gives globalize something to
  // convert. Derived fixtures pass extra hooks here and otherwise get the same set.
  void make(const std::vector<std::string>& more_hooks) {
    std::vector<std::string> hooks = {"15-disks", "16-mddb", "20-plugin", "30-cluster-member", "40-nodeproxyd",
                                      "50-dgd", "55-dgadm", "57-globalize"};
    hooks.insert(hooks.end(), more_hooks.begin(), more_hooks.end());
    boot(hooks, 1);
    // Three shared disks, registered with the framework as they attach.
    for (int d = 0; d < 3; ++d) {
      // The id comes back with a line end, which is stripped because the id later becomes part of
      // device names and expected output.
      std::string id = ok("node1", {DISKSIM_BIN, "create", "--size", "64M"});
      while (!id.empty() && id.back() == '\n') id.pop_back();
      ok("node1", {DISKSIM_BIN, "attach", id, "node1", drive(d)});
      ids_.push_back(id);
    }
    ok("node1", {DISKSIM_BIN, "devices"});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-a", "-h", "node1"});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-a", drive(0), drive(1), drive(2)});
    ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-C", "take"});
    // The pool is made before d10, whose -h option names it. The arguments of d10 describe two
    // rows of one component each, so drives 0 and 1 hold different parts of the unit and drive 2
    // serves only as a spare.
    ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/hsp001", drive(2) + "s0"});
    ok("node1", {UNITCFG_BIN, "-s", "blue", "init", "blue/d10", "2", "1", drive(0) + "s0", "1", drive(1) + "s0",
                 "-h", "blue/hsp001"});
  }
  static std::string drive(int d) { return "c2t" + std::to_string(d) + "d0"; }
  // Needs ids_ filled by make(). With id "7" for disk 0, did(0) is "/dev/did/rdsk/d7"; adding "s0"
  // names the slice.
  std::string did(int d) { return "/dev/did/rdsk/d" + ids_[d]; }
  // Hides the base method so that calls in these tests pass 120000 as its third argument. The
  // qualified name is needed, as a plain ok() would call itself.
  std::string ok(const std::string& node, const std::vector<std::string>& argv) {
    return BootedCluster::ok(node, argv, 120000);
  }
  // Returns the result unchecked, because several tests expect the run to fail and examine its
  // status and output themselves.
  mdsim::ExecResult globalize(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kGlobalize};
    argv.insert(argv.end(), args.begin(), args.end());
    return exec("node1", argv, 240000);
  }
  std::vector<std::string> ids_;
};

// The unit is given without its set, "d10" and not "blue/d10", because -s already names the set.
// The indent and the blank line after it are part of the expected text.
std::string swapcomp_line(const std::string& unit, const std::string& old, const std::string& path) {
  return "        /usr/sbin/swapcomp -c -s blue " + unit + " " + old + " " + path + "\n\n";
}

TEST_F(GlobalizeOneNode, ASetMadeWithCtdNamesEndsWithDidNames) {
  const std::string d10 = "/global/.devices/node@1/dev/md/shared/1/rdsk/d10";
  // Bytes in both rows of the stripe: the renamed components keep them.
  ok("node1", {PROBE_MDUNIT, "write", d10, "4096", "first row"});
  // Each disk has 64M, that is 67108864 bytes, so the first row cannot reach offset 100000000. Two
  // rows end at 134217728 at most, which leaves this offset in the second row, on drive 1.
  ok("node1", {PROBE_MDUNIT, "write", d10, "100000000", "second row"});
  auto r = globalize({"-v", "-s", "blue"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The steps in their order, with the sibling command lines as run.
  const std::string steps[] = {
      "    /usr/sbin/dgadm -s blue -C take\n",
      "... Creating DCS service\n",
      "... Stripe\n      blue/d10\n",
      swapcomp_line("d10", drive(0) + "s0", did(0) + "s0"),
      swapcomp_line("d10", drive(1) + "s0", did(1) + "s0"),
      "... Hostspare\n      blue/hsp001\n",
      swapcomp_line("hsp001", drive(2) + "s0", did(2) + "s0"),
      "      " + drive(0) + " --> " + did(0) + " (key ",
      "      " + drive(2) + " --> " + did(2) + " (key ",
  };
  // The search resumes behind the previous match, so a step that is printed too early counts as
  // missing. Other output may stand between the steps.
  size_t at = 0;
  for (const std::string& step : steps) {
    size_t found = r.out.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << step << "\n" << r.out;
    at = found + step.size();
  }
  EXPECT_THAT(r.out, Not(HasSubstr("Unknown type")));
  // The lengths are those of the texts written above: 9 bytes for "first row" and 10 for "second
  // row". The line end in the expected value comes from the probe.
  EXPECT_EQ(ok("node1", {PROBE_MDUNIT, "read", d10, "4096", "9"}), "first row\n");
  EXPECT_EQ(ok("node1", {PROBE_MDUNIT, "read", d10, "100000000", "10"}), "second row\n");
  // The set record keeps node ids in its host slots.
  EXPECT_EQ(ok("node1", {PROBE_SETSLOTS, "1"}), "0 1\n");
  // Every component is a did name now, and the set's drives are named so.
  const std::string short0 = "d" + ids_[0] + "s0", short1 = "d" + ids_[1] + "s0", short2 = "d" + ids_[2] + "s0";
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"}),
            "blue/hsp001 " + short2 + "\nblue/d10 2 1 " + short0 + " \\\n\t 1 " + short1 + " -h blue/hsp001\n");
  const std::string set = ok("node1", {"/usr/sbin/dgadm", "-s", "blue"});
  EXPECT_THAT(set, Not(HasSubstr("c2t")));
  // The spaces on both sides make the name match whole: with id "1", a listed "d10" would not pass
  // for "d1".
  for (int d = 0; d < 3; ++d) EXPECT_THAT(set, HasSubstr("  d" + ids_[d] + " ")) << set;
  // The set is a committed service of this node, with its number as index,
  // left offline.
  const std::string services = ok("node1", {KXADM_BIN, "show", "services", "plx"});
  EXPECT_THAT(services, HasSubstr("service plx blue offline\n  nodes node1\n"));
  EXPECT_THAT(services, HasSubstr("property index=1\n"));
  EXPECT_THAT(services, HasSubstr("property state=commit\n"));

  // Released and taken again, the set reads its units from its replicas
  // through the drives' new names.
  const std::string units = ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"});
  ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-C", "release"});
  auto taken = exec("node1", {"/usr/sbin/dgadm", "-s", "blue", "-C", "take"}, 120000);
  ASSERT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), units);
}

// Units and services are recorded after the first run and compared after the second, so the test
// covers the stored state as well as the messages. The first run goes without -v and also shows
// that the swapcomp lines are printed only on request.
TEST_F(GlobalizeOneNode, ASecondRunFindsEverythingConverted) {
  auto first = globalize({"-s", "blue"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out.find("swapcomp"), std::string::npos) << "printed without -v: " << first.out;
  const std::string units = ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"});
  const std::string services = ok("node1", {KXADM_BIN, "show", "services", "plx"});

  auto again = globalize({"-v", "-s", "blue"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("... Adding host to DCS service\n"));
  EXPECT_THAT(again.out, Not(HasSubstr("swapcomp")));
  EXPECT_THAT(again.out, Not(HasSubstr("dgadm -s blue -C take")));
  EXPECT_THAT(again.out, Not(HasSubstr(" --> ")));
  for (int d = 0; d < 3; ++d) {
    EXPECT_THAT(again.out, HasSubstr("        d" + ids_[d] + "s0 all ready converted\n"));
    EXPECT_THAT(again.out, HasSubstr("      d" + ids_[d] + " already converted\n"));
  }
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), units);
  EXPECT_EQ(ok("node1", {KXADM_BIN, "show", "services", "plx"}), services);
}

TEST_F(GlobalizeOneNode, ASetWhoseServiceHasAnotherIndexStopsTheRun) {
  // Blue has set number 1, so an index of 3 contradicts it. The service is registered before
  // globalize runs for the first time.
  ok("node1", {KXADM_BIN, "service", "add", "plx", "blue", "node1", "--prop", "index=3"});
  auto r = globalize({"-v", "-s", "blue"});
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, which shows that even with -v no conversion step was announced
  // before the run stopped. The ctd name still found in the units confirms it.
  EXPECT_EQ(r.out, "Diskset blue has different index than existing DCS service (1 vers 3)\n");
  EXPECT_THAT(ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), HasSubstr(drive(0) + "s0"));
}

// This error arrives on standard error, while the index mismatch is reported on standard output.
// The last check makes sure that no service was registered for the unknown name.
TEST_F(GlobalizeOneNode, ANamedSetThatDoesNotExistIsReported) {
  auto r = globalize({"-v", "-s", "green"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("setname \"green\""));
  EXPECT_THAT(r.err, HasSubstr("no such set"));
  EXPECT_THAT(ok("node1", {KXADM_BIN, "show", "services", "plx"}), Not(HasSubstr("green")));
}

// swapcomp refuses what the unit's replace refuses, leaving the unit as it was.
TEST_F(GlobalizeOneNode, SwapcompRefusesAComponentTheUnitDoesNotHave) {
  // One snapshot serves all three cases: the units are compared once after the loop, so a change
  // made by any of the refused calls would show.
  const std::string before = ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"});
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"d10", drive(2) + "s0", did(2) + "s0"}},   // the pool's spare, not a component of d10
      {{"d99", drive(0) + "s0", did(0) + "s0"}},   // no such unit
      {{"hsp001", drive(0) + "s0", did(0) + "s0"}},  // not a spare of the pool
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"/usr/sbin/swapcomp", "-c", "-s", "blue"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = exec("node1", argv);
    // Adds the unit and the old component to failure messages, since the expectations below are
    // the same lines for every case.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("swapcomp: "));
  }
  EXPECT_EQ(ok("node1", {UNITCFG_BIN, "-s", "blue", "print", "-p"}), before);
}

class GlobalizeMediated : public GlobalizeOneNode {
 protected:
  // Calls make() directly instead of the base SetUp, which would already have booted the node
  // without the mediator hook.
  void SetUp() override { make({"56-mediatord"}); }
};

TEST_F(GlobalizeMediated, AMediatorGivenByNameIsRegisteredAgain) {
  // The same host is registered twice, once by name and once by address, so a single run shows
  // both treatments.
  ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-am", "node1"});
  ok("node1", {"/usr/sbin/dgadm", "-s", "blue", "-am", "127.0.0.1"});
  auto r = globalize({"-v", "-s", "blue"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The address is left as it is; the name is deleted and added again.
  EXPECT_THAT(r.out, Not(HasSubstr("Updating med 127.0.0.1")));
  EXPECT_THAT(r.out, Not(HasSubstr("-dm 127.0.0.1")));
  EXPECT_THAT(r.out, HasSubstr("    Updating med node1\n      /usr/sbin/dgadm -s blue -dm node1\n"
                               "      /usr/sbin/dgadm -s blue -am node1\n"));
  const std::string set = ok("node1", {"/usr/sbin/dgadm", "-s", "blue"});
  EXPECT_THAT(set, HasSubstr("\n  node1\n"));
  EXPECT_THAT(set, HasSubstr("\n  127.0.0.1\n"));
}

// Derives from BootedCluster directly, because the set built by GlobalizeOneNode needs hooks that
// are left out here. Without 30-cluster-member the node does not join a cluster.
class GlobalizeOutside : public mdtest::BootedCluster {
 protected:
  void SetUp() override { boot({"57-globalize"}, 1); }
};

TEST_F(GlobalizeOutside, ANodeOutsideAClusterIsRefused) {
  auto r = exec("node1", {kGlobalize, "-v"});
  EXPECT_EQ(r.status, 1);
  // The refusal goes to standard output and is all that is printed there, even with -v.
  EXPECT_EQ(r.out, "No running as part of a cluster\n");
}

}  // namespace
