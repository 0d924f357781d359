// Soft-partition recovery on the driver stand-in: the checks of both views,
// the driver's configuration rebuilt from the watermarks after it was lost,
// a name already taken, damaged watermarks rewritten from the driver's
// records, and answers given through standard input.
#include <fcntl.h>
#include <unistd.h>

#include <disk_services.h>

#include <cstdio>
#include <tuple>

#include "meta_sp.h"
#include "namespace.h"
#include "units_fixture.h"

namespace {

constexpr uint64_t kSlice0 = 121600;
constexpr mdcmdopts_t kVerbose = 0x100;

using Ext = std::tuple<uint64_t, uint64_t, uint64_t>;

struct Output {
  int rc;
  std::string out, err;
};

// Tests run meta_recover_sp against a slice with two soft partitions and compare three things: its
// return code, its text, and what the driver and the watermarks hold afterwards. The pointers sp_
// and comp_ belong to the name cache, so a flush of that cache has to be followed by fetching them
// again, which refresh() does.
class Recovery : public unittest::Units {
 protected:
  void SetUp() override {
    Units::SetUp();
    ASSERT_EQ(init("d10 -p c1t0d0s0 -o 1 -b 100 -o 300 -b 20"), 0) << err();
    // d11 gives no offset and lands in the first hole. On the slice, d10 has its watermark at 0
    // and data at 1 to 100, d11 its watermark at 101 and data at 102 to 151, and d10's second
    // extent its watermark at 299 and data at 300 to 319.
    ASSERT_EQ(init("d11 -p c1t0d0s0 50b"), 0) << err();
    comp_ = name("c1t0d0s0");
  }
  // meta_recover_sp with the answers on standard input (closed after them).
  Output recover(std::vector<std::string> args, mdcmdopts_t options, const std::string& answers = "") {
    // Recovery has to start from what the driver holds now, not from cached names. This also
    // points comp_ back at c1t0d0s0, so a test for another component can't go through this helper.
    refresh();
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The answers are written before anything reads them, so they must fit in the pipe's buffer; a
    // longer text would block here.
    EXPECT_EQ(write(fds[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    // With the write end closed, a prompt that runs out of answers gets end of file instead of
    // waiting forever.
    close(fds[1]);
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    // End of file sticks to stdin once seen, so it is cleared before the call and again after
    // descriptor 0 is restored.
    std::clearerr(stdin);
    std::vector<char*> argv;
    // The pointers lead into args, which is held by value and outlives the call.
    for (auto& a : args) argv.push_back(a.data());
    mdclrerror(&e_);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = meta_recover_sp(sp_, comp_, static_cast<int>(argv.size()), argv.data(), options, &e_);
    std::fflush(stdout);
    Output o{rc, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    dup2(saved, 0);
    close(saved);
    std::clearerr(stdin);
    return o;
  }
  // The driver forgets its soft partitions; the slice keeps its watermarks.
  void lose_database() {
    for (const char* u : {"d10", "d11"}) {
      mdname_t* np = name(u);
      ASSERT_EQ(mddrv::set_unit_module(MD_DEV_MINOR(np->dev), ""), 0);
    }
    refresh();
  }
  // Names and the set read afresh from the driver.
  void refresh() {
    // This frees the name records, so an mdname_t pointer taken earlier must not be used
    // afterwards.
    metaflushnames(0);
    md_error_t e = mdnullerror;
    sp_ = metasetname("", &e);
    ASSERT_NE(sp_, nullptr) << mde_sperror(&e, "local set");
    comp_ = name("c1t0d0s0");
  }
  std::vector<Ext> extents(const std::string& uname) {
    mdname_t* np = name(uname);
    md_sp_t* msp = meta_get_sp(sp_, np, &e_);
    EXPECT_NE(msp, nullptr) << uname << ": " << err();
    std::vector<Ext> out;
    for (u_int i = 0; msp != nullptr && i < msp->extents.extents_len; ++i)
      out.emplace_back(msp->extents.extents_val[i].voff, msp->extents.extents_val[i].poff,
                       msp->extents.extents_val[i].len);
    if (msp != nullptr) {
      // A rebuilt partition must also be back in the okay state, not merely have the right
      // extents.
      EXPECT_EQ(msp->status, MD_SP_OK) << uname;
    }
    return out;
  }
  std::string owner_at(uint64_t blk) {
    int fd = dsk_open("/dev/rdsk/c1t0d0s0", O_RDONLY);
    mp_watermark_t wm;
    // The read error goes to a local variable, because a damaged block is an expected answer here
    // and must not disturb e_.
    md_error_t e = mdnullerror;
    int rc = meta_sp_read_wm(sp_, comp_, fd, &wm, blk, &e);
    dsk_close(fd);
    mdclrerror(&e);
    return rc == 0 ? wm.wm_name : "(damaged)";
  }
  void zero_block(uint64_t blk) {
    char z[512] = {};
    int fd = dsk_open("/dev/rdsk/c1t0d0s0", O_RDWR);
    ASSERT_EQ(dsk_pwrite(fd, z, sizeof z, static_cast<off_t>(blk * 512)), 512);
    dsk_close(fd);
  }
  bool known(const char* uname) {
    md_error_t e = mdnullerror;
    bool k = metagetmiscname(name(uname), &e) != nullptr;
    mdclrerror(&e);
    return k;
  }

  mdname_t* comp_ = nullptr;
};

TEST_F(Recovery, BothViewsAgreeAfterCreation) {
  Output o = recover({}, CMD_PRINT);
  EXPECT_EQ(o.rc, 0) << o.out << o.err << err();
  EXPECT_EQ(o.out,
            "c1t0d0s0: Soft Partition statedb configuration is valid\n"
            "c1t0d0s0: Soft Partition statedb matches extent header configuration\n");
  Output v = recover({}, kVerbose);
  EXPECT_EQ(v.rc, 0);
  EXPECT_NE(v.out.find("Found 2 soft partition(s) on c1t0d0s0.\n"), std::string::npos) << v.out;
  // The listing counts the watermark in: the extent with data at 300, 20 blocks long, shows as 299
  // with length 21.
  EXPECT_NE(v.out.find("                 d10     1   ALLOC                  299                   21\n"),
            std::string::npos)
      << v.out;
}

TEST_F(Recovery, TheDriversConfigurationIsRebuiltFromTheWatermarks) {
  lose_database();
  Output o = recover({"-d"}, CMD_DOIT | CMD_PRINT, "yes\n");
  ASSERT_EQ(o.rc, 0) << o.out << "--\n" << o.err << err();
  // Sizes are data blocks summed over the extents, without watermarks: 100 + 20 = 120 for d10.
  EXPECT_NE(o.out.find("The following soft partitions were found and will be added to\n"
                       "your metadevice configuration.\n"
                       " Name            Size     No. of Extents\n"
                       "    d10             120         2\n"
                       "    d11              50         1\n"),
            std::string::npos)
      << o.out;
  // The answer comes through a pipe and is not echoed, so the result follows the question on the
  // same line.
  EXPECT_NE(o.out.find("Are you sure you want to do this (yes/no)? c1t0d0s0: Soft Partitions recovered from device.\n"),
            std::string::npos)
      << o.out;
  // The data offsets are the originals.
  EXPECT_EQ(extents("d10"), (std::vector<Ext>{{0, 1, 100}, {100, 300, 20}}));
  EXPECT_EQ(extents("d11"), (std::vector<Ext>{{0, 102, 50}}));
  EXPECT_EQ(recover({}, 0).rc, 0);
}

// One answer a test: the names a recovery claims stay claimed in its process.
class Refusal : public Recovery, public ::testing::WithParamInterface<const char*> {};

TEST_P(Refusal, AnythingButYesLeavesDriverAndDiskAlone) {
  lose_database();
  Output o = recover({"-d"}, CMD_DOIT | CMD_PRINT, GetParam());
  // Declining is a normal outcome, not an error, so the return code stays 0.
  EXPECT_EQ(o.rc, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("c1t0d0s0: Soft Partitions NOT recovered from device.\n"), std::string::npos) << o.out;
  EXPECT_FALSE(known("d10"));
  EXPECT_FALSE(known("d11"));
  EXPECT_EQ(owner_at(0), "d10");
}
INSTANTIATE_TEST_SUITE_P(Answers, Refusal, ::testing::Values("no\n", "", "y\n", "nope, yes\n"));

TEST_F(Recovery, WithoutDoingItNothingIsAsked) {
  lose_database();
  Output dry = recover({"-d"}, CMD_PRINT);
  EXPECT_EQ(dry.rc, 0);
  EXPECT_EQ(dry.out.find("(yes/no)"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("c1t0d0s0: Soft Partitions NOT recovered from device.\n"), std::string::npos) << dry.out;
  EXPECT_FALSE(known("d10"));
}

TEST_F(Recovery, ANameTakenMeanwhileIsReplacedAndItsWatermarksRewritten) {
  lose_database();
  ASSERT_EQ(init("d10 1 1 c1t1d0s0"), 0) << err();  // d10 is now a stripe
  // Between the two confirmations come three names: bogus is no metadevice name, d10 is the
  // stripe, and d20 is accepted. The two rejected ones account for the two lines on stderr.
  Output o = recover({"-d"}, CMD_DOIT, "yes\nbogus\nd10\nd20\nyes\n");
  ASSERT_EQ(o.rc, 0) << o.out << o.err << err();
  EXPECT_NE(o.out.find("WARNING: A soft partition named d10 was found in the extent\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "Invalid metadevice name\nThat name already exists\n");
  EXPECT_EQ(extents("d20"), (std::vector<Ext>{{0, 1, 100}, {100, 300, 20}}));
  EXPECT_EQ(extents("d11"), (std::vector<Ext>{{0, 102, 50}}));
  EXPECT_EQ(owner_at(0), "d20");
  EXPECT_EQ(owner_at(299), "d20");
}

TEST_F(Recovery, DamagedWatermarksAreFoundAndRewrittenFromTheDriver) {
  zero_block(299);  // d10's second extent
  Output check = recover({}, CMD_PRINT);
  // One bad watermark fails the whole check, although those at 0 and 101 are intact.
  EXPECT_EQ(check.rc, -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_RECOVERY)) << err();
  EXPECT_EQ(check.out, "c1t0d0s0: On-disk structures invalid or no soft partitions found.\n");
  // The opposite direction to -d: the driver's records are the source and the watermarks are
  // written.
  Output fix = recover({"-m"}, CMD_DOIT | CMD_PRINT, "yes\n");
  ASSERT_EQ(fix.rc, 0) << fix.out << fix.err << err();
  EXPECT_NE(fix.out.find("c1t0d0s0: Soft Partitions recovered from statedb\n"), std::string::npos) << fix.out;
  EXPECT_EQ(owner_at(299), "d10");
  EXPECT_EQ(recover({}, 0).rc, 0);
  EXPECT_EQ(extents("d10"), (std::vector<Ext>{{0, 1, 100}, {100, 300, 20}}));
}

TEST_F(Recovery, SequenceGapsAndBadArgumentsAreRefused) {
  // d10's second extent claims to be its third.
  int fd = dsk_open("/dev/rdsk/c1t0d0s0", O_RDWR);
  mp_watermark_t wm;
  ASSERT_EQ(meta_sp_read_wm(sp_, comp_, fd, &wm, 299, &e_), 0) << err();
  wm.wm_seq = 2;
  // Written through the library, the block still reads as a valid watermark, so it is the sequence
  // check that refuses it: after 0 comes 2 where 1 is due.
  ASSERT_EQ(meta_sp_write_wm(comp_, fd, &wm, 299, &e_), 0) << err();
  dsk_close(fd);
  Output o = recover({"-d"}, CMD_DOIT, "yes\n");
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, "d10: sequence numbers are incorrect: 2 should be 1\n");
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_RECOVERY)) << err();
  for (std::vector<std::string> args : {std::vector<std::string>{"-x"}, std::vector<std::string>{"-d", "-m"}}) {
    EXPECT_EQ(recover(args, 0).rc, -1);
    EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_SYNTAX_ERR)) << err();
  }
}

}  // namespace

namespace {

TEST_F(Recovery, PartitionsOnAMetadeviceComeBackFromItsWatermarks) {
  ASSERT_EQ(init("d30 1 1 c1t2d0s0"), 0) << err();
  ASSERT_EQ(init("d31 -p d30 -o 10 -b 90"), 0) << err();
  ASSERT_EQ(mddrv::set_unit_module(MD_DEV_MINOR(name("d31")->dev), ""), 0);
  refresh();
  // Set after refresh(), which would otherwise put the slice back.
  comp_ = name("d30");
  std::vector<std::string> args = {"-d"};
  std::vector<char*> argv = {args[0].data()};
  testing::internal::CaptureStdout();
  // Without CMD_DOIT no answer is needed, and the listing alone shows that d31's watermark was
  // found on d30.
  int rc = meta_recover_sp(sp_, comp_, 1, argv.data(), 0, &e_);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0) << out << err();
  EXPECT_NE(out.find("    d31              90         1\n"), std::string::npos) << out;
}

}  // namespace
