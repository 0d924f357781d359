// Moving replicas on counts only: which drive each replacement is asked of
// and what a failure does to the rest. Balancing on real drives is tested
// in test_balance.cc.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "balance_tables.h"

namespace {

using namespace mdbalance;
using namespace balancetest;

struct Move {
  std::string drive;
  int count;
};

struct Recorder {
  std::vector<Move> moves;
  std::map<std::string, int> failing;  // drive: errno of its re-creation
  ReplicaOps ops() {
    return ReplicaOps{[this](Drive& d, int count, bool* removed, md_error_t* ep) {
      moves.push_back({d.entry->name, count});
      *removed = true;
      auto f = failing.find(d.entry->name);
      if (f == failing.end()) return 0;
      if (f->second == 0) return mdmddberror(ep, MDE_DB_TOO_MANY, static_cast<minor_t>(-1), 1, 51, nullptr);
      return mdsyserror(ep, f->second, d.entry->name.c_str());
    }};
  }
};

std::vector<std::string> drives_moved(const Recorder& r) {
  std::vector<std::string> out;
  for (const Move& m : r.moves) {
    std::string move = m.drive;
    move += ':';
    move += std::to_string(m.count);
    out.push_back(move);
  }
  return out;
}

TEST(BalanceMoves, ADriveWithoutRoomIsPassedOverAsThePlanDid) {
  // Three controllers of four drives: c1t0d0 holds one and has no room for
  // a second, so at 5 per controller c1t1d0 takes the second of its
  // controller.
  std::vector<D> set = {D{1, 0, 1, 2080 - 16}, D{1, 1, 1}, D{1, 2, 1}, D{1, 3, 0}};
  std::vector<D> others = drives(2, 4, 1) + drives(3, 4, 1);
  std::vector<Entry> es = entries(set + others);
  Groups groups;
  const Entry* bad = nullptr;
  ASSERT_TRUE(build_groups(es, false, groups, &bad));
  ASSERT_EQ(plan_level(groups, 4), 12);
  Recorder r;
  md_error_t e = mdnullerror;
  ASSERT_EQ(move_replicas(groups, 4, r.ops(), &e), 0);
  EXPECT_EQ(drives_moved(r), (std::vector<std::string>{"c1t3d0:1"}));
  ASSERT_EQ(plan_level(groups, 5), 15);
  r.moves.clear();
  ASSERT_EQ(move_replicas(groups, 5, r.ops(), &e), 0);
  EXPECT_EQ(drives_moved(r), (std::vector<std::string>{"c1t1d0:2", "c2t0d0:2", "c3t0d0:2"}));
}

TEST(BalanceMoves, FailuresOnTheSetsDrivesAreForgivenAndOnNewDrivesEndTheMove) {
  // One controller, two drives of the set and a new one, two per drive.
  struct Case {
    const char* what;
    std::map<std::string, int> failing;
    int rc;
    std::vector<std::string> moves;
    int c1t0, c1t1, added;  // replicas after
  } cases[] = {
      {"nothing fails", {}, 0, {"c1t0d0:1", "c1t1d0:1", "c1t2d0:1", "c1t0d0:2", "c1t1d0:2", "c1t2d0:2"}, 2, 2, 2},
      // c1t0d0 loses its replica and is passed over from then on.
      {"a drive of the set fails", {{"c1t0d0", EIO}}, 0,
       {"c1t0d0:1", "c1t1d0:1", "c1t2d0:1", "c1t1d0:2", "c1t2d0:2"}, 0, 2, 2},
      {"the new drive fails", {{"c1t2d0", EIO}}, -1, {"c1t0d0:1", "c1t1d0:1", "c1t2d0:1"}, 1, 1, 0},
      // Too many replicas ends it even on a drive of the set.
      {"too many", {{"c1t1d0", 0}}, -1, {"c1t0d0:1", "c1t1d0:1"}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<Entry> es = entries(drives(1, 2), {D{1, 2}});
    Groups groups;
    const Entry* bad = nullptr;
    ASSERT_TRUE(build_groups(es, false, groups, &bad));
    Recorder r;
    r.failing = c.failing;
    md_error_t e = mdnullerror;
    EXPECT_EQ(move_replicas(groups, 2, r.ops(), &e), c.rc) << c.what;
    EXPECT_EQ(mdisok(&e) != 0, c.rc == 0) << c.what;
    mdclrerror(&e);
    EXPECT_EQ(drives_moved(r), c.moves) << c.what;
    EXPECT_EQ(groups[0].drives[0].dbcnt, c.c1t0) << c.what;
    EXPECT_EQ(groups[0].drives[1].dbcnt, c.c1t1) << c.what;
    EXPECT_EQ(groups[0].drives[2].dbcnt, c.added) << c.what;
    EXPECT_EQ(groups[0].dbcnt, c.c1t0 + c.c1t1 + c.added) << c.what;
  }
}

}  // namespace
