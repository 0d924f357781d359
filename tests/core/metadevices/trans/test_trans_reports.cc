// Trans units and their logs in reports, byte for byte: each log state
// with times and driver details, shared logs printed once after every
// trans unit, and the advice that repairs an erred shared log.
#include <cstdio>
#include <cstring>

#include "trans_fixture.h"

namespace {

using transtest::Trans;

// Both units share the log c1t2d0s7, so a test can set a state through one unit and read it
// through the other. SetUp makes d10 first, and the expected texts rely on that order, as in
// "Logging device for d10 d11".
class Reports : public Trans {
 protected:
  void SetUp() override {
    Trans::SetUp();
    ASSERT_EQ(init("d10 -t c1t0d0s0 c1t2d0s7"), 0) << err();
    ASSERT_EQ(init("d11 -t c1t1d0s0 c1t2d0s7"), 0) << err();
  }
  // Returns the log section alone. Logs are not printed with the units: meta_trans_print collects
  // them in lognlp, and meta_logs_print then prints from that list. So the first pass has to run
  // even though its text is thrown away, and the list is freed here at the end.
  std::string logs(mdprtopts_t options) {
    mdnamelist_t* lognlp = nullptr;
    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    EXPECT_EQ(meta_trans_print(sp_, nullptr, "report", fp, options, &lognlp, &e_), 0) << err();
    std::fclose(fp);
    std::free(buf);
    buf = nullptr;
    fp = open_memstream(&buf, &len);
    EXPECT_EQ(meta_logs_print(sp_, lognlp, "report", fp, options, &e_), 0) << err();
    std::fclose(fp);
    // open_memstream settles buf and len only at a flush or close, so the copy comes after fclose.
    // The buffer then belongs to the caller and needs its own free.
    std::string out(buf, len);
    std::free(buf);
    metafreenamelist(lognlp);
    return out;
  }
};

const char kTransD10[] =
    "d10: Trans\n"
    "    State: Okay         \n"
    "    Size: 121600 blocks\n"
    "    Master Device: c1t0d0s0\n"
    "    Logging Device: c1t2d0s7\n"
    "\n"
    "\tMaster Device Start Block  Dbase\n"
    "\tc1t0d0s0             0     No   \n"
    "\n";

TEST_F(Reports, TheShortFormReadsBackAndTheLongFormShowsEachUnitAndTheSharedLogOnce) {
  EXPECT_EQ(print("d10", PRT_HEADER), kTransD10);
  EXPECT_EQ(print("", PRT_SHORT), "d10 -t c1t0d0s0 c1t2d0s7\nd11 -t c1t1d0s0 c1t2d0s7\n");
  std::string d11 = kTransD10;
  d11.replace(d11.find("d10"), 3, "d11");
  // The master's name stands in two places, the "Master Device" line and the table row. The first
  // replacement removes the first match, so the same search then finds the second. Both names have
  // eight characters, which keeps the columns aligned.
  d11.replace(d11.find("c1t0d0s0"), 8, "c1t1d0s0");
  d11.replace(d11.find("c1t0d0s0"), 8, "c1t1d0s0");
  EXPECT_EQ(print("", PRT_HEADER), std::string(kTransD10) + d11 +
                                       "c1t2d0s7: Logging device for d10 d11\n"
                                       "    State: Okay         \n"
                                       "    Size: 7342 blocks\n"
                                       "\n"
                                       "\tLogging Device Start Block  Dbase\n"
                                       "\tc1t2d0s7           1778     No   \n"
                                       "\n");
}

TEST_F(Reports, EachLogStateWithItsTimeAndTheDriversFill) {
  struct Case {
    uint32_t error;
    const char* state;
  } cases[] = {{0, "Okay"}, {LDL_ERROR, "Error"}, {LDL_HERROR, "Hard Error"}, {LDL_ERROR | LDL_HERROR, "Error"}};
  // With both error bits set the state reads "Error", so LDL_ERROR outranks LDL_HERROR.
  for (const Case& c : cases) {
    mddrv::TransReport r;
    r.log_error = c.error;
    r.head = 100;
    // 3442 of 7342 blocks is 46.9%, and the report shows 46%, so the percentage is cut off, not
    // rounded.
    r.tail = 4000;  // wrapped: 100 + 7342 - 4000 blocks in use
    // Ten percent of 3700368 is 370036.8, so 370037 is the smallest whole count that reaches 10%.
    r.resv = 370037;
    report("d11", r);  // the fill shown is the last unit's on the log
    // Fetched again in each pass, because report() flushes the name cache and replaces sp_. The
    // time is taken from the record since it differs from run to run.
    md_trans_t* t = trans("d10");
    ASSERT_NE(t, nullptr) << err();
    md_timestamp_t tv = t->log_timestamp;
    std::string when = meta_print_time(&tv);
    // The state fills 13 columns before the time: "Okay" gets 9 spaces, "Hard Error" 3. Without
    // PRT_TIMES the padding stays as trailing blanks, which the other expected texts contain.
    std::string state = "    State: " + std::string(c.state) + std::string(13 - std::strlen(c.state), ' ') + when + "\n";
    std::string invoke = c.error == 0 ? "" : "    Invoke: fsck /dev/md/rdsk/d10 /dev/md/rdsk/d11\n";
    // PRT_DEBUG adds the Transfer Size, Full and Reserved lines, and PRT_TIMES the time after the
    // state.
    EXPECT_EQ(logs(PRT_HEADER | PRT_DEBUG | PRT_TIMES),
              "c1t2d0s7: Logging device for d10 d11\n" + state + invoke +
                  "    Size: 7342 blocks\n"
                  "    Transfer Size: 256 blocks\n"
                  "    Full: 46% (3442 of 7342 blocks)\n"
                  "    Reserved: 10% (370037 of 3700368 bytes)\n"
                  "\n"
                  "\tLogging Device Start Block  Dbase\n"
                  "\tc1t2d0s7           1778     No   \n"
                  "\n")
        << c.state;
    // The trans unit shows the log's state and points at the log.
    std::string unit = print("d10", PRT_HEADER);
    EXPECT_NE(unit.find("    State: " + std::string(c.state)), std::string::npos) << unit;
    EXPECT_EQ(unit.find(FIX_MSG) != std::string::npos, c.error != 0) << unit;
  }
}

TEST_F(Reports, TheAdviceForASharedLogUnmountsChecksAndMountsAgain) {
  mddrv::TransReport r;
  r.log_error = LDL_ERROR;
  r.debug = 0xfff;
  report("d10", r);
  // Only d11 is mounted, so the advice has umount and mount lines for d11 alone, while fsck names
  // both units because they share the erred log.
  mount("d11", "/tmp/fs");
  md_trans_t* t = trans("d10");
  ASSERT_NE(t, nullptr);
  mdnamelist_t* nlp = nullptr;
  ASSERT_EQ(meta_get_trans_names(sp_, &nlp, 0, &e_), 2) << err();
  char* advice = mt_l_error_to_action(sp_, nlp, t->log_name, &e_);
  ASSERT_NE(advice, nullptr) << err();
  EXPECT_STREQ(advice,
               "\n"
               "            umount /tmp/fs\n"
               "            fsck /dev/md/rdsk/d10 /dev/md/rdsk/d11\n"
               "            mount /dev/md/dsk/d11 /tmp/fs\n");
  Free(advice);
  metafreenamelist(nlp);
  // The debug modes print under PRT_HEADER alone, without PRT_DEBUG.
  EXPECT_EQ(print("d10", PRT_HEADER),
            "d10: Trans\n"
            "    State: Error        \n"
            "    To Fix: Please refer to the log device's status.\n"
            "    Debug Modes: TRANSACT METADATA WRITES LOGWRITES MAP TRACE SIZE NOASYNC FORCEROLL SCAN PREWRITE\n"
            "    Size: 121600 blocks\n"
            "    Master Device: c1t0d0s0\n"
            "    Logging Device: c1t2d0s7\n"
            "\n"
            "\tMaster Device Start Block  Dbase\n"
            "\tc1t0d0s0             0     No   \n"
            "\n");
}

TEST_F(Trans, MetadevicesUnderATransUnitPrintAfterIt) {
  ASSERT_EQ(init("d20 1 1 c1t3d0s0"), 0) << err();
  ASSERT_EQ(init("d30 1 1 c1t3d0s7"), 0) << err();
  ASSERT_EQ(init("d12 -t d20 d30"), 0) << err();
  std::string all = print("", PRT_HEADER);
  std::string unit = print("d12", PRT_HEADER);
  // A master that is itself a metadevice gets no start block table; its own report follows the
  // blank line instead.
  EXPECT_EQ(unit.substr(0, unit.find("d20: Concat/Stripe")),
            "d12: Trans\n"
            "    State: Okay         \n"
            "    Size: 121600 blocks\n"
            "    Master Device: d20\n"
            "    Logging Device: d30\n"
            "\n");
  EXPECT_NE(unit.find("d20: Concat/Stripe\n    Size: 121600 blocks\n"), std::string::npos) << unit;
  // The log's report: the units on it, then the log unit itself.
  size_t at = all.find("d30: Logging device for d12\n");
  ASSERT_NE(at, std::string::npos) << all;
  // Searching from at skips the trans units' own reports. The match also shows that d30's report
  // directly follows the log's size, with no slice table between them.
  EXPECT_NE(all.find("    Size: 8862 blocks\n\nd30: Concat/Stripe\n", at), std::string::npos) << all;
  // The units under it print once, as parts of the trans unit and its log.
  EXPECT_EQ(all.find("d20: Concat/Stripe"), all.rfind("d20: Concat/Stripe")) << all;
}

// Works on bare md_trans_t records, so no driver or set is needed. The cases fix the precedence:
// detached, detaching, attaching, then the log's error. A flag outside these, such as 0x10, leaves
// the choice to the log.
TEST(TransStates, TheFlagsNameTheStateBeforeTheLogAndSilenceTheAdvice) {
  struct Case {
    mt_flags_t flags;
    mt_l_error_t log_error;
    const char* state;
    bool advice;
  } cases[] = {
      {0, 0, "Okay", false},
      {0, LDL_HERROR, "Hard Error", true},
      {TRANS_DETACHED, LDL_ERROR, "Detached", false},
      {TRANS_DETACHED | TRANS_DETACHING, 0, "Detached", false},
      {TRANS_DETACHING | TRANS_ATTACHING, LDL_ERROR, "Detaching", false},
      {TRANS_ATTACHING, LDL_HERROR, "Attaching", false},
      {0x10, LDL_ERROR | LDL_HERROR, "Error", true},
  };
  for (const Case& c : cases) {
    md_trans_t t{};
    t.flags = c.flags;
    t.log_error = c.log_error;
    t.timestamp = {5, 6};
    t.log_timestamp = {7, 8};
    md_timestamp_t tv{};
    EXPECT_STREQ(mt_flags_to_name(&t, &tv), c.state) << c.flags;
    // The time is the unit's own (5) even where the state's name comes from the log; the log's
    // time (7) comes only from mt_l_error_to_name.
    EXPECT_EQ(tv.tv_sec, 5);
    char* advice = mt_flags_to_action(&t);
    // Advice appears only when the log's error decides the state: TRANS_ATTACHING with LDL_HERROR
    // gives none, while LDL_HERROR with no flags does.
    EXPECT_EQ(advice != nullptr, c.advice) << c.flags;
    if (advice != nullptr) {
      EXPECT_STREQ(advice, FIX_MSG);
    }
    Free(advice);
    // The log's own state ignores the unit's flags, so a detached unit with LDL_ERROR still yields
    // "Error" here.
    EXPECT_STREQ(mt_l_error_to_name(&t, &tv), c.log_error & LDL_ERROR ? "Error" : c.log_error ? "Hard Error" : "Okay");
    EXPECT_EQ(tv.tv_sec, 7);
  }
  EXPECT_EQ(mt_flags_to_action(nullptr), nullptr);
}

}  // namespace
