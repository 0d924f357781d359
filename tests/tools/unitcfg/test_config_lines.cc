// Configuration files split into entries: continuations, comments, blanks
// and the line each entry starts on.
#include <gtest/gtest.h>

#include "config_lines.h"

namespace {

using unitcfg::split_config;

// The text is seven lines long and its last line has no newline, so the test also covers an entry
// that ends with the text.
TEST(ConfigLines, ContinuedLinesJoinAndCommentsAndBlanksVanish) {
  auto out = split_config(
      "# units of the demo\n"
      "\n"
      "hsp001 c1t3d0s0   # the spare\n"
      "d10 2 1 c1t0d0s0 \\\n"
      "\t 1 c1t1d0s0\n"
      "  d11 1 1\tc1t2d0s0\r\n"
      "d12 1 1 c2t0d0s0\\");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].lineno, 3);
  EXPECT_EQ(out[0].words, (std::vector<std::string>{"hsp001", "c1t3d0s0"}));
  EXPECT_EQ(out[1].lineno, 4);
  EXPECT_EQ(out[1].words, (std::vector<std::string>{"d10", "2", "1", "c1t0d0s0", "1", "c1t1d0s0"}));
  EXPECT_EQ(out[2].lineno, 6);
  EXPECT_EQ(out[2].words.size(), 4u);
  // A backslash that ends the text has nothing to join: it is dropped and the entry is kept.
  EXPECT_EQ(out[3].lineno, 7);
  EXPECT_EQ(out[3].words.back(), "c2t0d0s0");
}

TEST(ConfigLines, ABackslashInsideAWordStaysAndEmptyTextHasNoEntries) {
  EXPECT_TRUE(split_config("").empty());
  EXPECT_TRUE(split_config("\n\n# x \\\n").empty());
  // The literal holds one backslash between two letters. Only a backslash at the end of a line
  // continues it.
  auto out = split_config("a\\b c\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].words, (std::vector<std::string>{"a\\b", "c"}));
}

}  // namespace
