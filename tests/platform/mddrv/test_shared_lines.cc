// A section's lines shared between copies of the sets' state: every way of
// changing one copy leaves the other as it was, and copies that were not
// changed are known equal without comparing their lines.
#include <gtest/gtest.h>

#include <functional>

#include "shared_lines.h"

namespace {

using mddrv::mddb::Lines;
using Vec = std::vector<std::string>;

TEST(SharedLines, AChangeOfOneCopyNeverReachesTheOther) {
  const Vec before = {"a", "b", "c"};
  struct Case {
    const char* what;
    std::function<void(Lines&)> change;
    Vec after;
  } cases[] = {
      {"push_back", [](Lines& l) { l.push_back("d"); }, {"a", "b", "c", "d"}},
      {"index", [](Lines& l) { l[1] = std::string("B"); }, {"a", "B", "c"}},
      {"insert", [](Lines& l) { l.insert(l.begin() + 1, "x"); }, {"a", "x", "b", "c"}},
      {"insert of a range",
       [](Lines& l) {
         Vec more = {"y", "z"};
         l.insert(l.end(), more.begin(), more.end());
       },
       {"a", "b", "c", "y", "z"}},
      {"erase", [](Lines& l) { l.erase(l.begin(), l.begin() + 2); }, {"c"}},
      {"through an iterator", [](Lines& l) { *l.begin() = std::string("A"); }, {"A", "b", "c"}},
      {"assignment", [](Lines& l) { l = Vec{"q"}; }, {"q"}},
      {"clear", [](Lines& l) { l.clear(); }, {}},
  };
  for (const Case& c : cases) {
    Lines one(before);
    Lines two = one;
    EXPECT_TRUE(one.same_as(two)) << c.what;
    c.change(two);
    EXPECT_EQ(one.lines(), before) << c.what;
    EXPECT_EQ(two.lines(), c.after) << c.what;
    EXPECT_FALSE(one.same_as(two)) << c.what;
    EXPECT_EQ(one == two, before == c.after) << c.what;
    // And the other way round: the changed copy is its own now.
    one.push_back("e");
    EXPECT_EQ(two.lines(), c.after) << c.what;
  }
}

TEST(SharedLines, EqualLinesOfSeparateCopiesCompareEqual) {
  Lines a(Vec{"x", "y"}), b(Vec{"x", "y"}), none, empty(Vec{});
  EXPECT_FALSE(a.same_as(b));
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(none.same_as(empty));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(a == none);
}

}  // namespace
