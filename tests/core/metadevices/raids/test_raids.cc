// RAID units through the library on the driver stand-in: configuration
// lines and their refusals, the pre-write sizing, the reports byte for byte
// in each state, initialisation over time, re-creation over columns that
// keep their data (validated from the headers the driver wrote), attaching
// and clearing.
#include "mddrv_ctl.h"
#include "raid_fixture.h"

namespace {

using raidtest::kSlice0;
using raidtest::Raids;
using unittest::str;

// Four columns of 1664 blocks, interlace 32: slots of 33 blocks, ten of
// them (330) leave 41 segments (1312 blocks); the 352 blocks left make the
// area 10 slots, 330 blocks. The unit holds 3 x 1312 = 3936 blocks, cut to
// 61 cylinders of 64.
constexpr char kLine[] = "d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 c1t3d0s0";

// Builds the column table as printed without times. Row i is named c1t<i>d0s0 and starts at block
// 330, so it fits only units laid out like kLine. The state is both padded and cut to 12 places,
// with one blank after it: "Okay" is followed by nine blanks, "Maintenance" by two.
std::string table(const std::vector<std::string>& states) {
  std::string out = "\tDevice     Start Block  Dbase State        Hot Spare\n";
  for (size_t i = 0; i < states.size(); ++i) {
    char row[128];
    std::snprintf(row, sizeof row, "\tc1t%zud0s0      %5d     No    %-12.12s \n", i, 330, states[i].c_str());
    out += row;
  }
  return out;
}

// Follows one unit from the raw record through the column headers to the reports, before, during
// and after its initialisation.
TEST_F(Raids, ANewRaidInitialisesOverTimeAndIsThenOkay) {
  ASSERT_EQ(init(kLine), 0) << err();
  void* rec = meta_get_mdunit(sp_, name("d20"), &e_);
  ASSERT_NE(rec, nullptr) << err();
  // The record is read by offset as big-endian words, so these checks cover the stored layout
  // itself and not the library's decoded view of it.
  EXPECT_EQ(md_be32_get(rec, MD_UN_SIZE_OFF), MD_RAID_REC_SIZE(4));
  EXPECT_EQ(md_be32_get(rec, MD_RAID_MAGIC_OFF), MD_RAID_MAGIC);
  EXPECT_EQ(md_be32_get(rec, MD_RAID_PW_SLOT_SIZE_OFF), 33u);
  EXPECT_EQ(md_be32_get(rec, MD_RAID_SEGS_PER_COL_OFF), 41u);
  EXPECT_EQ(md_be32_get(rec, MD_RAID_PW_COUNT_OFF), 10u);
  EXPECT_EQ(md_be32_get(rec, MD_RAID_PW_SIZE_OFF), 330u);
  EXPECT_EQ(md_be32_get(rec, MD_UN_ACTUAL_BLOCKS_OFF), 3936u);
  EXPECT_EQ(md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF), 61u * 64);
  // Column 3, the last: its data begins right behind the pre-write area, at the same block as the
  // area's size.
  EXPECT_EQ(md_be32_get(rec, MD_RAID_COLS_OFF + 3 * MD_RAID_COL_SIZE + MD_RCOL_DATA_START_OFF), 330u);
  Free(rec);
  // The driver wrote its header into every column's first pre-write block.
  for (uint32_t c = 0; c < 4; ++c) {
    // Block 0 of the slice alone. The column number in it is what lets a later creation with -k
    // notice columns given in another order.
    std::vector<uint8_t> blk = slice_bytes("c1t" + std::to_string(c) + "d0s0", 0, 1);
    EXPECT_EQ(md_be32_get(blk.data(), MD_RPW_MAGIC_OFF), MD_RAID_PW_MAGIC);
    EXPECT_EQ(md_be32_get(blk.data(), MD_RPW_COLUMN_OFF), c);
    EXPECT_EQ(md_be32_get(blk.data(), MD_RPW_DATA_START_OFF), 330u);
  }
  // Shared by both reports below. The second cuts it at "Original", because the pre-write lines
  // that PRT_DEBUG adds stand between the unit's size and that heading.
  const std::string tail =
      "    Interlace: 32 blocks\n"
      "    Size: 3904 blocks\n"
      "Original device:\n"
      "    Size: 3936 blocks\n";
  EXPECT_EQ(print("d20", PRT_HEADER),
            "d20: RAID\n    State: Initializing \n    Initialization in progress: 0% done\n" + tail +
                table({"Initializing", "Initializing", "Initializing", "Initializing"}) + "\n");
  ASSERT_EQ(mddrv::write_resync_pace(100000), 0);
  EXPECT_EQ(mddrv::resync_round(1), 1);  // the pace gives a part of the columns
  md_raid_t* r = raid("d20");
  ASSERT_NE(r, nullptr) << err();
  // The job is still marked as an initialisation after a partial round, with progress above the 0%
  // of the first report.
  EXPECT_EQ(r->resync_flags, MD_RI_INITIALIZE);
  EXPECT_GT(r->percent_done, 0);
  ASSERT_TRUE(finish_jobs());
  EXPECT_EQ(print("d20", PRT_HEADER | PRT_DEBUG),
            "d20: RAID\n    State: Okay         \n" + tail.substr(0, tail.find("Original")) +
                "    Prewrite Count: 10 slots\n    Prewrite Slot Size: 33 blocks\n    Prewrite Total Size: 330 blocks\n"
                "Original device:\n    Size: 3936 blocks\n" +
                table({"Okay", "Okay", "Okay", "Okay"}) + "\n");
  // The short form gives -k and the interlace though kLine has neither; the slot count of 10 is
  // left out.
  EXPECT_EQ(print("d20", PRT_SHORT), "d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 c1t3d0s0 -k -i 32b\n");
}

// Takes the unit from no failure to one and then two, checking the state line, the advice and the
// column table after each step.
TEST_F(Raids, FailedColumnsChangeTheStatesAndTheAdvice) {
  ASSERT_EQ(init(kLine), 0) << err();
  ASSERT_TRUE(finish_jobs());
  mdnamelist_t* units = nullptr;
  metanamelist_append(&units, name("d20"));
  // Answers 0 while no column of the listed units has failed, and 1 after the failure below.
  EXPECT_EQ(meta_raid_anycomp_is_err(sp_, units), 0);
  // 20 is the minor number of d20 and 1 the index of the column, c1t1d0s0.
  ASSERT_EQ(mddrv::fail_unit_component(20, 1), 0);
  meta_invalidate_name(name("d20"));
  EXPECT_EQ(meta_raid_anycomp_is_err(sp_, units), 1);
  metafreenamelist(units);
  std::string report = print("d20", 0);
  // Options 0 print no "d20: RAID" line, so the report begins with the state. The cut before the
  // interlace leaves just the state and the advice.
  EXPECT_EQ(report.substr(0, report.find("    Interlace")),
            "    State: Needs Maintenance \n    Invoke: swapcomp d20 c1t1d0s0 <new device>\n");
  EXPECT_NE(report.find(table({"Okay", "Maintenance", "Okay", "Okay"})), std::string::npos) << report;
  // The second failure makes column 3 Last Erred. The advice still names column 1, the first to
  // fail, but now with -f.
  ASSERT_EQ(mddrv::fail_unit_component(20, 3), 0);
  meta_invalidate_name(name("d20"));
  report = print("d20", 0);
  EXPECT_EQ(report.substr(0, report.find("    Interlace")),
            "    State: Needs Maintenance \n    Invoke: swapcomp -f d20 c1t1d0s0 <new device>\n");
  EXPECT_NE(report.find(table({"Okay", "Maintenance", "Okay", "Last Erred"})), std::string::npos) << report;
  // With the times: the unit's and each column's time stamp.
  md_raid_t* r = raid("d20");
  ASSERT_NE(r, nullptr) << err();
  std::string unit_time = meta_print_time(&r->timestamp);
  std::string col0_time = meta_print_time(&r->cols.cols_val[0].timestamp);
  report = print("d20", PRT_TIMES);
  // Up to and including the first newline: the state line with the unit's time behind it.
  EXPECT_EQ(report.substr(0, report.find('\n') + 1), "    State: Needs Maintenance " + unit_time + "\n");
  EXPECT_NE(report.find("\tDevice      Start  Dbase  State        Hot Spare  Time\n"
                        "\tc1t0d0s0      330  No     Okay                    " +
                        col0_time + "\n"),
            std::string::npos)
      << report;
  // Replacing the first failed column of a Last Erred unit needs force.
  mdname_t* newnp = name("c1t4d0s0");
  // The options are 0 in both calls, yet the answers differ: column 1 could be replaced with
  // force, while column 3 is refused for its Last Erred state.
  EXPECT_EQ(meta_raid_replace(sp_, name("d20"), name("c1t1d0s0"), newnp, 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_NEED_FORCE)) << err();
  mdclrerror(&e_);
  EXPECT_EQ(meta_raid_replace(sp_, name("d20"), name("c1t3d0s0"), newnp, 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_COMP, MDE_COMP_BAD_STATE)) << err();
}

// Checks the naming functions on a unit put together by hand, so combinations of unit and column
// state can be set directly without driving the driver there.
TEST_F(Raids, StateNamesAndAdviceFollowTheStates) {
  md_raidcol_t cols[3] = {};
  mdname_t* names[3] = {name("c1t0d0s0"), name("c1t1d0s0"), name("c1t2d0s0")};
  for (int i = 0; i < 3; ++i) cols[i].col_name = names[i];
  md_raid_t r{};
  r.common.name = name("d20");
  // r.cols points at the local array, so a state written to cols[1] in the loop is seen through r.
  // Columns 0 and 2 keep the zero state, which is why the advice names c1t1d0s0.
  r.cols = {3, cols};
  struct Case {
    rus_state_t unit;
    rcs_state_t col1;
    const char* name;
    const char* col_name;
    const char* advice;
  };
  // The unit's name does not follow from its own state alone: RUS_OKAY with a resyncing column
  // reads "Resyncing". RUS_DOI asks for rmunit although column 1 is erred. The advice is compared
  // byte for byte, including the two blanks after -f when the column is Last Erred.
  const Case cases[] = {
      {RUS_INIT, RCS_INIT, "Initializing", "Initializing", nullptr},
      {RUS_OKAY, RCS_OKAY, "Okay", "Okay", nullptr},
      {RUS_ERRED, RCS_ERRED, "Needs Maintenance", "Maintenance", "swapcomp d20 c1t1d0s0 <new device>"},
      {RUS_LAST_ERRED, RCS_ERRED, "Needs Maintenance", "Maintenance", "swapcomp -f d20 c1t1d0s0 <new device>"},
      {RUS_LAST_ERRED, RCS_LAST_ERRED, "Needs Maintenance", "Last Erred", "swapcomp -f  d20 c1t1d0s0 <new device>"},
      {RUS_ERRED, RCS_INIT_ERRED, "Needs Maintenance", "Maintenance", "swapcomp d20 c1t1d0s0 <new device>"},
      {RUS_DOI, RCS_INIT_ERRED, "Initialization Failed", "Maintenance", "rmunit -f d20"},
      {RUS_REGEN, RCS_OKAY, "Regen", "Okay", nullptr},
      {RUS_OKAY, RCS_RESYNC, "Resyncing", "Resyncing", nullptr},
      {static_cast<rus_state_t>(0x40), static_cast<rcs_state_t>(0x40), "invalid", "Unknown", nullptr},
  };
  for (const Case& c : cases) {
    r.state = c.unit;
    cols[1].state = c.col1;
    EXPECT_STREQ(raid_state_to_name(&r, nullptr), c.name) << c.name;
    EXPECT_STREQ(raid_col_state_to_name(&cols[1], nullptr), c.col_name) << c.name;
    // Both sides go through str because the advice is null for states that need no action.
    EXPECT_EQ(str(raid_state_to_action(&r)), str(c.advice)) << c.name;
  }
}

TEST_F(Raids, LinesThatCannotBeARaidAreRefusedAndCreateNothing) {
  struct Case {
    const char* line;
    md_errclass_t cls;
    int code;
  };
  // The limits are probed from outside: -o must lie between 3 and the three columns given, so 2
  // and 4 fail; -w fails at 9 and 101, while 10 and 100 are taken by lines elsewhere in these
  // tests; -i fails at 1b, while 2b is taken.
  const Case cases[] = {
      {"d20 -r c1t0d0s0 c1t1d0s0", MDEC_MD, MDE_MD_BAD_RAID},
      {"d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -o 2", MDEC_VOID, MDE_BAD_COLUMNS},
      {"d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -o 4", MDEC_VOID, MDE_BAD_COLUMNS},
      {"d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -w 9", MDEC_VOID, MDE_BAD_WRITES},
      {"d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -w 101", MDEC_VOID, MDE_BAD_WRITES},
      {"d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -w x", MDEC_VOID, MDE_SYNTAX_ERR},
      {"d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -i 1b", MDEC_VOID, MDE_BAD_INTERLACE},
      {"d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -i 204801b", MDEC_VOID, MDE_BAD_INTERLACE},
      {"d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -q", MDEC_VOID, MDE_BAD_OPTION},
      {"d20 -r -i 32b c1t0d0s0", MDEC_VOID, MDE_BAD_OPTION},
      {"d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -k extra", MDEC_VOID, MDE_SYNTAX_ERR},
      {"d20 -r c1t0d0s0 c1t1d0s0 c1t0d0s0", MDEC_USE, MDE_USE_REPEATED},
      // 1600 blocks of interlace leave no room beside the pre-write area.
      {"d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -i 1600b", MDEC_SYS, ENOSPC},
  };
  for (const Case& c : cases) {
    // A refused line gives -1 and leaves its class and code in e_, which are both compared, so a
    // refusal for another reason does not pass.
    EXPECT_EQ(init(c.line), -1) << c.line;
    EXPECT_TRUE(mdiserror(&e_, c.cls, c.code)) << c.line << ": " << err();
  }
  // Run again so that e_ comes from this very refusal, whichever case stands last in the table.
  EXPECT_EQ(init("d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -i 1600b"), -1);
  EXPECT_STREQ(e_.name, "d20") << "the unit is named";
  mdnamelist_t* nlp = nullptr;
  // The return value is the number of RAIDs found: 0 shows that no refused line left a unit
  // behind.
  EXPECT_EQ(meta_get_raid_names(sp_, &nlp, 0, &e_), 0);
  // The slot counts at the limits are taken, and the short form names them.
  ASSERT_EQ(init("d21 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -w 40"), 0) << err();
  // 16k is 32 blocks of 512 bytes, hence -i 32b in the short form below. Its 10 slots are not
  // printed, while the 40 of d21 are.
  ASSERT_EQ(init("d22 -r c1t3d0s0 c1t4d0s0 c1t5d0s0 -w 10 -i 16k"), 0) << err();
  EXPECT_EQ(print("d21", PRT_SHORT), "d21 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -k -i 32b -w 40\n");
  EXPECT_EQ(print("d22", PRT_SHORT), "d22 -r c1t3d0s0 c1t4d0s0 c1t5d0s0 -k -i 32b\n");
}

// Checks the sizing by its rules instead of fixed results, over small, odd and large interlaces
// and several slot counts.
TEST_F(Raids, PrewriteAreasAreEvenAndHoldTheirSlots) {
  struct Case {
    const char* opts;
    uint32_t interlace;
  };
  for (const Case& c : {Case{"-i 2b", 2}, Case{"-i 7b -w 13", 7}, Case{"-i 64b -w 17", 64}, Case{"-i 2b -w 100", 2}}) {
    std::string line = std::string("d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 ") + c.opts;
    ASSERT_EQ(init(line), 0) << line << ": " << err();
    void* rec = meta_get_mdunit(sp_, name("d20"), &e_);
    ASSERT_NE(rec, nullptr) << err();
    uint32_t slot = md_be32_get(rec, MD_RAID_PW_SLOT_SIZE_OFF), count = md_be32_get(rec, MD_RAID_PW_COUNT_OFF);
    uint32_t size = md_be32_get(rec, MD_RAID_PW_SIZE_OFF), segs = md_be32_get(rec, MD_RAID_SEGS_PER_COL_OFF);
    // A slot is one block longer than the interlace.
    EXPECT_EQ(slot, c.interlace + 1) << line;
    // An odd product needs padding: 17 slots of 65 blocks make 1105, so an even area for them
    // takes at least 1106.
    EXPECT_EQ(size % 2, 0u) << line;
    EXPECT_GE(size, count * slot) << line;
    // The padding stays below one more slot; otherwise the count would be too low for the area.
    EXPECT_LT(size, (count + 1) * slot) << line;
    // Segments and pre-write area together must fit in the slice; the product is widened to 64
    // bits first.
    EXPECT_LE(uint64_t{segs} * c.interlace + size, uint64_t(kSlice0)) << line;
    // Little may be left over. With interlace 32, 41 segments and 330 blocks take 1642 of 1664,
    // leaving 22, below the limit of 34. If the check above fails, the unsigned difference wraps
    // to a huge value and this one fails too.
    EXPECT_LT(kSlice0 - (uint64_t{segs} * c.interlace + size), uint64_t{c.interlace} + 2) << line;
    Free(rec);
    // The next pass uses the same unit name and the same three columns, so they must be free
    // again. No force is needed although the unit was never brought to Okay.
    ASSERT_EQ(meta_raid_reset(sp_, name("d20"), 0, &e_), 0) << err();
    mddrv::resync_round(1);
  }
}

// Clearing a unit leaves the headers on its columns, and -k depends on them: the columns are
// accepted as they are only if those headers agree with the line.
TEST_F(Raids, ARecreationWithoutInitialisationNeedsTheColumnsInTheirOrder) {
  ASSERT_EQ(init(kLine), 0) << err();
  ASSERT_TRUE(finish_jobs());
  ASSERT_EQ(meta_raid_reset(sp_, name("d20"), CMD_PRINT, &e_), 0) << err();
  // The second and third columns are exchanged, so their headers carry column numbers that do not
  // match their places.
  EXPECT_EQ(init("d20 -r c1t0d0s0 c1t2d0s0 c1t1d0s0 c1t3d0s0 -k"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_RAID_ORDER)) << err();
  ASSERT_EQ(init(std::string(kLine) + " -k"), 0) << err();
  md_raid_t* r = raid("d20");
  ASSERT_NE(r, nullptr) << err();
  // With -k the unit is Okay at once and no job is pending; no finish_jobs call is needed.
  EXPECT_EQ(r->state, RUS_OKAY);
  EXPECT_EQ(r->resync_flags, 0u);
  ASSERT_EQ(meta_raid_reset(sp_, name("d20"), 0, &e_), 0) << err();
  // A header damaged on one column: its segment count no longer agrees.
  std::vector<uint8_t> blk = slice_bytes("c1t2d0s0", 0, 1);
  // The headers were written with 41 segments; 40 on this one column is enough to refuse the whole
  // unit.
  md_be32_put(blk.data(), MD_RPW_SEGS_PER_COL_OFF, 40);
  put_slice_bytes("c1t2d0s0", 0, blk);
  EXPECT_EQ(init(std::string(kLine) + " -k"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_RAID_ORDER)) << err();
  // Columns that never held a RAID.
  EXPECT_EQ(init("d21 -r c1t3d0s0 c1t4d0s0 c1t5d0s0 -k"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_RAID_ORDER)) << err();
  mdnamelist_t* nlp = nullptr;
  EXPECT_EQ(meta_get_raid_names(sp_, &nlp, 0, &e_), 0);
}

// Grows a three-column unit by two and checks it before and after the new columns are initialised.
TEST_F(Raids, AttachedColumnsExtendTheUnitAndInitialise) {
  ASSERT_EQ(init("d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0"), 0) << err();
  ASSERT_TRUE(finish_jobs());
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, name("c1t3d0s0"));
  metanamelist_append(&nlp, name("c1t4d0s0"));
  testing::internal::CaptureStdout();
  int rc = meta_raid_attach(sp_, name("d20"), nlp, CMD_PRINT, &e_);
  // The capture is closed before rc is asserted, so a failed attach does not leave stdout
  // captured.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d20: columns are attached\n");
  metafreenamelist(nlp);
  ASSERT_EQ(rc, 0) << err();
  md_raid_t* r = raid("d20");
  ASSERT_NE(r, nullptr) << err();
  EXPECT_EQ(r->cols.cols_len, 5u);
  // The original count stays at 3 while the column count grows to 5; this difference yields the
  // "Concatenated Devices" section and the -o 3 below.
  EXPECT_EQ(r->orig_ncol, 3u);
  EXPECT_EQ(r->cols.cols_val[4].state, RCS_INIT);
  // Five columns of 1312: 4 x 1312 = 5248, cut to 82 cylinders.
  EXPECT_EQ(r->common.size, 82 * 64);
  ASSERT_TRUE(finish_jobs());
  std::string report = print("d20", 0);
  // Two attached columns of 1312 blocks each give 2624. Their data starts at block 330 like that
  // of the original ones.
  EXPECT_NE(report.find("Concatenated Devices:\n    Size: 2624 blocks\n"
                        "\tDevice     Start Block  Dbase State        Hot Spare\n"
                        "\tc1t3d0s0        330     No    Okay         \n"
                        "\tc1t4d0s0        330     No    Okay         \n\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(print("d20", PRT_SHORT), "d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 c1t3d0s0 c1t4d0s0 -k -i 32b -o 3\n");
  // A column in use elsewhere is refused before anything changes.
  nlp = nullptr;
  // c1t1d0s0 is already a column of d20 itself; the count of 5 afterwards shows that the unit was
  // left alone.
  metanamelist_append(&nlp, name("c1t1d0s0"));
  EXPECT_EQ(meta_raid_attach(sp_, name("d20"), nlp, 0, &e_), -1);
  metafreenamelist(nlp);
  r = raid("d20");
  ASSERT_NE(r, nullptr) << err();
  EXPECT_EQ(r->cols.cols_len, 5u);
}

// Reads the pool, takes it away and then tries one that does not exist. The pool is created first
// because the RAID's line refers to it by name.
TEST_F(Raids, TheHotSparePoolIsReadAndChanged) {
  ASSERT_EQ(init("hsp001"), 0) << err();
  ASSERT_EQ(init(std::string(kLine) + " -h hsp001"), 0) << err();
  mr_params_t params;
  ASSERT_EQ(meta_raid_get_params(sp_, name("d20"), &params, &e_), 0) << err();
  EXPECT_EQ(params.change_hsp_id, 0);
  EXPECT_EQ(params.hsp_id, pool("hsp001")->hsp);
  // Reading leaves change_hsp_id at 0, so it is set to 1 before the new hsp_id is handed over.
  // MD_HSP_NONE leaves the unit without a pool, as reading it back confirms.
  params.change_hsp_id = 1;
  params.hsp_id = MD_HSP_NONE;
  ASSERT_EQ(meta_raid_set_params(sp_, name("d20"), &params, &e_), 0) << err();
  ASSERT_EQ(meta_raid_get_params(sp_, name("d20"), &params, &e_), 0) << err();
  EXPECT_EQ(params.hsp_id, MD_HSP_NONE);
  // A pool that does not exist is refused by the driver.
  params.change_hsp_id = 1;
  params.hsp_id = 77;
  EXPECT_EQ(meta_raid_set_params(sp_, name("d20"), &params, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_HSP, MDE_HSP_BAD)) << err();
}

TEST_F(Raids, ClearingFreesTheColumnsAndAStripeOnThemIsRefusedBefore) {
  // The unit is not brought to Okay, so its initialisation is still pending when it is cleared
  // below.
  ASSERT_EQ(init(kLine), 0) << err();
  // The library's scan of the RAID columns finds it first.
  EXPECT_EQ(init("d30 1 1 c1t2d0s0"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_REPEATED)) << err();
  // The error names the unit that holds the slice, not the d30 that was asked for.
  EXPECT_STREQ(e_.info.use_error.where, "d20");
  testing::internal::CaptureStdout();
  int rc = meta_raid_reset(sp_, name("d20"), CMD_PRINT, &e_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d20: RAID is cleared\n");
  ASSERT_EQ(rc, 0) << err();
  EXPECT_EQ(mddrv::resync_round(1), 0) << "the initialisation went with the unit";
  // The same line that was refused above now succeeds, which shows that the column was released.
  EXPECT_EQ(init("d30 1 1 c1t2d0s0"), 0) << err();
}

}  // namespace
