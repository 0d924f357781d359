// Stripes and concatenations through the library on the driver stand-in:
// configuration lines and their refusals, sizes, the reader's cache, the
// reports byte for byte, attaching, replacing, failing and clearing.
//
// The disks are 64 MiB with 16 heads and 95 sectors (1520-block cylinders,
// 86 of them); slice 7 holds the first 6 cylinders, slice 0 the other 80
// (121600 blocks), slice 2 the whole disk.
#include <fcntl.h>

#include <fstream>

#include "mddrv_ctl.h"
#include "meta_replicas.h"
#include "units_fixture.h"

namespace {

using unittest::str;
using unittest::Units;

constexpr long kSlice0 = 121600;

TEST_F(Units, AConcatenationAddsWholeSlicesAndAStripeRoundsThemToItsInterlace) {
  ASSERT_EQ(init("d10 2 1 c1t0d0s0 1 c1t1d0s0"), 0) << err();
  md_stripe_t* s = meta_get_stripe(sp_, name("d10"), &e_);
  ASSERT_NE(s, nullptr) << err();
  // One component per row leaves nothing to interleave, so both slices count in full: 2 * 121600 =
  // 243200 blocks, exactly 160 cylinders.
  EXPECT_EQ(s->common.size, 2 * kSlice0);
  EXPECT_EQ(s->common.type, MD_TYPE_STRIPE);
  EXPECT_EQ(s->common.parent, MD_NO_PARENT);
  EXPECT_EQ(s->hsp_name, nullptr);
  ASSERT_EQ(s->rows.rows_len, 2u);
  EXPECT_EQ(s->rows.rows_val[0].interlace, 32);  // the default
  EXPECT_EQ(s->rows.rows_val[0].row_size, 0);   // filled only on update
  ASSERT_EQ(s->rows.rows_val[1].comps.comps_len, 1u);
  EXPECT_STREQ(s->rows.rows_val[1].comps.comps_val[0].comp_name->cname, "c1t1d0s0");
  EXPECT_EQ(s->rows.rows_val[1].comps.comps_val[0].state, CS_OKAY);
  EXPECT_GT(s->rows.rows_val[1].comps.comps_val[0].timestamp.tv_sec, 0);

  // 121600 / 48 leaves 121584 of each slice; the row of 243168 blocks is
  // then cut to 159 whole cylinders.
  ASSERT_EQ(init("d11 1 2 c1t2d0s0 c1t3d0s0 -i 48b"), 0) << err();
  s = meta_get_stripe(sp_, name("d11"), &e_);
  ASSERT_NE(s, nullptr) << err();
  EXPECT_EQ(s->rows.rows_val[0].interlace, 48);
  // 2533 * 48 = 121584 blocks per slice, twice that is 243168, and 243168 / 1520 is just under
  // 160, so 159 cylinders or 241680 blocks remain.
  EXPECT_EQ(s->common.size, 159 * 1520);
  EXPECT_EQ(stripe_count(), 2);
}

// CMD_UPDATE without CMD_DOIT computes the sizes into the caller's structures and stops before the
// driver, so no unit is counted at the end.
TEST_F(Units, UpdateFillsTheComputedSizesAndCreatesNothing) {
  md_comp_t comps[2] = {};
  comps[0].comp_name = name("c1t0d0s0");
  comps[1].comp_name = name("c1t1d0s0");
  md_row_t row{};
  row.interlace = 64;
  // The row and component arrays live on this stack frame; the structure only points to them, so
  // they have to outlive the call.
  row.comps = {2, comps};
  md_stripe_t s{};
  s.common.name = name("d12");
  s.rows = {1, &row};
  ASSERT_EQ(meta_create_stripe(sp_, &s, CMD_UPDATE, &e_), 0) << err();
  EXPECT_EQ(row.row_size, 2 * kSlice0);  // 121600 is a multiple of 64
  // Neither rounding takes anything away: 121600 is 1900 interlaces of 64, and 243200 is 160
  // cylinders.
  EXPECT_EQ(s.common.size, 2 * kSlice0);
  EXPECT_EQ(stripe_count(), 0);
}

// Slice 2 starts at block 0 and so contains the disk's label, while slice 0 starts 6 cylinders in.
// Only the first kind of unit gets MD_UN_LABELED. The record is the driver's raw big-endian form,
// owned by the caller, who has to release it with Free.
TEST_F(Units, AFirstSliceWithTheLabelLendsItToTheUnit) {
  ASSERT_EQ(init("d10 1 1 c1t0d0s2"), 0) << err();
  void* rec = meta_get_mdunit(sp_, name("d10"), &e_);
  ASSERT_NE(rec, nullptr) << err();
  EXPECT_EQ(md_be16_get(rec, MD_UN_FLAG_OFF) & MD_UN_LABELED, MD_UN_LABELED);
  EXPECT_EQ(md_be32_get(rec, MD_UN_ACTUAL_BLOCKS_OFF), 86u * 1520);
  Free(rec);
  ASSERT_EQ(init("d11 1 1 c1t1d0s0"), 0) << err();
  rec = meta_get_mdunit(sp_, name("d11"), &e_);
  ASSERT_NE(rec, nullptr) << err();
  EXPECT_EQ(md_be16_get(rec, MD_UN_FLAG_OFF) & MD_UN_LABELED, 0);
  Free(rec);
}

// Each disk alone stays below 2^31 blocks; only the two rows together, about 2.5 billion, pass the
// limit. The unit is still created, cut down to size, and the message is the only sign of it.
TEST_F(Units, RowsOf2To31BlocksOrMoreGiveTheLargestUnitAndAMessage) {
  disksim::DiskSpec big;
  big.bytes = 600ull << 30;  // sparse images: 1,258,291,200 blocks each
  simtest::make_disk("c3t0d0", big);
  simtest::make_disk("c3t1d0", big);
  // The result is kept in rc and asserted after the capture has ended, since an ASSERT in between
  // would leave the test with stderr still captured.
  testing::internal::CaptureStderr();
  int rc = init("d10 2 1 c3t0d0s0 1 c3t1d0s0");
  std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0) << err();
  EXPECT_EQ(said, "unit size overflow, limit is 2147483647 blocks\n");
  void* rec = meta_get_mdunit(sp_, name("d10"), &e_);
  ASSERT_NE(rec, nullptr) << err();
  EXPECT_EQ(md_be32_get(rec, MD_UN_ACTUAL_BLOCKS_OFF), 2147483646u);
  // Rounded down to whole cylinders: 1412818 * 1520 = 2147483360, which is 286 blocks less than
  // the actual size.
  EXPECT_EQ(md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF), 2147483646u / 1520 * 1520);
  Free(rec);
}

TEST_F(Units, PrintingEverythingGoesOnAfterAFailureAndClearingEverythingStops) {
  ASSERT_EQ(init("hsp001"), 0) << err();
  ASSERT_EQ(init("d10 1 1 c1t0d0s0"), 0) << err();
  mddrv::Fault names;
  names.cmd = MD_IOC_GET_NAME;
  names.value = EIO;
  ASSERT_EQ(mddrv::inject_fault(names), 0);
  // Cached names would hide the fault, so they are dropped and the driver has to be asked again.
  // The set name goes with them, which is why sp_ is fetched anew.
  metaflushnames(0);
  sp_ = metasetname("", &e_);
  int rc = 0;
  // The stripe's component cannot be named; the empty pool still prints.
  EXPECT_EQ(print("", 0, &rc), "hsp001: is empty\n\n");
  // The failure is not lost although printing went on: the result is -1 and e_ keeps the error of
  // the unit that could not be named. Passing &rc keeps print from expecting 0 itself.
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EIO)) << err();
  ASSERT_EQ(mddrv::clear_faults(0), 0);

  mddrv::Fault clears;
  clears.cmd = MD_IOC_CLEAR_UNIT;
  clears.value = EBUSY;
  ASSERT_EQ(mddrv::inject_fault(clears), 0);
  // The refused clear of d10 ends the whole run, so both the stripe and the pool are still there
  // below.
  EXPECT_EQ(meta_reset_all(sp_, 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EBUSY)) << err();
  ASSERT_EQ(mddrv::clear_faults(0), 0);
  // The pools come after the stripes: untouched.
  EXPECT_EQ(print("hsp001", PRT_SHORT), "hsp001\n");
  EXPECT_EQ(stripe_count(), 1);
}

TEST_F(Units, AFirstSliceWithAReplicaKeepsItsStartBlockAndTheLabel) {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // replica is attached.
  std::ofstream("/etc/system") << "* kernel settings\n";
  mdnamelist_t* db = nullptr;
  metanamelist_append(&db, name("c1t0d0s2"));
  ASSERT_EQ(meta_db_attach(sp_, db, MDDB_ATT_ALLOW_NODBS, nullptr, 1, MD_DBSIZE, nullptr, &e_), 0) << err();
  metafreenamelist(db);
  ASSERT_EQ(init("d10 1 1 c1t0d0s2"), 0) << err();
  mdname_t* np = name("d10");
  void* rec = meta_get_mdunit(sp_, np, &e_);
  ASSERT_NE(rec, nullptr) << err();
  // The unit begins at block 1520, behind the label in the first cylinder, so it is not marked as
  // labeled although the slice itself starts at block 0. Compare the same slice without a replica,
  // which gives all 86 cylinders.
  EXPECT_EQ(md_be16_get(rec, MD_UN_FLAG_OFF) & MD_UN_LABELED, 0);
  // The replica's blocks and the rest of their cylinder stay outside the unit.
  EXPECT_EQ(md_be32_get(rec, MD_UN_ACTUAL_BLOCKS_OFF), 85u * 1520);
  Free(rec);
  EXPECT_EQ(print("d10", 0),
            "    Size: 129200 blocks\n"
            "    Stripe 0:\n"
            "\tDevice     Start Block  Dbase\n"
            "\tc1t0d0s2       1520     Yes  \n"
            "\n");
}

// The code is a plain int because the table mixes codes of several error classes; it means
// something only together with errclass.
struct Refusal {
  const char* line;
  md_errclass_t errclass;
  int code;
};

TEST_F(Units, BadLinesAreRefusedAndLeaveTheDriverAndTheNameSpaceAlone) {
  ASSERT_EQ(init("d10 1 1 c1t0d0s0"), 0) << err();
  // d11 can be used in nearly every line because no refusal may leave it behind. The overlaps come
  // from slice 2, which covers the whole disk and so also slice 0. The two interlace bounds are
  // tried from outside: 15 blocks are 7.5 KiB, and 204801 blocks are one block more than 100 MiB.
  const Refusal cases[] = {
      {"d11 0", MDEC_MD, MDE_MD_FEW_STRIPES},
      {"d11 1 0", MDEC_MD, MDE_MD_FEW_COMPS},
      {"d11 2 1 c1t1d0s0", MDEC_MD, MDE_MD_FEW_STRIPES},
      {"d11 1 2 c1t1d0s0", MDEC_MD, MDE_MD_FEW_COMPS},
      {"d11 x", MDEC_VOID, MDE_SYNTAX_ERR},
      {"d11 1 x", MDEC_VOID, MDE_SYNTAX_ERR},
      {"d11 -q", MDEC_VOID, MDE_BAD_OPTION},
      {"d11 1 1 c1t1d0s0 -q x", MDEC_VOID, MDE_BAD_OPTION},
      {"d11 1 1 c1t1d0s0 extra", MDEC_VOID, MDE_SYNTAX_ERR},
      {"d11 1 2 c1t1d0s0 c1t2d0s0 -i 15b", MDEC_VOID, MDE_BAD_INTERLACE},
      {"d11 1 2 c1t1d0s0 c1t2d0s0 -i 204801b", MDEC_VOID, MDE_BAD_INTERLACE},
      {"d11 1 2 c1t1d0s0 c1t2d0s0 -i 8q", MDEC_VOID, MDE_BAD_INTERLACE},
      {"d11 2 1 c1t1d0s0 1 c1t1d0s0", MDEC_USE, MDE_USE_REPEATED},
      {"d11 1 2 c1t1d0s2 c1t1d0s0", MDEC_USE, MDE_USE_OVERLAP},
      {"d11 1 1 c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},  // d10 has it
      {"d11 1 1 c1t0d0s2", MDEC_USE, MDE_USE_OVERLAP},   // and so this
      {"d11 1 1 d10", MDEC_DEV, MDE_DEV_IS_META},
      {"d10 1 1 c1t1d0s0", MDEC_MD, MDE_MD_ALREADY_SETUP},
      {"d11 1 1 c1t1d0s0 -h hsp009", MDEC_HSP, MDE_HSP_BAD},
  };
  for (const Refusal& c : cases) {
    EXPECT_EQ(init(c.line), -1) << c.line;
    // Checked before the name lookup below, which is handed the same e_. stripe_count uses an
    // error of its own and does not disturb it.
    EXPECT_TRUE(mdiserror(&e_, c.errclass, c.code)) << c.line << ": " << err();
    EXPECT_EQ(stripe_count(), 1) << c.line;
    // Nothing of the refused line stays in the name space.
    char* left = meta_getnmentbydev(0, MD_ANY_SIDE, name("c1t1d0s0")->dev, nullptr, nullptr, nullptr, &e_);
    EXPECT_EQ(left, nullptr) << c.line;
    Free(left);
    mdclrerror(&e_);
  }
}

// The cache belongs to the name, so both spellings of d10 give the same pointer. After the
// invalidation the old pointer first must not be used again; the record has to be fetched anew.
TEST_F(Units, TheReaderKeepsItsRecordUntilTheNameIsInvalidated) {
  ASSERT_EQ(init("d10 1 2 c1t0d0s0 c1t1d0s0"), 0) << err();
  mdname_t* np = name("d10");
  md_stripe_t* first = meta_get_stripe(sp_, np, &e_);
  ASSERT_NE(first, nullptr) << err();
  EXPECT_EQ(meta_get_stripe(sp_, name("/dev/md/dsk/d10"), &e_), first);
  // The generic reader returns the same record seen through its common part, so code that knows
  // only md_common_t shares the cache.
  EXPECT_EQ(reinterpret_cast<md_common_t*>(first), meta_get_unit(sp_, np, &e_));
  // The driver turns a component erred; the cached record does not see it.
  ASSERT_EQ(mddrv::fail_unit_component(MD_DEV_MINOR(np->dev), 1), 0);
  EXPECT_EQ(meta_get_stripe(sp_, np, &e_)->rows.rows_val[0].comps.comps_val[1].state, CS_OKAY);
  meta_invalidate_name(np);
  EXPECT_EQ(np->drivenamep->unitp, nullptr);
  md_stripe_t* again = meta_get_stripe(sp_, np, &e_);
  ASSERT_NE(again, nullptr) << err();
  EXPECT_EQ(again->rows.rows_val[0].comps.comps_val[1].state, CS_MAINTENANCE);
  // A stripe is no soft partition, and asking is no error.
  EXPECT_EQ(meta_get_sp(sp_, np, &e_), nullptr);
  EXPECT_TRUE(mdisok(&e_)) << err();
  // Nor a mirror, which is an error of its own; the stripe stays cached.
  EXPECT_EQ(meta_get_mirror(sp_, np, &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_NOT_MIRROR)) << err();
  EXPECT_EQ(meta_get_stripe(sp_, np, &e_), again);
}

// An empty set is a normal answer: the listers return 0 and leave the list null, the report is
// empty, and clearing everything succeeds.
TEST_F(Units, ASetWithoutUnitsListsNothingWithoutError) {
  mdnamelist_t* nlp = nullptr;
  EXPECT_EQ(meta_get_stripe_names(sp_, &nlp, 0, &e_), 0);
  EXPECT_EQ(nlp, nullptr);
  EXPECT_EQ(meta_get_mirror_names(sp_, &nlp, 0, &e_), 0);
  EXPECT_EQ(meta_get_sp_names(sp_, &nlp, 0, &e_), 0);
  EXPECT_TRUE(mdisok(&e_)) << err();
  mdhspnamelist_t* hsplp = nullptr;
  EXPECT_EQ(meta_get_hsp_names(sp_, &hsplp, 0, &e_), 0);
  EXPECT_EQ(print("", 0), "");
  EXPECT_EQ(meta_reset_all(sp_, 0, &e_), 0) << err();
}

// Here line is the unit's name as passed to print, not a configuration line.
struct Report {
  const char* line;
  mdprtopts_t options;
  const char* text;
};

TEST_F(Units, ReportsAreTheConfigurationLineOrTheRowTables) {
  ASSERT_EQ(init("d10 2 1 c1t0d0s0 1 c1t1d0s0"), 0) << err();
  ASSERT_EQ(init("d11 1 2 c1t2d0s0 c1t3d0s0 -i 32k"), 0) << err();
  // The short form can be fed back as a configuration line, with the interlace always in blocks:
  // 32k was given, 64b is printed. Rows of one component show no interlace, and the title line
  // appears only with PRT_HEADER.
  const Report cases[] = {
      {"d10", PRT_SHORT, "d10 2 1 c1t0d0s0 \\\n\t 1 c1t1d0s0\n"},
      {"d11", PRT_SHORT, "d11 1 2 c1t2d0s0 c1t3d0s0 -i 64b\n"},
      {"d10", PRT_HEADER,
       "d10: Concat/Stripe\n"
       "    Size: 243200 blocks\n"
       "    Stripe 0:\n"
       "\tDevice     Start Block  Dbase\n"
       "\tc1t0d0s0          0     No   \n"
       "    Stripe 1:\n"
       "\tDevice     Start Block  Dbase\n"
       "\tc1t1d0s0          0     No   \n"
       "\n"},
      {"d11", 0,
       "    Size: 243200 blocks\n"
       "    Stripe 0: (interlace: 64 blocks)\n"
       "\tDevice     Start Block  Dbase\n"
       "\tc1t2d0s0          0     No   \n"
       "\tc1t3d0s0          0     No   \n"
       "\n"},
  };
  for (const Report& c : cases) EXPECT_EQ(print(c.line, c.options), c.text) << c.line << " " << c.options;
  // Everything of the set: the stripes in unit order.
  EXPECT_EQ(print("", PRT_SHORT), std::string(cases[0].text) + cases[1].text);
}

// Both slices in the list become one new row striped across them, not a row each. The total is
// 121600 + 2 * 121600 = 364800 blocks, with nothing lost to the interlace of 32 or to cylinder
// rounding.
TEST_F(Units, AttachingARowGrowsTheUnit) {
  ASSERT_EQ(init("d10 1 1 c1t0d0s0"), 0) << err();
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, name("c1t1d0s0"));
  metanamelist_append(&nlp, name("c1t2d0s0"));
  testing::internal::CaptureStdout();
  // CMD_PRINT asks for the message; the row is attached without CMD_DOIT being given.
  int rc = meta_stripe_attach(sp_, name("d10"), nlp, 0, CMD_PRINT, &e_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d10: components are attached\n");
  ASSERT_EQ(rc, 0) << err();
  metafreenamelist(nlp);
  md_stripe_t* s = meta_get_stripe(sp_, name("d10"), &e_);
  ASSERT_NE(s, nullptr) << err();
  ASSERT_EQ(s->rows.rows_len, 2u);
  EXPECT_EQ(s->rows.rows_val[1].interlace, 32);  // the last row's
  EXPECT_EQ(s->rows.rows_val[1].comps.comps_len, 2u);
  EXPECT_EQ(s->common.size, 3 * kSlice0);
  // A slice of the unit cannot come in twice.
  nlp = nullptr;
  metanamelist_append(&nlp, name("c1t2d0s0"));
  EXPECT_EQ(meta_stripe_attach(sp_, name("d10"), nlp, 0, 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_REPEATED)) << err();
  metafreenamelist(nlp);
}

TEST_F(Units, TheErredComponentToRepairFirstAndItsReplacement) {
  ASSERT_EQ(init("d10 1 3 c1t0d0s0 c1t1d0s0 c1t2d0s0"), 0) << err();
  mdname_t* np = name("d10");
  mdname_t* found = nullptr;
  comp_state_t state = 0;
  ASSERT_EQ(meta_find_erred_comp(sp_, np, &found, &state, &e_), 0) << err();
  EXPECT_EQ(found, nullptr);
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, np);
  EXPECT_EQ(meta_stripe_anycomp_is_err(sp_, nlp), 0);
  // Component 2 fails before component 1, so finding c1t1d0s0 below shows that the row order
  // decides and not the order of the failures.
  ASSERT_EQ(mddrv::fail_unit_component(MD_DEV_MINOR(np->dev), 2), 0);
  ASSERT_EQ(mddrv::fail_unit_component(MD_DEV_MINOR(np->dev), 1), 0);
  // The search above may have cached the healthy record; without this call the new states could go
  // unseen.
  meta_invalidate_name(np);
  EXPECT_EQ(meta_stripe_anycomp_is_err(sp_, nlp), 1);
  metafreenamelist(nlp);
  // Two in maintenance with equal counts: the first in row order.
  ASSERT_EQ(meta_find_erred_comp(sp_, np, &found, &state, &e_), 0) << err();
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->cname, "c1t1d0s0");
  EXPECT_EQ(state, CS_MAINTENANCE);

  testing::internal::CaptureStdout();
  int rc = meta_stripe_replace(sp_, np, name("c1t1d0s0"), name("c1t3d0s0"), CMD_PRINT, &e_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d10: device c1t1d0s0 is replaced with c1t3d0s0\n");
  ASSERT_EQ(rc, 0) << err();
  md_stripe_t* s = meta_get_stripe(sp_, np, &e_);
  ASSERT_NE(s, nullptr) << err();
  EXPECT_STREQ(s->rows.rows_val[0].comps.comps_val[1].comp_name->cname, "c1t3d0s0");
  // Only the replaced component is expected to be out of maintenance; c1t2d0s0 was failed as well
  // and is not repaired here.
  EXPECT_NE(s->rows.rows_val[0].comps.comps_val[1].state, CS_MAINTENANCE);
  // The replaced slice is free again; a slice of the unit cannot replace.
  ASSERT_EQ(init("d11 1 1 c1t1d0s0"), 0) << err();
}

TEST_F(Units, AnErredComponentIsEnabledInPlace) {
  ASSERT_EQ(init("d10 1 2 c1t0d0s0 c1t1d0s0"), 0) << err();
  mdname_t* np = name("d10");
  ASSERT_EQ(mddrv::fail_unit_component(MD_DEV_MINOR(np->dev), 0), 0);
  meta_invalidate_name(np);
  // This read also puts the erred record into the cache, so the CS_OKAY found after the enable,
  // with no invalidation in between, shows that meta_stripe_enable drops the old record.
  ASSERT_EQ(meta_get_stripe(sp_, np, &e_)->rows.rows_val[0].comps.comps_val[0].state, CS_MAINTENANCE);
  testing::internal::CaptureStdout();
  int rc = meta_stripe_enable(sp_, np, name("c1t0d0s0"), CMD_PRINT, &e_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d10: device c1t0d0s0 is enabled\n");
  ASSERT_EQ(rc, 0) << err();
  md_stripe_t* s = meta_get_stripe(sp_, np, &e_);
  ASSERT_NE(s, nullptr) << err();
  EXPECT_EQ(s->rows.rows_val[0].comps.comps_val[0].state, CS_OKAY);
  EXPECT_STREQ(s->rows.rows_val[0].comps.comps_val[0].comp_name->cname, "c1t0d0s0");
}

// The answer follows the open descriptor and not the unit's existence: 0 before the open, 1 while
// it is held, 0 again after the close.
TEST_F(Units, AUnitIsOpenWhileAProcessHoldsItsDevice) {
  ASSERT_EQ(init("d10 1 1 c1t0d0s0"), 0) << err();
  mdname_t* np = name("d10");
  EXPECT_EQ(meta_isopen(np, &e_), 0) << err();
  int fd = mddrv_open("/dev/md/rdsk/d10", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(meta_isopen(np, &e_), 1) << err();
  mddrv_close(fd);
  EXPECT_EQ(meta_isopen(np, &e_), 0) << err();
}

// The device node comes and goes with the unit: absent before init, present after it, gone once
// the unit is cleared. Resolving the name d10 works in each of these states, which is what lets a
// line name a unit that does not exist yet.
TEST_F(Units, ClearingFreesTheSlicesAndAllUnitsGoWithTheSet) {
  struct stat st;
  EXPECT_NE(stat("/dev/md/rdsk/d10", &st), 0);  // a unit to be made is named all the same
  ASSERT_EQ(init("d10 1 1 c1t0d0s0"), 0) << err();
  EXPECT_EQ(stat("/dev/md/rdsk/d10", &st), 0);
  ASSERT_EQ(init("d11 1 1 c1t1d0s0"), 0) << err();
  testing::internal::CaptureStdout();
  int rc = meta_reset_by_name(sp_, name("d10"), CMD_PRINT, &e_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d10: Concat/Stripe is cleared\n");
  ASSERT_EQ(rc, 0) << err();
  EXPECT_EQ(stripe_count(), 1);
  EXPECT_NE(stat("/dev/md/rdsk/d10", &st), 0);
  EXPECT_EQ(meta_get_stripe(sp_, name("d10"), &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_NOT_SETUP)) << err();
  // Succeeds only because clearing d10 gave c1t0d0s0 back; the full clear that follows then has
  // two units to remove, d11 and d12.
  ASSERT_EQ(init("d12 1 1 c1t0d0s0"), 0) << err();
  ASSERT_EQ(meta_reset_all(sp_, 0, &e_), 0) << err();
  EXPECT_EQ(stripe_count(), 0);
  // Clearing a unit that is not there is the driver's refusal.
  EXPECT_EQ(meta_reset_by_name(sp_, name("d10"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_NOT_SETUP)) << err();
}

}  // namespace
