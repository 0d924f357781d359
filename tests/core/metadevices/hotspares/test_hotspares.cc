// Hot-spare pools through the library on the driver stand-in: creating,
// refusing, printing and clearing pools, and spares taking the place of a
// failed component (or not, when too small).
#include "mddrv_ctl.h"
#include "units_fixture.h"

namespace {

using unittest::Units;

// Disks c1t0d0 to c1t3d0 of 64 MiB and a small one, c2t0d0, of 16 MiB.
class Pools : public Units {
 protected:
  // The base fixture goes first, since the extra disk is added to the setup it makes.
  void SetUp() override {
    Units::SetUp();
    disksim::DiskSpec small;
    small.bytes = 16ull << 20;
    simtest::make_disk("c2t0d0", small);
  }
  // Returns what the command printed and passes its result through rcp, so that a test can check
  // both.
  std::string captured(const std::string& line, int* rcp) {
    testing::internal::CaptureStdout();
    *rcp = init(line, CMD_DOIT | CMD_PRINT);
    return testing::internal::GetCapturedStdout();
  }
  md_hsp_t* read(const char* p) {
    mdhspname_t* hspnp = pool(p);
    // Drops the cached record, so the next call fetches the pool as it is now and not as it was
    // before a change. For a pool that does not exist the result is null, with the reason in e_.
    meta_invalidate_hsp(hspnp);
    return meta_get_hsp(sp_, hspnp, &e_);
  }
};

TEST_F(Pools, AnEmptyPoolIsSetUpOnceAndReportsItselfEmpty) {
  int rc = 0;
  EXPECT_EQ(captured("hsp001", &rc), "hsp001: Hotspare pool is setup\n");
  ASSERT_EQ(rc, 0) << err();
  // The pool is there already, so the same line is now an error and not a silent success.
  EXPECT_EQ(init("hsp001"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_HSP, MDE_HSP_ALREADY_SETUP)) << err();
  EXPECT_EQ(print("hsp001", 0), "hsp001: is empty\n\n");
  EXPECT_EQ(print("hsp001", PRT_SHORT), "hsp001\n");
}

TEST_F(Pools, SparesAreListedWithStatesAndSizes) {
  int rc = 0;
  EXPECT_EQ(captured("hsp002 c1t0d0s0 c2t0d0s0", &rc), "hsp002: Hotspare pool is setup\n");
  ASSERT_EQ(rc, 0) << err();
  md_hsp_t* h = read("hsp002");
  ASSERT_NE(h, nullptr) << err();
  EXPECT_EQ(h->refcount, 0u);
  ASSERT_EQ(h->hotspares.hotspares_len, 2u);
  EXPECT_EQ(h->hotspares.hotspares_val[0].state, HSS_AVAILABLE);
  // The figures fit a cylinder of 1520 blocks. 64 MiB is 131072 blocks or 86 whole cylinders, and
  // without 6 for slice 7 there remain 80 * 1520 = 121600. The small disk keeps 15 cylinders,
  // which is 22800.
  EXPECT_EQ(h->hotspares.hotspares_val[0].size, 121600);
  EXPECT_EQ(print("hsp002", PRT_SHORT), "hsp002 c1t0d0s0 c2t0d0s0\n");
  // 16 MiB: 21 cylinders, 6 of them slice 7.
  EXPECT_EQ(print("hsp002", 0),
            "hsp002: 2 hot spares\n"
            "\tc1t0d0s0  \tAvailable   \t121600 blocks\n"
            "\tc2t0d0s0  \tAvailable   \t22800 blocks\n"
            "\n");
  mdnamelist_t* nlp = nullptr;
  // The result is the number of names found. The list is allocated for the caller, who frees it.
  EXPECT_EQ(meta_get_hotspare_names(sp_, &nlp, 0, &e_), 2) << err();
  metafreenamelist(nlp);
  // A spare cannot be a component as well.
  EXPECT_EQ(init("d10 1 1 c1t0d0s0"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_REPEATED)) << err();
}

TEST_F(Pools, BadSparesAreRefusedBeforeTheDriverHearsOfThem) {
  struct Case {
    const char* line;
    // A code has meaning only within its class. ENOSPC is a system error number, while the others
    // are the library's own codes.
    md_errclass_t errclass;
    int code;
  } cases[] = {
      {"hsp003 c1t0d0s0 c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},
      {"hsp003 c1t0d0s0 c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
      {"hsp003 c1t0d0s1", MDEC_SYS, ENOSPC},  // slice 1 has no blocks
      {"hsp003 -x c1t0d0s0", MDEC_VOID, MDE_BAD_OPTION},
      {"hsp003 d10", MDEC_DEV, MDE_DEV_IS_META},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(init(c.line), -1) << c.line;
    EXPECT_TRUE(mdiserror(&e_, c.errclass, c.code)) << c.line << ": " << err();
    // A refused line must not leave a pool behind, not even an empty one. The failed lookup puts
    // its own error into e_, which is why the error of init is checked before it.
    EXPECT_EQ(read("hsp003"), nullptr) << c.line;
    EXPECT_TRUE(mdiserror(&e_, MDEC_HSP, MDE_HSP_BAD)) << err();
    // Each case starts with a clean error, so that a code left from the last one cannot satisfy
    // the next.
    mdclrerror(&e_);
  }
}

TEST_F(Pools, AddDeleteAndClear) {
  ASSERT_EQ(init("hsp001"), 0) << err();
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, name("c1t1d0s0"));
  metanamelist_append(&nlp, name("c1t2d0s0"));
  testing::internal::CaptureStdout();
  int rc = meta_hs_add(sp_, pool("hsp001"), nlp, CMD_PRINT, &e_);
  // The captured text is collected before rc is asserted. A failing ASSERT leaves the test at
  // once, and standard output would otherwise stay captured.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hsp001: Hotspares are added\n");
  ASSERT_EQ(rc, 0) << err();
  metafreenamelist(nlp);
  // The freed list must not be appended to, so the pointer goes back to null and the next append
  // starts a new list.
  nlp = nullptr;
  metanamelist_append(&nlp, name("c1t1d0s0"));
  testing::internal::CaptureStdout();
  rc = meta_hs_delete(sp_, pool("hsp001"), nlp, CMD_PRINT, &e_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hsp001: Hotspare is deleted\n");
  ASSERT_EQ(rc, 0) << err();
  metafreenamelist(nlp);
  // Two spares went in and c1t1d0s0 was taken out, so the remaining name shows that the right one
  // was deleted.
  EXPECT_EQ(print("hsp001", PRT_SHORT), "hsp001 c1t2d0s0\n");
  testing::internal::CaptureStdout();
  rc = meta_hsp_reset(sp_, pool("hsp001"), CMD_PRINT, &e_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hsp001: Hotspare pool is cleared\n");
  ASSERT_EQ(rc, 0) << err();
  // A null result after a fresh lookup shows that the pool is really gone and that the message did
  // not just say so.
  EXPECT_EQ(read("hsp001"), nullptr);
  // The spare is free for a unit again.
  EXPECT_EQ(init("d10 1 1 c1t2d0s0"), 0) << err();
}

TEST_F(Pools, ASpareIsReplacedByAnotherAndOnlyABrokenOneIsEnabled) {
  ASSERT_EQ(init("hsp001 c1t3d0s0"), 0) << err();
  testing::internal::CaptureStdout();
  // The old spare is named first and the new one second.
  int rc = meta_hs_replace(sp_, pool("hsp001"), name("c1t3d0s0"), name("c1t2d0s0"), CMD_PRINT, &e_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hsp001: Hotspare c1t3d0s0 is replaced with c1t2d0s0\n");
  ASSERT_EQ(rc, 0) << err();
  EXPECT_EQ(print("hsp001", PRT_SHORT), "hsp001 c1t2d0s0\n");
  // The old spare is free again, and a spare in use elsewhere cannot come in.
  ASSERT_EQ(init("d10 1 1 c1t3d0s0"), 0) << err();
  // The same exchange backwards. It fails now because c1t3d0s0 has become a component of d10.
  EXPECT_EQ(meta_hs_replace(sp_, pool("hsp001"), name("c1t2d0s0"), name("c1t3d0s0"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_REPEATED)) << err();
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, name("c1t2d0s0"));
  // Only a broken spare is enabled; the driver says so of an available one.
  EXPECT_EQ(meta_hs_enable(sp_, nlp, CMD_PRINT, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DEV, MDE_DEV_HS_NOT_BROKEN)) << err();
  metafreenamelist(nlp);
  // The refused request must leave the spare as it was, which a fresh read confirms.
  EXPECT_EQ(read("hsp001")->hotspares.hotspares_val[0].state, HSS_AVAILABLE);
}

TEST_F(Pools, AReportThatCannotBeWrittenFailsNamingItsOutput) {
  ASSERT_EQ(init("hsp001 c1t3d0s0"), 0) << err();
  ASSERT_EQ(init("d10 1 1 c1t0d0s0 -h hsp001"), 0) << err();
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Unbuffered, so that the full device fails the write inside the print call and not later in
  // fclose.
  std::setvbuf(full, nullptr, _IONBF, 0);
  // Both layouts are tried, since a failed write has to be noticed in the long report as well as
  // in the short one.
  for (mdprtopts_t options : {mdprtopts_t{0}, PRT_SHORT}) {
    EXPECT_EQ(meta_stripe_print(sp_, name("d10"), "the report", full, options, &e_), -1);
    EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOSPC)) << err();
    // The error carries the output name passed by the caller, so a message can tell which output
    // failed.
    EXPECT_EQ(unittest::str(e_.name), "the report");
    mdclrerror(&e_);
    EXPECT_EQ(meta_hsp_print(sp_, pool("hsp001"), "the report", full, options, &e_), -1);
    EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOSPC)) << err();
    mdclrerror(&e_);
  }
  std::fclose(full);
}

TEST_F(Pools, APoolAStripeUsesIsNotCleared) {
  ASSERT_EQ(init("hsp001 c1t3d0s0"), 0) << err();
  ASSERT_EQ(init("d10 1 1 c1t0d0s0 -h hsp001"), 0) << err();
  // Naming the pool with -h counts as one use, and a pool in use cannot be cleared.
  EXPECT_EQ(read("hsp001")->refcount, 1u);
  EXPECT_EQ(meta_hsp_reset(sp_, pool("hsp001"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_HSP, MDE_HSP_IN_USE)) << err();
  // The short form is the configuration line itself: it matches the text given to init above.
  EXPECT_EQ(print("d10", PRT_SHORT), "d10 1 1 c1t0d0s0 -h hsp001\n");
  EXPECT_EQ(print("d10", 0),
            "    Hot spare pool: hsp001\n"
            "    Size: 121600 blocks\n"
            "    Stripe 0:\n"
            "\tDevice     Start Block  Dbase\n"
            "\tc1t0d0s0          0     No   \n"
            "\n");
  // Clearing everything takes the stripe first, then the pool.
  ASSERT_EQ(meta_reset_all(sp_, 0, &e_), 0) << err();
  // The pool could go because the stripe, its one user, was cleared before it. With the stripe
  // still there the reset would have met the same refusal as above.
  EXPECT_EQ(read("hsp001"), nullptr);
  EXPECT_EQ(stripe_count(), 0);
}

TEST_F(Pools, AFailedComponentGetsASpareLargeEnough) {
  // The small spare stands first on purpose: a choice by order alone would take it, so the test
  // can tell that size matters.
  ASSERT_EQ(init("hsp001 c2t0d0s0 c1t3d0s0"), 0) << err();
  ASSERT_EQ(init("d10 1 2 c1t0d0s0 c1t1d0s0 -h hsp001"), 0) << err();
  mdname_t* np = name("d10");
  // Components count from 0, so 1 is c1t1d0s0. The driver is told of the failure directly and
  // knows the unit by its minor number.
  ASSERT_EQ(mddrv::fail_unit_component(MD_DEV_MINOR(np->dev), 1), 0);
  // The state changed in the driver without a library call, so the cached record has to be dropped
  // before the stripe is read again.
  meta_invalidate_name(np);
  md_stripe_t* s = meta_get_stripe(sp_, np, &e_);
  ASSERT_NE(s, nullptr) << err();
  md_comp_t& c = s->rows.rows_val[0].comps.comps_val[1];
  ASSERT_NE(c.hs_name, nullptr);
  // The small disk's slice is skipped.
  EXPECT_STREQ(c.hs_name->cname, "c1t3d0s0");
  md_hsp_t* h = read("hsp001");
  ASSERT_NE(h, nullptr) << err();
  // The spare passed over stays available for a smaller component, while the chosen one is marked
  // in use.
  EXPECT_EQ(h->hotspares.hotspares_val[0].state, HSS_AVAILABLE);
  EXPECT_EQ(h->hotspares.hotspares_val[1].state, HSS_INUSE);
  EXPECT_EQ(print("hsp001", 0),
            "hsp001: 2 hot spares\n"
            "\tc2t0d0s0  \tAvailable   \t22800 blocks\n"
            "\tc1t3d0s0  \tIn use      \t121600 blocks\n"
            "\n");
  // Without a pool the component stays erred with no spare.
  ASSERT_EQ(init("d11 1 1 c1t2d0s0"), 0) << err();
  mdname_t* n11 = name("d11");
  // This stripe was created without -h, so there is no pool to draw a spare from even though
  // hsp001 exists.
  ASSERT_EQ(mddrv::fail_unit_component(MD_DEV_MINOR(n11->dev), 0), 0);
  meta_invalidate_name(n11);
  s = meta_get_stripe(sp_, n11, &e_);
  ASSERT_NE(s, nullptr) << err();
  EXPECT_EQ(s->rows.rows_val[0].comps.comps_val[0].hs_name, nullptr);
  // The component is marked as needing maintenance, and the null name above shows that nothing
  // stands in for it.
  EXPECT_EQ(s->rows.rows_val[0].comps.comps_val[0].state, CS_MAINTENANCE);
}

}  // namespace
