// swapcomp's command lines: refused with the reason before it looks at
// any set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace {

using ::testing::HasSubstr;

// Where several things are missing, the expected reason also fixes which check comes first: an
// empty command line lacks the set and the operands too, yet must be told about -c. Two operands
// and four draw the same reason, as exactly three are accepted.
TEST(SwapcompUsage, RefusesIncompleteCommandLinesWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{}, "-c is required"},
      {{"-s", "blue", "d10", "c1t0d0s0", "/dev/did/rdsk/d1s0"}, "-c is required"},
      {{"-c", "d10", "c1t0d0s0", "/dev/did/rdsk/d1s0"}, "a set must be named with -s"},
      {{"-c", "-s", "", "d10", "c1t0d0s0", "/dev/did/rdsk/d1s0"}, "a set must be named with -s"},
      {{"-c", "-s"}, "unknown option or missing set name"},
      {{"-c", "-x", "-s", "blue", "d10", "a", "b"}, "unknown option or missing set name"},
      {{"-c", "-s", "blue", "d10", "c1t0d0s0"}, "a metadevice, the old component and the new one are needed"},
      {{"-c", "-s", "blue", "d10", "c1t0d0s0", "/dev/did/rdsk/d1s0", "extra"},
       "a metadevice, the old component and the new one are needed"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, so no arguments carry over.
    std::vector<std::string> argv{SWAPCOMP_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = mdtest::run_program(argv);
    SCOPED_TRACE(c.why);
    // An exit by signal would show as -1 and a failed execv as 127, so neither passes for a
    // refusal.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(std::string("swapcomp: ") + c.why));
    EXPECT_THAT(r.err, HasSubstr("usage: swapcomp -c -s set metadevice"));
    // Standard error is captured apart, so usage text printed on standard output fails here.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
