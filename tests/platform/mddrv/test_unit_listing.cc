// The driver's listing of a set's units in one request: the same units as
// the walk one unit at a time, in order, in chunks of any room, from any
// number on; pools for the hot-spare module; and the bounds on the
// caller's buffer.
#include "namespace.h"
#include "unit_fixture.h"

namespace {

using namespace unittest;

struct Listed {
  std::vector<minor_t> units;
  std::string answer = "ok";
  int requests = 0;
};

// The module's units from `from` on, asked in chunks of room entries.
Listed list_units(set_t setno, const char* module, uint32_t room, minor_t from = 0) {
  Listed out;
  std::vector<minor_t> buf(room + 1, 0xdeadbeef);
  auto b = block<md_i_list_units_t>(module, setno);
  b.mnum = from;
  for (;;) {
    b.count = room;
    b.mdp = reinterpret_cast<uintptr_t>(buf.data());
    ++out.requests;
    out.answer = send(MD_IOC_LIST_UNITS, b, b.mde);
    if (out.answer != "ok") return out;
    EXPECT_LE(b.count, room);
    // Nothing is written past the room given.
    EXPECT_EQ(buf[room], 0xdeadbeef);
    out.units.insert(out.units.end(), buf.begin(), buf.begin() + b.count);
    if (b.more == 0 || out.requests > 100) return out;
  }
}

class UnitListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stripes and mirrors interleaved in set 1, one stripe in the local
    // set, and one in set 2, which no listing of set 1 may show.
    for (uint32_t u : {0u, 1u, 5u, 6u, 7u, 40u, 8191u})
      ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(1, u), MD_STRIPE), 0);
    for (uint32_t u : {2u, 3u, 39u}) ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(1, u), MD_MIRROR), 0);
    ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(0, 4), MD_STRIPE), 0);
    ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(2, 0), MD_STRIPE), 0);
  }
};

TEST_F(UnitListing, AnswersWhatTheWalkAnswersInChunksOfAnyRoom) {
  const std::vector<minor_t> stripes = list(1, MD_STRIPE);
  ASSERT_EQ(stripes.size(), 7u);
  EXPECT_EQ(stripes.back(), MD_MKMIN(1, 8191));
  struct Case {
    uint32_t room;
    int requests;  // a chunk the last unit fills exactly needs no other
  } cases[] = {{1, 7}, {2, 4}, {3, 3}, {6, 2}, {7, 1}, {8, 1}, {1024, 1}};
  for (const Case& c : cases) {
    Listed l = list_units(1, MD_STRIPE, c.room);
    EXPECT_EQ(l.answer, "ok") << c.room;
    EXPECT_EQ(l.units, stripes) << c.room;
    EXPECT_EQ(l.requests, c.requests) << c.room;
  }
  EXPECT_EQ(list_units(1, MD_MIRROR, 2).units, list(1, MD_MIRROR));
  EXPECT_EQ(list_units(1, MD_MIRROR, 2).units,
            (std::vector<minor_t>{MD_MKMIN(1, 2), MD_MKMIN(1, 3), MD_MKMIN(1, 39)}));
  EXPECT_TRUE(list_units(1, MD_RAID, 4).units.empty());
  EXPECT_EQ(list_units(0, MD_STRIPE, 4).units, std::vector<minor_t>{MD_MKMIN(0, 4)});
}

TEST_F(UnitListing, StartsAtTheNumberGiven) {
  struct Case {
    const char* what;
    minor_t from;
    std::vector<minor_t> units;
  } cases[] = {
      {"a number of the set", MD_MKMIN(1, 6), {MD_MKMIN(1, 6), MD_MKMIN(1, 7), MD_MKMIN(1, 40), MD_MKMIN(1, 8191)}},
      {"between units", MD_MKMIN(1, 8), {MD_MKMIN(1, 40), MD_MKMIN(1, 8191)}},
      {"the last number", MD_MKMIN(1, 8191), {MD_MKMIN(1, 8191)}},
      {"a number of an earlier set", MD_MKMIN(0, 100), list(1, MD_STRIPE)},
      {"a number of a later set", MD_MKMIN(2, 0), {}},
  };
  for (const Case& c : cases) {
    Listed l = list_units(1, MD_STRIPE, 2, c.from);
    EXPECT_EQ(l.answer, "ok") << c.what;
    EXPECT_EQ(l.units, c.units) << c.what;
  }
}

TEST_F(UnitListing, RefusesARoomBeyondTheBoundOrWithoutABuffer) {
  struct Case {
    const char* what;
    uint32_t count;
    bool buffer;
    std::string answer;
  } cases[] = {
      {"beyond the bound", MD_LIST_UNITS_MAX + 1, true, "errno " + std::to_string(EINVAL)},
      {"the largest count", ~0U, true, "errno " + std::to_string(EINVAL)},
      {"a count without a buffer", 1, false, "errno " + std::to_string(EINVAL)},
      {"no room and no buffer", 0, false, "ok"},
  };
  minor_t one = 0;
  for (const Case& c : cases) {
    auto b = block<md_i_list_units_t>(MD_STRIPE, 1);
    b.count = c.count;
    b.mdp = c.buffer ? reinterpret_cast<uintptr_t>(&one) : 0;
    EXPECT_EQ(send(MD_IOC_LIST_UNITS, b, b.mde), c.answer) << c.what;
    if (c.answer == "ok") {
      // No room: nothing filled, and the first unit is where to go on.
      EXPECT_EQ(b.count, 0u) << c.what;
      EXPECT_EQ(b.more, 1u) << c.what;
      EXPECT_EQ(b.mnum, MD_MKMIN(1, 0)) << c.what;
    }
  }
}

TEST(UnitListingPools, ListsTheSetsPoolsForTheHotSpareModule) {
  for (hsp_t id : {3u, 1u, 7u}) ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_POOL, id), "ok");
  std::vector<minor_t> pools = list(0, MD_HOTSPARES);
  EXPECT_EQ(pools, (std::vector<minor_t>{1, 3, 7}));
  for (uint32_t room : {1u, 2u, 16u}) EXPECT_EQ(list_units(0, MD_HOTSPARES, room).units, pools) << room;
  EXPECT_EQ(list_units(0, MD_HOTSPARES, 16, 2).units, (std::vector<minor_t>{3, 7}));
}

}  // namespace
