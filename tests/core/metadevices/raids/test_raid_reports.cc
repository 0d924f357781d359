// The long report of a RAID byte for byte in every state the driver gives
// it, with the times and the pre-write details: each case drives the unit
// there through the driver stand-in, and the expected text is put
// together from the report's formats and the unit's own time stamps.
#include <functional>

#include "mddrv_ctl.h"
#include "raid_fixture.h"
#include "userrec.h"

namespace {

using raidtest::Raids;

// Fixture that leaves d20 initialising over four columns; expected() rebuilds the report from
// format strings plus the time stamps the unit itself holds, since those differ from run to run.
class RaidReports : public Raids {
 protected:
  void SetUp() override {
    Raids::SetUp();
    ASSERT_EQ(init("d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 c1t3d0s0"), 0) << err();
  }
  // What the report must say for the unit as the driver holds it now.
  std::string expected(const std::string& state, const std::string& extra, const std::vector<std::string>& cols,
                       const std::vector<std::string>& names) {
    // A null unit is reported and ends in an empty string, so the caller's comparison fails
    // instead of dereferencing null.
    md_raid_t* r = raid("d20");
    EXPECT_NE(r, nullptr) << err();
    if (r == nullptr) return {};
    std::string out = "d20: RAID\n";
    char line[256];
    // The state is padded to 12 places: "Okay" gains eight blanks, while "Needs Maintenance" with
    // its 17 characters goes in whole.
    std::snprintf(line, sizeof line, "    State: %-12s %s\n", state.c_str(), meta_print_time(&r->timestamp));
    out += line;
    out += extra;
    out += "    Interlace: 32 blocks\n    Size: 3904 blocks\n"
           "    Prewrite Count: 10 slots\n    Prewrite Slot Size: 33 blocks\n    Prewrite Total Size: 330 blocks\n"
           "Original device:\n    Size: 3936 blocks\n"
           "\tDevice      Start  Dbase  State        Hot Spare  Time\n";
    // One row for each state in cols, so names and the unit must have at least as many entries.
    // The hot spare field stays blank.
    for (size_t c = 0; c < cols.size(); ++c) {
      std::snprintf(line, sizeof line, "\t%-*s  %5ld  %-5s  %-11s  %-9s  %s\n", 10, names[c].c_str(), 330L, "No",
                    cols[c].c_str(), "", meta_print_time(&r->cols.cols_val[c].timestamp));
      out += line;
    }
    return out + "\n";
  }
};

TEST_F(RaidReports, EachStateReadsAsItsReport) {
  const std::vector<std::string> names = {"c1t0d0s0", "c1t1d0s0", "c1t2d0s0", "c1t3d0s0"};
  const std::vector<std::string> replaced = {"c1t0d0s0", "c1t4d0s0", "c1t2d0s0", "c1t3d0s0"};
  // The cases build on one another: drive starts from the state the case before left, so their
  // order matters. swapped is set from the replacement on, when column 1 is c1t4d0s0.
  struct Case {
    const char* what;
    std::function<void()> drive;
    std::string state, extra;
    std::vector<std::string> cols;
    bool swapped;
  };
  // Passed below as a pointer range; pointers to strings do not convert to strings, so the braces
  // pick the vector's range constructor and copy four entries.
  const std::string init4[] = {"Initializing", "Initializing", "Initializing", "Initializing"};
  const Case cases[] = {
      {"initialising", [] {}, "Initializing", "    Initialization in progress: 0% done\n",
       {init4, init4 + 4}, false},
      {"okay", [&] { ASSERT_TRUE(finish_jobs()); }, "Okay", "", {"Okay", "Okay", "Okay", "Okay"}, false},
      {"erred", [] { ASSERT_EQ(mddrv::fail_unit_component(20, 1), 0); }, "Needs Maintenance",
       "    Invoke: swapcomp d20 c1t1d0s0 <new device>\n", {"Okay", "Maintenance", "Okay", "Okay"}, false},
      {"resyncing",
       [&] { ASSERT_EQ(meta_raid_replace(sp_, name("d20"), name("c1t1d0s0"), name("c1t4d0s0"), 0, &e_), 0) << err(); },
       "Resyncing", "    Resync in progress: 0% done\n", {"Okay", "Resyncing", "Okay", "Okay"}, true},
      {"resynced", [&] { ASSERT_TRUE(finish_jobs()); }, "Okay", "", {"Okay", "Okay", "Okay", "Okay"}, true},
      {"regenerating", [&] { ASSERT_EQ(meta_raid_regen_byname(sp_, name("d20"), 1, &e_), 0) << err(); }, "Regen",
       "    Parity regeneration in progress: 0% done\n", {"Okay", "Okay", "Okay", "Okay"}, true},
      {"last erred",
       [&] {
         // The regeneration begun by the case before must end first. Column 0 then fails as
         // Maintenance and column 3, failing second, as Last Erred.
         ASSERT_TRUE(finish_jobs());
         ASSERT_EQ(mddrv::fail_unit_component(20, 0), 0);
         ASSERT_EQ(mddrv::fail_unit_component(20, 3), 0);
       },
       "Needs Maintenance", "    Invoke: swapcomp -f d20 c1t0d0s0 <new device>\n",
       {"Maintenance", "Okay", "Okay", "Last Erred"}, true},
  };
  for (const Case& c : cases) {
    c.drive();
    // An ASSERT inside drive returns only from the lambda, so the loop has to stop here itself or
    // later cases would run from a wrong state.
    if (HasFatalFailure()) return;
    // Without this the name could still carry the unit as it was before drive changed it.
    meta_invalidate_name(name("d20"));
    EXPECT_EQ(print("d20", PRT_HEADER | PRT_TIMES | PRT_DEBUG),
              expected(c.state, c.extra, c.cols, c.swapped ? replaced : names))
        << c.what;
  }
}

TEST_F(RaidReports, AColumnFailingWhileTheUnitInitialisesFailsTheInitialisation) {
  // At this pace one round does only part of the work, so the job is still open when the driver
  // restarts and when column 2 fails.
  ASSERT_EQ(mddrv::write_resync_pace(100000), 0);
  EXPECT_EQ(mddrv::resync_round(1), 1);
  // The job goes on after the driver restarts, where it left off.
  ASSERT_EQ(mddrv::restart_driver(), 0);
  md_raid_t* r = raid("d20");
  ASSERT_NE(r, nullptr) << err();
  EXPECT_EQ(r->resync_flags, MD_RI_INITIALIZE);
  EXPECT_GT(r->percent_done, 0);
  ASSERT_EQ(mddrv::fail_unit_component(20, 2), 0);
  meta_invalidate_name(name("d20"));
  EXPECT_EQ(print("d20", PRT_HEADER | PRT_TIMES | PRT_DEBUG).substr(0, 10), "d20: RAID\n");
  // Fetched again because the name was invalidated after the failure; the earlier pointer
  // describes the unit before it.
  r = raid("d20");
  ASSERT_NE(r, nullptr) << err();
  EXPECT_STREQ(raid_state_to_name(r, nullptr), "Initialization Failed");
  EXPECT_STREQ(raid_state_to_action(r), "rmunit -f d20");
  EXPECT_STREQ(raid_col_state_to_name(&r->cols.cols_val[2], nullptr), "Maintenance");
  // Nothing but clearing helps: the columns are not replaced.
  EXPECT_EQ(meta_raid_replace(sp_, name("d20"), name("c1t2d0s0"), name("c1t4d0s0"), 0, &e_), -1);
  // Only the presence of an error is checked, not its code; it is cleared so the reset starts with
  // an empty e_.
  EXPECT_FALSE(mdisok(&e_));
  mdclrerror(&e_);
  // Cleared with force, as the advice above says with its -f.
  ASSERT_EQ(meta_raid_reset(sp_, name("d20"), CMD_FORCE, &e_), 0) << err();
}

}  // namespace
