// The stand-in driver's hot-spare module and component failure: pools are
// made, filled, read back with their reference counts, and cleared only when
// unused and empty; a failed component of a stripe without a pool turns
// erred, one of a stripe with a pool gets the first available spare that
// is large enough, and that spare shows as in use until it is released.
#include "mddrv_ctl.h"
#include "run_program.h"
#include "unit_fixture.h"

namespace {

using namespace unittest;

constexpr minor_t kD10 = 10;
constexpr hsp_t kHsp1 = 1;

class HotSpares : public ::testing::Test {
 protected:
  void SetUp() override {
    a = new_slice(0, "c1t0d0");
    b = new_slice(0, "c1t1d0");
    small = new_slice(0, "c2t0d0");
    big = new_slice(0, "c2t1d0");
  }
  Slice a, b, small, big;
};

// Pool record words: id, reference count, spares, then their keys.
std::vector<uint32_t> pool_words(hsp_t id) {
  std::string out;
  Bytes rec = get(id, MD_HOTSPARES, &out);
  std::vector<uint32_t> words;
  for (size_t off = 0; off + 4 <= rec.size(); off += 4) words.push_back(be32(rec, off));
  if (words.empty()) words.push_back(out == "ok" ? 0 : 0xffffffffU);
  return words;
}

TEST_F(HotSpares, PoolsAreMadeFilledAndClearedOnlyWhenUnusedAndEmpty) {
  EXPECT_EQ(get(kHsp1, MD_HOTSPARES).size(), 0u);
  std::string out;
  get(kHsp1, MD_HOTSPARES, &out);
  EXPECT_EQ(out, answer(MDEC_HSP, MDE_HSP_BAD));
  // An empty pool, made once.
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_POOL, kHsp1), "ok");
  EXPECT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_POOL, kHsp1), answer(MDEC_HSP, MDE_HSP_ALREADY_SETUP));
  EXPECT_EQ(pool_words(kHsp1), (std::vector<uint32_t>{kHsp1, 0, 0}));
  // The first spare of a pool not there yet makes the pool.
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_SPARE, 2, &small, 0, 100), "ok");
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_SPARE, kHsp1, &small, 0, 100), "ok");
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_SPARE, kHsp1, &big), "ok");
  EXPECT_EQ(list(0, MD_HOTSPARES), (std::vector<minor_t>{kHsp1, 2}));

  struct Case {
    const char* what;
    uint32_t cmd, scope;
    hsp_t id;
    const Slice* s;
    uint32_t start, blocks;
    std::string answer;
  };
  const Case refused[] = {
      {"a spare twice in a pool", MD_HS_ADD, 0, kHsp1, &big, 0, kSlice0Blocks, answer(MDEC_HS, MDE_HS_BUSY)},
      {"a slice a unit uses", MD_HS_ADD, 0, kHsp1, &a, 0, kSlice0Blocks, answer(MDEC_HS, MDE_HS_BUSY)},
      {"no room after the start", MD_HS_ADD, 0, kHsp1, &b, 100, 100, answer(MDEC_SYS, ENOSPC)},
      {"a pool of another set", MD_HS_ADD, 0, (1u << HSP_SET_SHIFT) | 1, &b, 0, 100, answer(MDEC_HSP, MDE_HSP_BAD)},
      {"a pool number beyond 999", MD_HS_ADD, 0, 1000, &b, 0, 100, answer(MDEC_HSP, MDE_HSP_BAD)},
      {"an unknown scope", MD_HS_ADD, 3, kHsp1, &b, 0, 100, answer(MDEC_VOID, MDE_BAD_HS_OP)},
      {"replacing a pool", MD_HS_REPLACE, 2, kHsp1, &b, 0, 100, answer(MDEC_VOID, MDE_BAD_HS_OP)},
      {"deleting a spare not there", MD_HS_DELETE, 0, kHsp1, &b, 0, 100, answer(MDEC_DEV, MDE_DEV_NO_HS)},
      {"deleting a pool with spares", MD_HS_DELETE, 2, 2, nullptr, 0, 0, answer(MDEC_HSP, MDE_HSP_BUSY)},
      {"enabling a spare that is not broken", MD_HS_ENABLE, 0, kHsp1, &big, 0, kSlice0Blocks,
       answer(MDEC_DEV, MDE_DEV_HS_NOT_BROKEN)},
  };
  ASSERT_EQ(create(kD10, stripe_record(kD10, {{32, 1000, {comp_of(a)}}}, kHsp1)), "ok");
  for (const Case& c : refused)
    EXPECT_EQ(hs_set(c.cmd, c.scope, c.id, c.s, c.start, c.blocks), c.answer) << c.what;
  EXPECT_EQ(pool_words(kHsp1), (std::vector<uint32_t>{kHsp1, 1, 2, small.key, big.key}));
  EXPECT_EQ(spare_state(0, big.key), static_cast<uint32_t>(HSS_AVAILABLE));

  // A pool a unit names is not cleared; once the unit names none, it is.
  EXPECT_EQ(hs_set(MD_HS_DELETE, MD_HS_SCOPE_CLEARING, kHsp1, &small), answer(MDEC_HSP, MDE_HSP_IN_USE));
  auto params = block<md_stripe_params_t>(MD_STRIPE, 0);
  params.mnum = kD10;
  params.change_hsp_id = 1;
  params.hsp_id = 7;
  EXPECT_EQ(send(MD_IOC_SET_PARAMS, params, params.mde), answer(MDEC_HSP, MDE_HSP_BAD));
  params.hsp_id = static_cast<hsp_t>(-1);
  ASSERT_EQ(send(MD_IOC_SET_PARAMS, params, params.mde), "ok");
  EXPECT_EQ(be32(get(kD10), MD_STRIPE_HSP_ID_OFF), static_cast<hsp_t>(-1));
  ASSERT_EQ(hs_set(MD_HS_DELETE, MD_HS_SCOPE_CLEARING, kHsp1, &small), "ok");
  ASSERT_EQ(hs_set(MD_HS_REPLACE, MD_HS_SCOPE_SPARE, kHsp1, &big, 0, kSlice0Blocks, &b), "ok");
  EXPECT_EQ(pool_words(kHsp1), (std::vector<uint32_t>{kHsp1, 0, 1, b.key}));
  ASSERT_EQ(hs_set(MD_HS_DELETE, MD_HS_SCOPE_CLEARING, kHsp1, &b), "ok");
  ASSERT_EQ(hs_set(MD_HS_DELETE, MD_HS_SCOPE_POOL, kHsp1), "ok");
  EXPECT_EQ(list(0, MD_HOTSPARES), std::vector<minor_t>{2});
}

TEST_F(HotSpares, AFailedComponentIsErredWithoutAPoolAndSparedByTheFirstLargeEnoughSpare) {
  // No pool: the component turns erred and stays so.
  ASSERT_EQ(create(kD10, stripe_record(kD10, {{32, 1000, {comp_of(a)}}})), "ok");
  ASSERT_EQ(mddrv::fail_unit_component(kD10, 0), 0);
  Bytes got = get(kD10);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_STATE_OFF), CS_MAINTENANCE);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_HS_ACTIVE_OFF), 0u);
  EXPECT_NE(comp_be32(got, 1, 0, MD_COMP_TIME_OFF), 1000u);
  EXPECT_EQ(mddrv::fail_unit_component(kD10, 1), ENXIO);
  EXPECT_EQ(mddrv::fail_unit_component(11, 0), ENXIO);
  ASSERT_EQ(clear(kD10), "ok");

  // A pool whose first spare is too small: the second stands in.
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_SPARE, kHsp1, &small, 10, 1009), "ok");
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_SPARE, kHsp1, &big, 0, kSlice0Blocks), "ok");
  ASSERT_EQ(create(kD10, stripe_record(kD10, {{32, 1000, {comp_of(a, 50)}}}, kHsp1)), "ok");
  ASSERT_EQ(mddrv::fail_unit_component(kD10, 0), 0);
  got = get(kD10);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_HS_ACTIVE_OFF), 1u);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_HS_KEY_OFF), big.key);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_ORIG_START_OFF), 50u);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_START_OFF), 0u);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_DEV_OFF), a.dev());
  EXPECT_EQ(spare_state(0, big.key), static_cast<uint32_t>(HSS_INUSE));
  EXPECT_EQ(spare_state(0, small.key), static_cast<uint32_t>(HSS_AVAILABLE));
  // A spare in use is not taken away, nor is the pool changed under it.
  EXPECT_EQ(hs_set(MD_HS_DELETE, MD_HS_SCOPE_SPARE, kHsp1, &big), answer(MDEC_HS, MDE_HS_IN_USE));
  auto params = block<md_stripe_params_t>(MD_STRIPE, 0);
  params.mnum = kD10;
  params.change_hsp_id = 1;
  params.hsp_id = static_cast<hsp_t>(-1);
  EXPECT_EQ(send(MD_IOC_SET_PARAMS, params, params.mde), md_answer(MDE_MD_HS_IN_USE));

  // The spare fails too: it is broken, and nothing large enough is left.
  ASSERT_EQ(mddrv::fail_unit_component(kD10, 0), 0);
  got = get(kD10);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_HS_ACTIVE_OFF), 0u);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_STATE_OFF), CS_MAINTENANCE);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_START_OFF), 50u);
  EXPECT_EQ(spare_state(0, big.key), static_cast<uint32_t>(HSS_BROKEN));
  // Enabled again, it is available for the next failure.
  ASSERT_EQ(hs_set(MD_HS_ENABLE, MD_HS_SCOPE_SPARE, 0, &big), "ok");
  EXPECT_EQ(spare_state(0, big.key), static_cast<uint32_t>(HSS_AVAILABLE));
}

TEST_F(HotSpares, MddrvctlFailsAComponentAndClearingAUnitReleasesItsSpare) {
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_SPARE, kHsp1, &big), "ok");
  ASSERT_EQ(create(kD10, stripe_record(kD10, {{32, 1000, {comp_of(a)}}, {32, 1000, {comp_of(b)}}}, kHsp1)), "ok");
  auto mddrvctl = [](std::vector<std::string> args) {
    args.insert(args.begin(), MDDRVCTL_BIN);
    return mdtest::run_program(args).status;
  };
  EXPECT_EQ(mddrvctl({"fail", "0/10", "2"}), 1);
  EXPECT_EQ(mddrvctl({"fail", "0/10"}), 2);
  ASSERT_EQ(mddrvctl({"fail", "0/10", "1"}), 0);
  EXPECT_EQ(comp_be32(get(kD10), 2, 1, MD_COMP_HS_KEY_OFF), big.key);
  EXPECT_EQ(comp_be32(get(kD10), 2, 0, MD_COMP_STATE_OFF), CS_OKAY);
  EXPECT_EQ(spare_state(0, big.key), static_cast<uint32_t>(HSS_INUSE));
  ASSERT_EQ(clear(kD10), "ok");
  EXPECT_EQ(spare_state(0, big.key), static_cast<uint32_t>(HSS_AVAILABLE));
}

}  // namespace
