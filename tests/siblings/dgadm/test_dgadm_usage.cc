// dgadm's command lines: what it refuses before it touches anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace {

using ::testing::HasSubstr;

// Each case pairs an argument list with the reason it must draw. The program is run once per case,
// and since the checks are EXPECTs a wrong answer in one case does not keep the later ones from
// running.
TEST(DgadmUsage, RefusesUnsoundCommandLinesWithTheReason) {
  const std::string long_name(51, 'x');
  struct Case {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{}, "-s SET is required"},
      {{"-s"}, "-s needs a set name"},
      {{"-s", long_name}, "set name too long"},
      {{"-s", "blue", "-a"}, "-a needs hosts or drives"},
      {{"-s", "blue", "-a", "-d", "c1t1d0"}, "only one of"},
      {{"-s", "blue", "-C"}, "-C needs an operand"},
      {{"-s", "blue", "-C", "steal"}, "-C takes take, release or destroy"},
      {{"-s", "blue", "-am"}, "-am needs an operand"},
      {{"-s", "blue", "-b", "c1t1d0"}, "names are given only with -a or -d"},
      {{"-s", "blue", "-C", "release", "-f"}, "-f goes with -d or -C take"},
      {{"-s", "blue", "-a", "-S", "8", "c1t1d0"}, "-S needs a size in blocks"},
      {{"-s", "blue", "-a", "-S", "12x", "c1t1d0"}, "-S needs a size in blocks"},
      {{"-s", "blue", "-d", "-S", "2068", "c1t1d0"}, "-S goes with -a"},
      {{"-s", "blue", "-x"}, "unknown option -x"},
      {{"-s", "blue", "-a", "-h", std::string(64, 'h')}, "bad name"},
  };
  for (const Case& c : cases) {
    // The path goes first because run_program executes argv[0]; no shell splits or expands what
    // follows.
    std::vector<std::string> argv{DGADM_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = mdtest::run_program(argv);
    SCOPED_TRACE(c.why);
    // 1 is dgadm's own refusal: run_program gives -1 for a program that was killed or could not
    // run and 127 when execv fails.
    EXPECT_EQ(r.status, 1);
    // The program's name must stand directly before the reason, so the same words elsewhere do not
    // count.
    EXPECT_THAT(r.err, HasSubstr(std::string("dgadm: ") + c.why));
    EXPECT_THAT(r.err, HasSubstr("usage: dgadm -s SET"));
    EXPECT_EQ(r.out, "");
  }
}

TEST(DgadmUsage, ASetNoDaemonKnowsIsReportedByName) {
  // No set daemon runs in this node: the set cannot be found.
  auto r = mdtest::run_program({DGADM_BIN, "-s", "blue"});
  // Only the status and the set's name are checked, so the message may be reworded.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("blue"));
  EXPECT_EQ(r.out, "");
}

}  // namespace
