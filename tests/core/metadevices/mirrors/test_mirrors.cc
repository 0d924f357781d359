// Mirrors of stripes through the library on the driver stand-in: lines and
// their refusals, the record read back, submirrors taken out and brought
// back, a resync that really copies the blocks, component failures turning
// submirror states, replacing and enabling, option names and clearing.
#include <cstring>

#include "mirror_fixture.h"

namespace {

using unittest::Mirrors;
using unittest::str;

// Size in 512-byte blocks of slice 0 of a disk, and so of a mirror of one-slice stripes. Byte
// offsets are made from it by multiplying by 512.
constexpr long kSlice0 = 121600;

TEST_F(Mirrors, ConfigurationLinesAreRefusedWithTheirOwnErrors) {
  struct Case {
    const char* line;
    md_errclass_t errclass;
    int code;
    // Null where only the error's class and code are compared, not its wording.
    const char* text;
  } cases[] = {
      {"d20 -m d10 d11 d12 d13 d14", MDEC_MD, MDE_MD_MAX_SUBMIRRORS, "d20: error: mirror has maximum number of submirrors"},
      {"d20 -m d10 -g -r", MDEC_VOID, MDE_BAD_READ_OPT, "d20: \"-r\": error: invalid read option"},
      {"d20 -m d10 -r -r", MDEC_VOID, MDE_BAD_READ_OPT, "d20: \"-r\": error: invalid read option"},
      {"d20 -m d10 -S -S", MDEC_VOID, MDE_BAD_WRITE_OPT, "d20: \"-S\": error: invalid write option"},
      {"d20 -m d10 10", MDEC_VOID, MDE_BAD_PASS, "d20: \"10\": error: invalid pass number"},
      {"d20 -m d10 -x", MDEC_VOID, MDE_BAD_OPTION, "d20: \"-x\": error: illegal option"},
      {"d20 -m -g d10", MDEC_VOID, MDE_BAD_OPTION, "d20: \"-g\": error: illegal option"},
      {"d20 -m", MDEC_MD, MDE_MD_FEW_SUBMIRRORS, "d20: error: not enough submirrors specified"},
      {"d20 -m 1", MDEC_MD, MDE_MD_FEW_SUBMIRRORS, "d20: error: not enough submirrors specified"},
      {"d20 -m d10 2 d11", MDEC_VOID, MDE_SYNTAX_ERR, "d20: \"d11\": error: syntax error"},
      {"d20 -m c1t5d0s0", MDEC_DEV, MDE_DEV_NOT_META, nullptr},
      {"d20 -m d10 d10", MDEC_USE, MDE_USE_REPEATED, "d10: error: has appeared more than once in the specification of d20"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(init(c.line), -1) << c.line;
    EXPECT_EQ(e_.errclass, c.errclass) << c.line << ": " << err();
    // The code is read through void_error for errors of other classes as well, so the check
    // depends on those members keeping their error number in the same place.
    EXPECT_EQ(e_.info.void_error.errnum, c.code) << c.line << ": " << err();
    if (c.text != nullptr) {
      EXPECT_NE(err().find(c.text), std::string::npos) << c.line << ": " << err();
    }
    // The next line must start from what the driver holds, not from names and units cached while
    // the refused one was parsed.
    forget();
  }
  // Nothing was made, nothing is left named.
  mdnamelist_t* nlp = nullptr;
  // The call returns the number of mirrors found, so 0 means that no refused line made one.
  EXPECT_EQ(meta_get_mirror_names(sp_, &nlp, 0, &e_), 0) << err();
  forget();
  // d10 is named in most of the refused lines, some of which fail only after it was accepted, so a
  // parent set too early would show here.
  EXPECT_EQ(meta_get_unit(sp_, name("d10"), &e_)->parent, MD_NO_PARENT);
  mdclrerror(&e_);
  // A unit there already.
  ASSERT_EQ(init("d20 -m d10"), 0) << err();
  // d11 is free, so the refusal can only come from d20 being in place already.
  EXPECT_EQ(init("d20 -m d11"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_ALREADY_SETUP)) << err();
  // A submirror another mirror uses.
  EXPECT_EQ(init("d21 -m d10"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_BAD_UNIT)) << err();
}

TEST_F(Mirrors, ACreatedMirrorReadsBackAndItsShortFormReadsBackAsInput) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int rc = init("d20 -m d10 d11 -g -S 3", CMD_DOIT | CMD_PRINT);
  // Both captures are ended before the result is asserted. Otherwise a failure would return with
  // the output still diverted, and its message would be swallowed.
  std::string out = testing::internal::GetCapturedStdout(), said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0) << err();
  EXPECT_EQ(out, "d20: Mirror is setup\n");
  // Two submirrors given at creation are taken as equal without any copying, hence the warning. It
  // goes to stderr, apart from the setup message on stdout.
  EXPECT_EQ(said,
            "d20: WARNING: This form of mkunit is not recommended.\nThe submirrors may not have the same data.\n"
            "Please see ERRORS in mkunit(1M) for additional information.\n");
  md_mirror_t* m = mirror("d20");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->common.type, MD_TYPE_MIRROR);
  EXPECT_EQ(m->common.size, kSlice0);
  EXPECT_EQ(m->common.capabilities, MD_CAN_PARENT | MD_CAN_SP);
  EXPECT_EQ(m->read_option, MM_RD_GEOMETRIC);
  EXPECT_EQ(m->write_option, MM_WR_SERIAL);
  EXPECT_EQ(m->pass_num, 3);
  // No resync was started, and a mirror with none under way reports 100.
  EXPECT_EQ(m->percent_done, 100);
  EXPECT_STREQ(m->submirrors[0].sub_name->cname, "d10");
  EXPECT_STREQ(m->submirrors[1].sub_name->cname, "d11");
  EXPECT_EQ(m->submirrors[0].state, SMS_RUNNING);
  // Slots beyond the submirrors in use have a null name and state 0.
  EXPECT_EQ(m->submirrors[2].sub_name, nullptr);
  EXPECT_EQ(m->submirrors[2].state, 0u);
  minor_t d20 = MD_DEV_MINOR(name("d20")->dev);
  EXPECT_EQ(meta_get_unit(sp_, name("d11"), &e_)->parent, d20);
  mm_params_t params;
  ASSERT_EQ(meta_mirror_get_params(sp_, name("d20"), &params, &e_), 0) << err();
  EXPECT_EQ(params.read_option, MM_RD_GEOMETRIC);
  EXPECT_EQ(params.pass_num, 3);
  // The struct was not initialised by the test, so the zero has to come from the call.
  EXPECT_EQ(params.change_pass_num, 0);

  std::string line = print("d20", PRT_SHORT);
  EXPECT_EQ(line, "d20 -m d10 d11 -g -S 3\nd10 1 1 c1t0d0s0\nd11 1 1 c1t1d0s0\n");
  // Cleared with everything below it, the first line makes it again.
  ASSERT_EQ(meta_mirror_reset(sp_, name("d20"), CMD_RECURSE, &e_), 0) << err();
  forget();
  // The setup made five stripes, d10 to d14. The recursive reset took d10 and d11 along with the
  // mirror, which leaves three.
  EXPECT_EQ(stripe_count(), 3);
  // The short form prints the mirror ahead of its stripes, but a mirror line needs its stripes to
  // exist. They are therefore made first, and only the first printed line is fed back.
  ASSERT_EQ(init("d10 1 1 c1t0d0s0"), 0) << err();
  ASSERT_EQ(init("d11 1 1 c1t1d0s0"), 0) << err();
  ASSERT_EQ(init(line.substr(0, line.find('\n'))), 0) << err();
  forget();
  EXPECT_EQ(print("d20", PRT_SHORT), line);
  // Defaults print no flags; a line without a pass number gets 1.
  ASSERT_EQ(init("d21 -m d12"), 0) << err();
  forget();
  EXPECT_EQ(print("d21", PRT_SHORT), "d21 -m d12 1\nd12 1 1 c1t2d0s0\n");
  // A mirror's submirror cannot be cleared on its own.
  EXPECT_EQ(meta_reset_by_name(sp_, name("d12"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_IN_USE)) << err();
}

// Patterns at the start, the middle and the end of the mirror show how far the copy has come. The
// pace is set to zero, then slow, then zero again, then fast, so that each stage can be looked at
// while it holds still.
TEST_F(Mirrors, AnAttachedSubmirrorIsFilledFromTheOthersAtThePaceAndTheResyncEndsByItself) {
  ASSERT_EQ(init("d20 -m d10"), 0) << err();
  const size_t kBytes = 1 << 20;
  std::string first = pattern('a', kBytes), last = pattern('z', 4096);
  ASSERT_EQ(write_unit("d20", 0, first), static_cast<ssize_t>(kBytes));
  // The last 8 blocks, 4096 bytes, end exactly at the end of the mirror, so a copy that stops
  // short of it is noticed.
  ASSERT_EQ(write_unit("d20", (kSlice0 - 8) * 512, last), 4096);
  pace(0);
  testing::internal::CaptureStdout();
  int rc1 = meta_mirror_attach(sp_, name("d20"), name("d11"), CMD_PRINT, &e_);
  std::string said1 = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc1, 0) << err();
  EXPECT_EQ(said1, "d20: submirror d11 is attached\n");
  EXPECT_TRUE(resyncing("d20"));
  EXPECT_EQ(percent_done("d20"), 0);
  EXPECT_EQ(mirror("d20")->submirrors[1].state, SMS_ATTACHED);
  // Written while it is being filled: the write lands on both.
  std::string mid = pattern('m', 8192);
  ASSERT_EQ(write_unit("d20", 50000 * 512, mid), 8192);
  EXPECT_EQ(read_slice("c1t1d0", 0, 50000 * 512, 8192), mid);
  // The start of the new disk still differs from the source, so the bytes found at block 50000
  // came from the write and not from the resync.
  EXPECT_NE(read_slice("c1t1d0", 0, 0, 4096), first.substr(0, 4096));

  // Half-way, stopped, it stays where it is.
  pace(40000);
  int done = 0;
  // At 40000 blocks a second the whole copy takes about 3 s and 20 % about 0.6 s. The loop waits
  // up to 200 times 20 ms, or 4 s, but leaves at 20 %, well before the end.
  for (int i = 0; i < 200 && (done = percent_done("d20")) < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pace(0);
  // The worker may still be finishing a step begun at the old pace, so it gets time to settle
  // before the value that must stay unchanged is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = percent_done("d20");
  EXPECT_GT(done, 0);
  EXPECT_LT(done, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(percent_done("d20"), done);
  EXPECT_TRUE(resyncing("d20"));

  pace(200000);
  ASSERT_TRUE(wait_resync("d20"));
  EXPECT_EQ(percent_done("d20"), 100);
  EXPECT_EQ(mirror("d20")->submirrors[1].state, SMS_RUNNING);
  EXPECT_EQ(read_slice("c1t1d0", 0, 0, kBytes), first);
  EXPECT_EQ(read_slice("c1t1d0", 0, (kSlice0 - 8) * 512, 4096), last);
  // The write made during the fill must outlast it: the resync passes over block 50000 later and
  // must not put older data there.
  EXPECT_EQ(read_slice("c1t1d0", 0, 50000 * 512, 8192), mid);
}

TEST_F(Mirrors, SubmirrorsAttachedTogetherAreFilledOneAfterTheOther) {
  ASSERT_EQ(init("d20 -m d10"), 0) << err();
  std::string data = pattern('q', 8192);
  ASSERT_EQ(write_unit("d20", 0, data), 8192);
  // With the pace at zero neither submirror gets any data before d11 is detached. The last check,
  // that c1t1d0 lacks the data, depends on this.
  pace(0);
  ASSERT_EQ(meta_mirror_attach(sp_, name("d20"), name("d11"), 0, &e_), 0) << err();
  ASSERT_EQ(meta_mirror_attach(sp_, name("d20"), name("d12"), 0, &e_), 0) << err();
  md_mirror_t* m = mirror("d20");
  // Both show the same state although only one is being filled, so the state alone does not tell
  // which one is waiting.
  EXPECT_EQ(m->submirrors[1].state, SMS_ATTACHED);
  EXPECT_EQ(m->submirrors[2].state, SMS_ATTACHED);
  // The first one waiting is being filled; detached, the next one is.
  ASSERT_EQ(meta_mirror_detach(sp_, name("d20"), name("d11"), 0, &e_), 0) << err();
  EXPECT_TRUE(resyncing("d20"));
  EXPECT_EQ(percent_done("d20"), 0);
  pace(400000);
  ASSERT_TRUE(wait_resync("d20"));
  // Each call of mirror drops the cached units and fetches them anew, so the earlier pointer must
  // not be used for the new states.
  m = mirror("d20");
  // The slot of the detached submirror is emptied but not closed up: d12 stays at index 2.
  EXPECT_EQ(m->submirrors[1].state, 0u);
  EXPECT_EQ(m->submirrors[2].state, SMS_RUNNING);
  EXPECT_EQ(read_slice("c1t2d0", 0, 0, 8192), data);
  EXPECT_NE(read_slice("c1t1d0", 0, 0, 8192), data);
}

TEST_F(Mirrors, OfflineOnlineAndDetachNeverLeaveTheMirrorWithoutAReadableSubmirror) {
  ASSERT_EQ(init("d20 -m d10"), 0) << err();
  pace(0);
  ASSERT_EQ(meta_mirror_attach(sp_, name("d20"), name("d11"), 0, &e_), 0) << err();
  // The new one holds no good copy yet: the old one stays.
  EXPECT_EQ(meta_mirror_offline(sp_, name("d20"), name("d10"), 0, &e_), -1);
  // Offline and detach are both refused here, but with different errors: this one says that no
  // readable submirror would be left, the next that the last one cannot be detached.
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_NO_READABLE)) << err();
  EXPECT_EQ(meta_mirror_detach(sp_, name("d20"), name("d10"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_LAST_SUBMIRROR_DETACH)) << err();
  pace(400000);
  ASSERT_TRUE(wait_resync("d20"));

  testing::internal::CaptureStdout();
  int rc2 = meta_mirror_offline(sp_, name("d20"), name("d11"), CMD_PRINT, &e_);
  std::string said2 = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc2, 0) << err();
  EXPECT_EQ(said2, "d20: submirror d11 is offlined\n");
  EXPECT_EQ(mirror("d20")->submirrors[1].state, SMS_OFFLINE);
  // An offline submirror takes no writes, and catches up once online.
  std::string data = pattern('o', 4096);
  ASSERT_EQ(write_unit("d20", 4096, data), 4096);
  EXPECT_NE(read_slice("c1t1d0", 0, 4096, 4096), data);
  // d11 is offline and has missed a write, so d10 is again the only complete copy and has to stay.
  EXPECT_EQ(meta_mirror_detach(sp_, name("d20"), name("d10"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_LAST_SUBMIRROR_DETACH)) << err();
  pace(0);
  testing::internal::CaptureStdout();
  int rc3 = meta_mirror_online(sp_, name("d20"), name("d11"), CMD_PRINT, &e_);
  std::string said3 = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc3, 0) << err();
  EXPECT_EQ(said3, "d20: submirror d11 is onlined\n");
  // The state differs from the SMS_ATTACHED of a newly attached submirror, so a return from
  // offline can be told from a first fill. The zero pace keeps it in this state long enough to be
  // seen.
  EXPECT_EQ(mirror("d20")->submirrors[1].state, SMS_OFFLINE_RESYNC);
  EXPECT_TRUE(resyncing("d20"));
  pace(400000);
  ASSERT_TRUE(wait_resync("d20"));
  EXPECT_EQ(read_slice("c1t1d0", 0, 4096, 4096), data);

  // Detached, it is free again; a mirror holds at most four.
  testing::internal::CaptureStdout();
  int rc4 = meta_mirror_detach(sp_, name("d20"), name("d11"), CMD_PRINT, &e_);
  std::string said4 = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc4, 0) << err();
  EXPECT_EQ(said4, "d20: submirror d11 is detached\n");
  forget();
  EXPECT_EQ(meta_get_unit(sp_, name("d11"), &e_)->parent, MD_NO_PARENT);
  EXPECT_EQ(mirror("d20")->submirrors[1].sub_name, nullptr);
  // With d10 these three make four, the most a mirror holds. They need not be filled for the next
  // attach to be refused, as slots are what counts.
  for (const char* s : {"d11", "d12", "d13"}) ASSERT_EQ(meta_mirror_attach(sp_, name("d20"), name(s), 0, &e_), 0) << err();
  EXPECT_EQ(meta_mirror_attach(sp_, name("d20"), name("d14"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_MAX_SUBMIRRORS)) << err();
  // The refused attach left no name behind: d14 is still free to use.
  forget();
  EXPECT_EQ(meta_get_unit(sp_, name("d14"), &e_)->parent, MD_NO_PARENT);
}

// The order of the failures matters: the first one to fail goes stale as writes go on, while the
// second keeps the newest data and has to be the source for the repair.
TEST_F(Mirrors, FailedComponentsTurnTheirSubmirrorsAndAReplacedOneIsFilledAgain) {
  ASSERT_EQ(init("d20 -m d10 d11"), 0) << err();
  std::string data = pattern('f', 65536);
  ASSERT_EQ(write_unit("d20", 0, data), 65536);
  fail("d11", 0);
  md_mirror_t* m = mirror("d20");
  EXPECT_EQ(m->submirrors[1].state, SMS_COMP_ERRED);
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, name("d20"));
  EXPECT_EQ(meta_mirror_anycomp_is_err(sp_, nlp), 1);
  // Reads and writes go on on the good one only.
  std::string more = pattern('g', 4096);
  ASSERT_EQ(write_unit("d20", 0, more), 4096);
  EXPECT_EQ(read_slice("c1t0d0", 0, 0, 4096), more);
  // The old bytes are still there, so the write did not reach the failed submirror. From here on
  // the two disks differ in their first 4096 bytes.
  EXPECT_EQ(read_slice("c1t1d0", 0, 0, 4096), data.substr(0, 4096));
  // The other one failing now holds the last good copy.
  fail("d10", 0);
  m = mirror("d20");
  // The last-erred flag is added to the component error and does not replace it, so both bits are
  // compared.
  EXPECT_EQ(m->submirrors[0].state, SMS_COMP_ERRED | SMS_LAST_ERRED);
  md_stripe_t* d10 = meta_get_stripe(sp_, name("d10"), &e_);
  ASSERT_NE(d10, nullptr) << err();
  EXPECT_EQ(d10->rows.rows_val[0].comps.comps_val[0].state, CS_LAST_ERRED);
  EXPECT_EQ(read_unit("d20", 0, 4096), more);

  // The Maintenance one goes first; it is filled from the last good copy.
  pace(0);
  testing::internal::CaptureStdout();
  int rc5 = meta_mirror_replace(sp_, name("d20"), name("c1t1d0s0"), name("c1t5d0s0"), CMD_PRINT, &e_);
  std::string said5 = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc5, 0) << err();
  EXPECT_EQ(said5, "d20: device c1t1d0s0 is replaced with c1t5d0s0\n");
  m = mirror("d20");
  EXPECT_EQ(m->submirrors[1].state, SMS_COMP_RESYNC);
  EXPECT_TRUE(resyncing("d20"));
  pace(400000);
  ASSERT_TRUE(wait_resync("d20"));
  // The first 4096 bytes are the later write, which only c1t0d0 has. Finding them here proves that
  // the new disk was filled from the last good copy and not from the stale one.
  EXPECT_EQ(read_slice("c1t5d0", 0, 0, 4096), more);
  // The remaining 61440 bytes were not written again and still hold the first pattern.
  EXPECT_EQ(read_slice("c1t5d0", 0, 4096, 65536 - 4096), data.substr(4096));
  EXPECT_EQ(mirror("d20")->submirrors[1].state, SMS_RUNNING);
  // c1t1d0s0 is free again, and was taken out of the name space's use.
  forget();
  EXPECT_EQ(init("d30 1 1 c1t1d0s0"), 0) << err();
  metafreenamelist(nlp);
}

TEST_F(Mirrors, TheOnlyGoodCopyIsNotReplacedAndAComponentIsEnabledInPlace) {
  ASSERT_EQ(init("d20 -m d10 d11"), 0) << err();
  fail("d11", 0);
  // With d11 failed, d10 has the only good copy, and replacing its component would leave nothing
  // to fill the new one from.
  EXPECT_EQ(meta_mirror_replace(sp_, name("d20"), name("c1t0d0s0"), name("c1t5d0s0"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_LAST_SUBMIRROR_REPLACE)) << err();
  forget();
  // The refused replace left the new slice unnamed and free.
  ASSERT_EQ(init("d30 1 1 c1t5d0s0"), 0) << err();
  forget();
  pace(400000);
  testing::internal::CaptureStdout();
  // Enabling keeps the same slice in the stripe and fills it again from d10, so no new device is
  // named, unlike in a replace.
  int rc = meta_mirror_enable(sp_, name("d20"), name("c1t1d0s0"), CMD_PRINT, &e_);
  std::string said = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0) << err();
  EXPECT_EQ(said, "d20: device c1t1d0s0 is enabled\n");
  ASSERT_TRUE(wait_resync("d20"));
  EXPECT_EQ(mirror("d20")->submirrors[1].state, SMS_RUNNING);
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, name("d20"));
  EXPECT_EQ(meta_mirror_anycomp_is_err(sp_, nlp), 0);
  metafreenamelist(nlp);
}

TEST_F(Mirrors, OptionNamesAndPassNumbersParseBothWays) {
  struct Rd {
    const char* text;
    // The option value expected, or -1 where the name must be refused. Names match in all lower or
    // all upper case, so "First" is refused.
    int opt;
  } rds[] = {{"roundrobin", 0}, {"ROUNDROBIN", 0}, {"geometric", 1}, {"GEOMETRIC", 1}, {"first", 2},
             {"FIRST", 2},      {"First", -1},     {"", -1}};
  for (const Rd& r : rds) {
    mm_rd_opt_t opt = MM_RD_ROUNDROBIN;
    // An error left by an earlier row would otherwise satisfy the check for a refused name.
    mdclrerror(&e_);
    EXPECT_EQ(name_to_rd_opt("d20", r.text, &opt, &e_), r.opt < 0 ? -1 : 0) << r.text;
    if (r.opt >= 0) {
      EXPECT_EQ(opt, r.opt) << r.text;
    } else {
      EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_BAD_READ_OPT)) << r.text;
    }
  }
  mm_wr_opt_t wr = MM_WR_PARALLEL;
  EXPECT_EQ(name_to_wr_opt("d20", "SERIAL", &wr, &e_), 0);
  EXPECT_EQ(wr, MM_WR_SERIAL);
  EXPECT_EQ(name_to_wr_opt("d20", "fast", &wr, &e_), -1);
  EXPECT_NE(err().find("d20: \"fast\": error: invalid write option"), std::string::npos) << err();
  EXPECT_STREQ(rd_opt_to_name(MM_RD_FIRST), "first");
  // A value outside the known options gives the text "invalid" and not a null pointer, so it can
  // be printed as it is.
  EXPECT_STREQ(rd_opt_to_name(static_cast<mm_rd_opt_t>(3)), "invalid");
  EXPECT_STREQ(wr_opt_to_name(MM_WR_SERIAL), "serial");
  EXPECT_STREQ(wr_opt_to_name(static_cast<mm_wr_opt_t>(7)), "invalid");
  for (auto [text, want] : std::vector<std::pair<const char*, int>>{{"0", 0}, {"9", 9}, {"10", -1}, {"-1", -1}, {"x", -1}}) {
    // The starting value 5 is none of the expected numbers, so a match shows that the call stored
    // its result. Pass numbers run from 0 to 9, hence the refusal of 10 and -1.
    mm_pass_num_t pass = 5;
    mdclrerror(&e_);
    EXPECT_EQ(name_to_pass_num("d20", text, &pass, &e_), want < 0 ? -1 : 0) << text;
    if (want >= 0) {
      EXPECT_EQ(pass, want) << text;
    } else {
      EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_BAD_PASS)) << text;
    }
  }
}

}  // namespace
