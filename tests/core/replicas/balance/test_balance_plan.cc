// The placement of a set's replicas: the level chosen and what each drive
// is planned to carry, against tables worked out by hand, for one and
// several controllers, drives that leave, drives that cannot be used or
// hold little, and the 50-replica limit.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "balance_tables.h"

namespace {

using namespace mdbalance;
using namespace balancetest;

struct Placement {
  int level = 0;
  int total = -1;
  std::map<std::string, int> planned;  // by drive, leaving drives left out
};

Placement place(const std::vector<Entry>& es) {
  Placement p;
  const Entry* bad = nullptr;
  EXPECT_TRUE(choose_level(es, &p.level, &bad));
  Groups groups;
  EXPECT_TRUE(build_groups(es, false, groups, &bad));
  p.total = plan_level(groups, p.level);
  for (const Group& g : groups)
    for (const Drive& d : g.drives)
      if (!d.leaving()) p.planned[d.entry->name] = d.planned;
  return p;
}

std::map<std::string, int> each(const std::vector<D>& ds, int count) {
  std::map<std::string, int> out;
  for (const D& d : ds) out[name_of(d)] = count;
  return out;
}

std::map<std::string, int> merged(std::map<std::string, int> a, const std::map<std::string, int>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(BalancePlan, OneOrTwoControllersGetTwoPerDrive) {
  struct Case {
    const char* what;
    std::vector<D> set, added;
    int level, total;
    std::map<std::string, int> planned;
  } cases[] = {
      {"one controller, four new drives", {}, drives(1, 4), 2, 8, each(drives(1, 4), 2)},
      {"two controllers, two new drives each", {}, drives(1, 2) + drives(2, 2), 2, 8,
       each(drives(1, 2) + drives(2, 2), 2)},
      // The set's drives keep their two, the new one gets two as well.
      {"a drive joins a controller", drives(1, 2, 2), std::vector<D>{D{1, 5}}, 2, 6,
       merged(each(drives(1, 2), 2), {{"c1t5d0", 2}})},
      // Three each stay three: with fewer than three controllers nothing
      // is planned away.
      {"drives above the level", drives(1, 2, 3), {}, 2, 6, each(drives(1, 2), 3)},
  };
  for (const Case& c : cases) {
    Placement p = place(entries(c.set, c.added));
    EXPECT_EQ(p.level, c.level) << c.what;
    EXPECT_EQ(p.total, c.total) << c.what;
    EXPECT_EQ(p.planned, c.planned) << c.what;
  }
}

TEST(BalancePlan, ThreeOrMoreControllersGetTheLevelPerController) {
  // 5, 5 and 6 drives: levels from 5 down are tried and 5 fits; each
  // controller's first five drives get one.
  std::vector<D> all = drives(1, 5) + drives(2, 5) + drives(3, 6);
  Placement p = place(entries({}, all));
  EXPECT_EQ(p.level, 5);
  EXPECT_EQ(p.total, 15);
  EXPECT_EQ(p.planned, merged(each(drives(1, 5) + drives(2, 5) + drives(3, 5), 1), {{"c3t5d0", 0}}));

  // A controller above the level gives up replicas from its fullest drive
  // first.
  std::vector<D> set = {D{1, 0, 2}, D{1, 1, 1}, D{2, 0, 1}, D{3, 0, 1}};
  p = place(entries(set));
  EXPECT_EQ(p.level, 2);
  EXPECT_EQ(p.total, 6);
  EXPECT_EQ(p.planned, (std::map<std::string, int>{{"c1t0d0", 1}, {"c1t1d0", 1}, {"c2t0d0", 2}, {"c3t0d0", 2}}));
}

TEST(BalancePlan, TheLevelKeepsTheSetAtFiftyReplicasAtMost) {
  struct Case {
    const char* what;
    std::vector<D> added;
    int level, total;
  } cases[] = {
      // max(2, min(1, 12)) = 2 would give 60.
      {"30 controllers of one drive", [] {
         std::vector<D> v;
         for (int c = 1; c <= 30; ++c) v.push_back(D{c, 0});
         return v;
       }(),
       1, 30},
      {"one controller of 26 drives", drives(1, 26), 1, 26},
      {"one controller of 25 drives", drives(1, 25), 2, 50},
      {"two controllers of 13 drives", drives(1, 13) + drives(2, 13), 1, 26},
      // The search starts at 12 per controller.
      {"three controllers of 20 drives", drives(1, 20) + drives(2, 20) + drives(3, 20), 12, 36},
      // 17 x 3 = 51 is too many.
      {"17 controllers of 3 drives", [] {
         std::vector<D> v;
         for (int c = 1; c <= 17; ++c) v = v + drives(c, 3);
         return v;
       }(),
       2, 34},
      // Controllers alike with 30 drives or more skip the per-controller
      // search: 2 per controller.
      {"three controllers of 30 drives", drives(1, 30) + drives(2, 30) + drives(3, 30), 2, 6},
  };
  for (const Case& c : cases) {
    Placement p = place(entries({}, c.added));
    EXPECT_EQ(p.level, c.level) << c.what;
    EXPECT_EQ(p.total, c.total) << c.what;
  }
}

TEST(BalancePlan, LeavingDrivesCountForNothingAndTheOthersMakeUpForThem) {
  // c1t2d0 holds 3 and leaves: the two that stay rise from 1 to 2.
  std::vector<D> set = {D{1, 0, 1}, D{1, 1, 1}, D{1, 2, 3}};
  Placement p = place(entries(set, {}, {set[2]}));
  EXPECT_EQ(p.level, 2);
  EXPECT_EQ(p.total, 4);
  EXPECT_EQ(p.planned, (std::map<std::string, int>{{"c1t0d0", 2}, {"c1t1d0", 2}}));

  // A controller whose only drive leaves drops out: two controllers remain.
  set = drives(1, 1, 1) + drives(2, 1, 1) + drives(3, 1, 1);
  p = place(entries(set, {}, {set[2]}));
  EXPECT_EQ(p.level, 2);
  EXPECT_EQ(p.total, 4);
  EXPECT_EQ(p.planned, (std::map<std::string, int>{{"c1t0d0", 2}, {"c2t0d0", 2}}));

  // Every drive leaving: nothing is planned, the lowest level stands.
  set = drives(1, 2, 2);
  p = place(entries(set, {}, set));
  EXPECT_EQ(p.level, 1);
  EXPECT_EQ(p.total, 0);
  EXPECT_TRUE(p.planned.empty());
}

TEST(BalancePlan, UnusableAndSmallDrivesGetNoMore) {
  // An unusable drive of the set still counts as a drive of its controller
  // but takes nothing: neither 2 nor 1 per drive can be planned, and the
  // lowest level stands.
  std::vector<D> set = {D{1, 0}, D{1, 1, 0, kRoomy, true}, D{1, 2}};
  Placement p = place(entries(set));
  EXPECT_EQ(p.level, 1);
  EXPECT_EQ(p.planned, (std::map<std::string, int>{{"c1t0d0", 1}, {"c1t1d0", 0}, {"c1t2d0", 1}}));

  // Slice 7 of 2080 blocks leaves 2064 for replicas: one of 1034, not two.
  std::vector<D> added = {D{1, 0, 0, 2080 - 16}, D{1, 1}, D{1, 2}};
  p = place(entries({}, added));
  EXPECT_EQ(p.level, 1) << "2 per drive needs a second replica on the small drive";
  EXPECT_EQ(p.total, 3);
  EXPECT_EQ(p.planned, each(added, 1));

  // On three controllers the others take its share.
  added = {D{1, 0, 0, 2080 - 16}, D{2, 0}, D{2, 1}, D{3, 0}, D{3, 1}};
  p = place(entries({}, added));
  EXPECT_EQ(p.level, 1);
  EXPECT_EQ(p.total, 3);
}

TEST(BalancePlan, ANewDriveThatCannotBeUsedStopsTheGrouping) {
  std::vector<Entry> es = entries(drives(1, 2, 2), {D{2, 0, 0, kRoomy, true}});
  Groups groups;
  const Entry* bad = nullptr;
  EXPECT_FALSE(build_groups(es, false, groups, &bad));
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->name, "c2t0d0");
  int level = 0;
  bad = nullptr;
  EXPECT_FALSE(choose_level(es, &level, &bad));
  EXPECT_NE(bad, nullptr);
  // A leaving drive that cannot be used is only marked.
  es = entries({D{1, 0, 2, kRoomy, true}, D{1, 1, 2}}, {}, {D{1, 0, 2, kRoomy, true}});
  ASSERT_TRUE(build_groups(es, false, groups, &bad));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].ndrives, 1);
  EXPECT_EQ(groups[0].dbcnt, 2);
  EXPECT_TRUE(groups[0].drives[0].leaving());
  EXPECT_TRUE(groups[0].drives[0].unusable());
}

TEST(BalancePlan, TwoControllersThatSplitUnevenlyByBusPlanOnTheSmallestPart) {
  // Controller 1 has two drives on each of two buses, controller 2 two on
  // one: strictly three groups, two of them on controller 1, not half of
  // three; so each controller plans for at most two drives.
  std::vector<D> added = {D{1, 0}, D{1, 1}, D{1, 2, 0, kRoomy, false, 1}, D{1, 3, 0, kRoomy, false, 1}, D{2, 0}, D{2, 1}};
  std::vector<Entry> es = entries({}, added);
  Groups strict;
  const Entry* bad = nullptr;
  ASSERT_TRUE(build_groups(es, true, strict, &bad));
  EXPECT_EQ(groups_with_drives(strict, nullptr), 3);
  int level = 0;
  ASSERT_TRUE(choose_level(es, &level, &bad));
  EXPECT_EQ(level, 2);
  // Four strict groups, two per controller, split evenly and are planned
  // as they are: 2 per group, as on three or more controllers.
  added.push_back(D{2, 2, 0, kRoomy, false, 1});
  es = entries({}, added);
  ASSERT_TRUE(choose_level(es, &level, &bad));
  EXPECT_EQ(level, 2);
  ASSERT_TRUE(build_groups(es, true, strict, &bad));
  EXPECT_EQ(groups_with_drives(strict, nullptr), 4);
  EXPECT_EQ(plan_level(strict, 2), 8);
}

}  // namespace
