// Trans units through the library on the driver stand-in: configuration
// lines and their refusals, the record the driver keeps, the log area
// rules, attach, detach, replace and clear, shared logs and the data path.
//
// The disks are 64 MiB with 16 heads and 95 sectors: slice 7 the first 6
// cylinders (9120 blocks), slice 0 the other 80 (121600 blocks). The disk
// stand-in's controllers report a largest transfer of 256 blocks.
#include <fcntl.h>
#include <unistd.h>

#include "disksim_admin.h"
#include "mddrv_ctl.h"
#include "namespace.h"
#include "trans_fixture.h"

namespace {

using transtest::Trans;

TEST_F(Trans, ALineWithMasterAndLogBuildsTheRecordTheLogRulesGive) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(init("d10 -t c1t0d0s0 c1t1d0s7", CMD_DOIT | CMD_PRINT), 0) << err();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d10: Trans is setup\n");
  md_trans_t* t = trans("d10");
  ASSERT_NE(t, nullptr) << err();
  EXPECT_EQ(t->common.type, MD_TYPE_TRANS);
  EXPECT_EQ(t->common.size, 121600);  // the master's size, no cylinder rounding
  EXPECT_STREQ(t->master_name->cname, "c1t0d0s0");
  ASSERT_NE(t->log_name, nullptr);
  EXPECT_STREQ(t->log_name->cname, "c1t1d0s7");
  EXPECT_EQ(t->flags, 0u);
  EXPECT_EQ(t->log_error, 0u);
  // Slice 7 holds the label's cylinder first: its data starts at 1520. The
  // log starts 2 blocks later, 256 are reserved, the data follows.
  EXPECT_EQ(t->log_size, 9120 - 1778);
  EXPECT_EQ(t->log_name->start_blk, 1778);
  EXPECT_GT(t->timestamp.tv_sec, 0);
  EXPECT_GT(t->log_timestamp.tv_sec, 0);
  EXPECT_EQ(field("d10", MD_TRANS_L_START_OFF), 1522u);
  EXPECT_EQ(field("d10", MD_TRANS_L_DATA_START_OFF), 1778u);
  EXPECT_EQ(field("d10", MD_TRANS_L_AREA_OFF), 9120u - 1520);
  EXPECT_EQ(field("d10", MD_TRANS_L_BYTES_OFF), (9120u - 1778) * 504);
  EXPECT_EQ(field("d10", MD_TRANS_L_MAXTRANSFER_OFF), 256u);
  // The master and the log are taken: a stripe on either is refused.
  EXPECT_EQ(init("d20 1 1 c1t0d0s0"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_REPEATED)) << err();
  EXPECT_EQ(init("d20 1 1 c1t1d0s7"), -1);
  EXPECT_FALSE(mdisok(&e_));
}

TEST_F(Trans, BadLinesAreRefusedWithTheirOwnErrors) {
  struct Case {
    const char* line;
    std::string error;
  } cases[] = {
      {"d10 -t", "mynode: d10: syntax error\n"},
      {"d10 -t -x c1t0d0s0", "mynode: d10: \"-x\": illegal option\n"},
      {"d10 -t c1t0d0s0 c1t1d0s7 c1t2d0s7", "mynode: d10: \"c1t2d0s7\": syntax error\n"},
      {"d10 -t c1t0d0s0 c1t0d0s0", "mynode: c1t0d0s0: has appeared more than once in the specification of d10\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(init(c.line), -1) << c.line;
    EXPECT_EQ(mde_sperror(&e_, ""), c.error) << c.line;
  }
  ASSERT_EQ(init("d10 -t c1t0d0s0"), 0) << err();
  EXPECT_EQ(init("d10 -t c1t1d0s0"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_ALREADY_SETUP)) << err();
  // A master that is another unit's master, or its log.
  ASSERT_EQ(init("d11 -t c1t1d0s0 c1t2d0s7"), 0) << err();
  EXPECT_EQ(init("d12 -t c1t0d0s0"), -1);
  EXPECT_EQ(err(), "mynode: c1t0d0s0: error: has appeared more than once in the specification of d10\n");
  EXPECT_EQ(init("d12 -t c1t2d0s7"), -1);
  EXPECT_EQ(err(), "mynode: c1t2d0s7: error: has appeared more than once in the specification of d11\n");
  EXPECT_EQ(stripe_count(), 0);
}

// A disk whose slices 3 and 4 are 2047 and 2048 blocks from the start of
// the disk.
void small_slices(int id) {
  dsk_vtoc vt{};
  ASSERT_EQ(disksim::read_label(id, vt), 0);
  vt.v_part[3].p_start = 1520;
  vt.v_part[3].p_size = 2047;
  vt.v_part[4].p_start = 6080;
  vt.v_part[4].p_size = 2048;
  ASSERT_EQ(disksim::write_label(id, vt), 0);
}

TEST_F(Trans, ALogNeeds2048BlocksAndHoldsAtMostTheLargestLog) {
  int id = simtest::make_disk("c2t0d0");
  small_slices(id);
  metaflushnames(0);
  sp_ = metasetname("", &e_);
  EXPECT_EQ(init("d10 -t c1t0d0s0 c2t0d0s3"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOSPC)) << err();
  EXPECT_EQ(err(), "mynode: c2t0d0s3: error: No space left on device\n");
  ASSERT_EQ(init("d10 -t c1t0d0s0 c2t0d0s4"), 0) << err();
  EXPECT_EQ(trans("d10")->log_size, 2048 - 258);

  disksim::DiskSpec big;
  big.bytes = 2ull << 30;  // slice 0: more than 2097152 blocks
  simtest::make_disk("c3t0d0", big);
  ASSERT_EQ(init("d11 -t c1t1d0s0 c3t0d0s0"), 0) << err();
  EXPECT_EQ(trans("d11")->log_size, 2097152);
  EXPECT_EQ(field("d11", MD_TRANS_L_BYTES_OFF), 2097152u * 504);
}

TEST_F(Trans, AttachAndDetachMoveTheLogAndRefuseTheSecondOfEach) {
  ASSERT_EQ(init("d10 -t c1t0d0s0"), 0) << err();
  md_trans_t* t = trans("d10");
  ASSERT_NE(t, nullptr) << err();
  EXPECT_EQ(t->log_name, nullptr);
  EXPECT_EQ(t->flags, TRANS_DETACHED);
  EXPECT_STREQ(mt_flags_to_name(t, nullptr), "Detached");

  testing::internal::CaptureStdout();
  int rc = meta_trans_attach(sp_, name("d10"), name("c1t1d0s7"), CMD_PRINT, &e_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d10: logging device c1t1d0s7 is attached\n");
  ASSERT_EQ(rc, 0) << err();
  t = trans("d10");
  ASSERT_NE(t, nullptr) << err();
  ASSERT_NE(t->log_name, nullptr);
  EXPECT_STREQ(t->log_name->cname, "c1t1d0s7");
  EXPECT_STREQ(mt_flags_to_name(t, nullptr), "Okay");
  EXPECT_EQ(meta_trans_attach(sp_, name("d10"), name("c1t2d0s7"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_HAS_LOG)) << err();
  // The refused log's name is not left behind in the name space.
  mdclrerror(&e_);

  int delayed = -1;
  testing::internal::CaptureStdout();
  ASSERT_EQ(meta_trans_detach(sp_, name("d10"), CMD_PRINT, &delayed, &e_), 0) << err();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d10: logging device c1t1d0s7 is detached\n");
  EXPECT_EQ(delayed, 0);
  EXPECT_EQ(trans("d10")->log_name, nullptr);
  EXPECT_EQ(meta_trans_detach(sp_, name("d10"), 0, &delayed, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_LOG_DETACHED)) << err();
  // The slice is free again.
  EXPECT_EQ(init("d20 1 1 c1t1d0s7"), 0) << err();
}

TEST_F(Trans, OneSliceLogServesSeveralUnitsWithOneLogArea) {
  ASSERT_EQ(init("d12 -t c1t0d0s0 c1t2d0s7"), 0) << err();
  ASSERT_NE(trans("d12"), nullptr) << err();  // the reader moves the log name's start to its data
  ASSERT_EQ(init("d13 -t c1t1d0s0 c1t2d0s7"), 0) << err();
  EXPECT_STREQ(trans("d13")->log_name->cname, "c1t2d0s7");
  for (const char* u : {"d12", "d13"}) {
    EXPECT_EQ(field(u, MD_TRANS_L_START_OFF), 1522u) << u;
    EXPECT_EQ(field(u, MD_TRANS_L_SIZE_OFF), 9120u - 1778) << u;
  }
  // Clearing one leaves the log to the other.
  ASSERT_EQ(meta_reset_by_name(sp_, name("d12"), 0, &e_), 0) << err();
  EXPECT_STREQ(trans("d13")->log_name->cname, "c1t2d0s7");
  EXPECT_EQ(init("d20 1 1 c1t2d0s7"), -1);
  ASSERT_EQ(meta_reset_by_name(sp_, name("d13"), 0, &e_), 0) << err();
  EXPECT_EQ(init("d20 1 1 c1t2d0s7"), 0) << err();
}

TEST_F(Trans, ReplaceSwapsTheMasterOrTheLog) {
  ASSERT_EQ(init("d10 -t c1t0d0s0 c1t1d0s7"), 0) << err();
  testing::internal::CaptureStdout();
  ASSERT_EQ(meta_trans_replace(sp_, name("d10"), name("c1t1d0s7"), name("c1t2d0s7"), CMD_PRINT, &e_), 0) << err();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d10: device c1t1d0s7 is replaced with c1t2d0s7\n");
  EXPECT_STREQ(trans("d10")->log_name->cname, "c1t2d0s7");
  ASSERT_EQ(meta_trans_replace(sp_, name("d10"), name("c1t0d0s0"), name("c1t3d0s0"), 0, &e_), 0) << err();
  EXPECT_STREQ(trans("d10")->master_name->cname, "c1t3d0s0");
  // A device the unit does not have; a new master too small for the unit.
  EXPECT_EQ(meta_trans_replace(sp_, name("d10"), name("c1t0d0s0"), name("c1t1d0s0"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_COMP, MDE_COMP_NOT_FOUND)) << err();
  EXPECT_EQ(meta_trans_replace(sp_, name("d10"), name("c1t3d0s0"), name("c1t0d0s7"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_COMP, MDE_COMP_TOO_SMALL)) << err();
  EXPECT_STREQ(trans("d10")->master_name->cname, "c1t3d0s0");
}

TEST_F(Trans, TheUnitsDataIsTheMastersBlocks) {
  ASSERT_EQ(init("d10 -t c1t0d0s0 c1t1d0s7"), 0) << err();
  ASSERT_EQ(init("d11 -t c1t2d0s0"), 0) << err();
  std::string text(1024, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  for (const char* unit : {"d10", "d11"}) {
    int fd = mddrv_open(name(unit)->rname, O_RDWR);
    ASSERT_GE(fd, 0) << unit;
    ASSERT_EQ(mddrv_pwrite(fd, text.data(), text.size(), 512 * 100), static_cast<ssize_t>(text.size())) << unit;
    mddrv_close(fd);
  }
  // The bytes are on the slices under the masters, at block 100.
  for (const char* slice : {"/dev/dsk/c1t0d0s0", "/dev/dsk/c1t2d0s0"}) {
    int fd = dsk_open(slice, O_RDONLY);
    ASSERT_GE(fd, 0) << slice;
    std::string back(text.size(), '\0');
    ASSERT_EQ(dsk_pread(fd, back.data(), back.size(), 512 * 100), static_cast<ssize_t>(back.size()));
    dsk_close(fd);
    EXPECT_EQ(back, text) << slice;
  }
}

}  // namespace
namespace {

TEST_F(Trans, AMetadeviceLogIsSharedAndItsParentFollowsItsUnits) {
  ASSERT_EQ(init("d30 1 1 c1t3d0s7"), 0) << err();
  ASSERT_EQ(init("d10 -t c1t0d0s0 d30"), 0) << err();
  // A log is shared from its first unit on: others may join.
  EXPECT_EQ(meta_get_unit(sp_, name("d30"), &e_)->parent, MD_MULTI_PARENT);
  ASSERT_EQ(init("d11 -t c1t1d0s0 d30"), 0) << err();
  EXPECT_EQ(meta_get_unit(sp_, name("d30"), &e_)->parent, MD_MULTI_PARENT);
  // A stripe under a parent is no master for another unit.
  ASSERT_EQ(init("d12 -t d30"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_BAD_UNIT)) << err();
  // The shared log cannot be cleared; the trans units can, one by one.
  EXPECT_EQ(meta_reset_by_name(sp_, name("d30"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_IN_USE)) << err();
  ASSERT_EQ(meta_reset_by_name(sp_, name("d10"), 0, &e_), 0) << err();
  EXPECT_EQ(meta_get_unit(sp_, name("d30"), &e_)->parent, MD_MULTI_PARENT);
  ASSERT_EQ(meta_reset_by_name(sp_, name("d11"), 0, &e_), 0) << err();
  EXPECT_EQ(meta_get_unit(sp_, name("d30"), &e_)->parent, MD_NO_PARENT);
}

TEST_F(Trans, ClearingWithRecurseTakesTheMasterButNeverTheLog) {
  ASSERT_EQ(init("d20 1 1 c1t0d0s0"), 0) << err();
  ASSERT_EQ(init("d21 1 1 c1t1d0s7"), 0) << err();
  ASSERT_EQ(init("d10 -t d20 d21"), 0) << err();
  EXPECT_EQ(meta_reset_by_name(sp_, name("d20"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_IN_USE)) << err();
  testing::internal::CaptureStdout();
  int rc = meta_trans_reset(sp_, name("d10"), CMD_PRINT | CMD_RECURSE, &e_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d10: Trans is cleared\nd20: Concat/Stripe is cleared\n");
  ASSERT_EQ(rc, 0) << err();
  EXPECT_EQ(stripe_count(), 1);
  EXPECT_EQ(meta_get_unit(sp_, name("d21"), &e_)->parent, MD_NO_PARENT);
}

TEST_F(Trans, AMetadeviceMastersDataIsItsComponentsBlocks) {
  ASSERT_EQ(init("d20 1 1 c1t2d0s0"), 0) << err();
  ASSERT_EQ(init("d10 -t d20 c1t1d0s7"), 0) << err();
  EXPECT_EQ(trans("d10")->common.size, 121600);
  std::string text(1024, 'q');
  int fd = mddrv_open(name("d10")->rname, O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(mddrv_pwrite(fd, text.data(), text.size(), 512 * 7), static_cast<ssize_t>(text.size()));
  mddrv_close(fd);
  fd = dsk_open("/dev/dsk/c1t2d0s0", O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string back(text.size(), '\0');
  ASSERT_EQ(dsk_pread(fd, back.data(), back.size(), 512 * 7), static_cast<ssize_t>(back.size()));
  dsk_close(fd);
  EXPECT_EQ(back, text);
}

}  // namespace

namespace {

TEST_F(Trans, UpdateFillsTheSizesAndARefusedCreateTakesItsNamesBack) {
  md_trans_t t{};
  t.common.name = name("d10");
  t.master_name = name("c1t0d0s0");
  t.log_name = name("c1t1d0s7");
  ASSERT_EQ(meta_create_trans(sp_, &t, CMD_UPDATE, &e_), 0) << err();
  EXPECT_EQ(t.common.size, 121600);
  EXPECT_EQ(t.log_size, 9120 - 1778);
  std::vector<mddrv::NameEntry> before;
  ASSERT_EQ(mddrv::read_names(before), 0);
  mddrv::Fault f;
  f.cmd = MD_IOC_CREATE_UNIT;
  f.value = EIO;
  ASSERT_EQ(mddrv::inject_fault(f), 0);
  EXPECT_EQ(init("d10 -t c1t0d0s0 c1t1d0s7"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EIO)) << err();
  ASSERT_EQ(mddrv::clear_faults(0), 0);
  std::vector<mddrv::NameEntry> after;
  ASSERT_EQ(mddrv::read_names(after), 0);
  EXPECT_EQ(after.size(), before.size());
  mdnamelist_t* nlp = nullptr;
  EXPECT_EQ(meta_get_trans_names(sp_, &nlp, 0, &e_), 0) << err();
}

}  // namespace
