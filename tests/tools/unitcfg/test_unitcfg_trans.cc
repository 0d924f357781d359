// unitcfg's trans verbs on the driver stand-in: a log attached and
// detached, a log replaced, the driver's details printed, and the usage
// and failure exits.
#include "run_program.h"
#include "units_fixture.h"

namespace {

using Result = mdtest::ProgramResult;

Result unitcfg(std::vector<std::string> args) {
  args.insert(args.begin(), UNITCFG);
  return mdtest::run_program(args);
}

using UnitcfgTrans = unittest::Units;

TEST_F(UnitcfgTrans, LogsAreAttachedReplacedAndDetachedByName) {
  // The trans starts with its master device alone, so the log can be attached as a separate step.
  Result r = unitcfg({"init", "d10", "-t", "c1t0d0s0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d10: Trans is setup\n");
  r = unitcfg({"logattach", "d10", "c1t1d0s7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d10: logging device c1t1d0s7 is attached\n");
  r = unitcfg({"replace", "d10", "c1t1d0s7", "c1t2d0s7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d10: device c1t1d0s7 is replaced with c1t2d0s7\n");
  // The master keeps its place and only the new log is listed, so the replace left no trace of
  // c1t1d0s7.
  r = unitcfg({"print", "-p"});
  EXPECT_EQ(r.out, "d10 -t c1t0d0s0 c1t2d0s7\n");
  r = unitcfg({"print", "-d"});
  EXPECT_NE(r.out.find("    Transfer Size: 256 blocks\n    Full: 0% (0 of 7342 blocks)\n"), std::string::npos) << r.out;
  // A trans takes one log at a time. The error text is compared whole, with the node's name and
  // the empty line at its end.
  r = unitcfg({"logattach", "d10", "c1t3d0s7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unitcfg: mynode: d10: already has log\n\n");
  r = unitcfg({"logdetach", "d10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d10: logging device c1t2d0s7 is detached\n");
  // The -f option does not turn the detach of a missing log into a success.
  r = unitcfg({"logdetach", "-f", "d10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unitcfg: mynode: d10: log has already been detached\n\n");
  // The three commands lack the log, carry a wrong option and name one argument too many. Only the
  // first spells out its type, since the list's element type is deduced from it.
  for (std::vector<std::string> bad : {std::vector<std::string>{"logattach", "d10"},
                                       {"logdetach", "-x", "d10"}, {"logdetach", "d10", "d11"}}) {
    r = unitcfg(bad);
    EXPECT_EQ(r.status, 2) << bad[0];
  }
}

}  // namespace
