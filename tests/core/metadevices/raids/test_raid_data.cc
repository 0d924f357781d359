// The RAID data path on the disk images: data and parity land on the
// columns (every row's segments XOR to zero), reads survive a failed column
// by rebuilding its data, a replaced column is rebuilt byte for byte by the
// resync, a second failure loses the data (EIO), and a regeneration writes
// parity that was damaged again.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "mddrv_ctl.h"
#include "raid_fixture.h"

namespace {

using raidtest::Raids;

constexpr uint64_t kData = 330;  // first data block of every column
constexpr uint64_t kSegs = 41, kInterlace = 32;
constexpr size_t kUnitBytes = 3904 * 512;

class RaidData : public Raids {
 protected:
  void SetUp() override {
    Raids::SetUp();
    ASSERT_EQ(init("d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 c1t3d0s0"), 0) << err();
    ASSERT_TRUE(finish_jobs());
    pattern_.resize(kUnitBytes);
    std::mt19937 gen(7);
    for (auto& b : pattern_) b = static_cast<uint8_t>(gen());
  }
  std::vector<uint8_t> read_unit() {
    std::vector<uint8_t> out(kUnitBytes);
    int fd = mddrv_open("/dev/md/rdsk/d20", O_RDONLY);
    EXPECT_GE(fd, 0);
    ssize_t n = mddrv_pread(fd, out.data(), out.size(), 0);
    EXPECT_EQ(n, static_cast<ssize_t>(out.size())) << std::strerror(errno);
    mddrv_close(fd);
    return out;
  }
  // Writes the pattern in pieces that cut segments and blocks anywhere.
  void write_unit() {
    int fd = mddrv_open("/dev/md/rdsk/d20", O_RDWR);
    ASSERT_GE(fd, 0);
    size_t cuts[] = {0, 100, 16384, 16385, 70000, 700001, kUnitBytes};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i)
      ASSERT_EQ(mddrv_pwrite(fd, pattern_.data() + cuts[i], cuts[i + 1] - cuts[i], static_cast<off_t>(cuts[i])),
                static_cast<ssize_t>(cuts[i + 1] - cuts[i]));
    mddrv_close(fd);
  }
  std::vector<uint8_t> column(int c) { return slice_bytes("c1t" + std::to_string(c) + "d0s0", kData, kSegs * kInterlace); }
  std::vector<uint8_t> pattern_;
};

TEST_F(RaidData, DataAndParityLandOnTheColumns) {
  write_unit();
  std::vector<std::vector<uint8_t>> cols;
  for (int c = 0; c < 4; ++c) cols.push_back(column(c));
  size_t seg = kInterlace * 512;
  for (size_t i = 0; i < cols[0].size(); ++i)
    ASSERT_EQ(cols[0][i] ^ cols[1][i] ^ cols[2][i] ^ cols[3][i], 0) << "byte " << i;
  // Row 0: parity on column 3, data segments 0, 1, 2 on columns 0, 1, 2;
  // row 1: parity on column 2, data 3, 4, 5 on columns 0, 1, 3.
  EXPECT_TRUE(std::equal(cols[1].begin(), cols[1].begin() + seg, pattern_.begin() + seg));
  EXPECT_TRUE(std::equal(cols[3].begin() + seg, cols[3].begin() + 2 * seg, pattern_.begin() + 5 * seg));
  EXPECT_EQ(read_unit(), pattern_);
}

TEST_F(RaidData, AFailedColumnIsRebuiltOnReadsAndByTheResyncOfItsReplacement) {
  write_unit();
  std::vector<uint8_t> lost = column(1);
  ASSERT_EQ(mddrv::fail_unit_component(20, 1), 0);
  EXPECT_EQ(read_unit(), pattern_);
  // Writes go on without the column; its data lives on in the parity.
  std::reverse(pattern_.begin(), pattern_.end());
  write_unit();
  EXPECT_EQ(read_unit(), pattern_);
  EXPECT_EQ(column(1), lost) << "the failed column took no writes";
  testing::internal::CaptureStdout();
  int rc = meta_raid_replace(sp_, name("d20"), name("c1t1d0s0"), name("c1t4d0s0"), CMD_PRINT, &e_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d20: device c1t1d0s0 is replaced with c1t4d0s0\n");
  ASSERT_EQ(rc, 0) << err();
  md_raid_t* r = raid("d20");
  ASSERT_NE(r, nullptr) << err();
  EXPECT_STREQ(raid_state_to_name(r, nullptr), "Resyncing");
  EXPECT_EQ(r->resync_flags, MD_RI_INPROGRESS);
  std::string report = print("d20", 0);
  EXPECT_NE(report.find("    Resync in progress: 0% done\n"), std::string::npos) << report;
  // Half-way the unit reads whole: the rest of the column is still rebuilt.
  ASSERT_EQ(mddrv::write_resync_pace(3000), 0);
  EXPECT_EQ(mddrv::resync_round(100), 1);
  EXPECT_EQ(read_unit(), pattern_);
  ASSERT_TRUE(finish_jobs());
  r = raid("d20");
  ASSERT_NE(r, nullptr) << err();
  EXPECT_EQ(r->state, RUS_OKAY);
  EXPECT_EQ(r->cols.cols_val[1].state, RCS_OKAY);
  EXPECT_STREQ(r->cols.cols_val[1].col_name->cname, "c1t4d0s0");
  // The new column holds what the old one would hold now.
  std::vector<std::vector<uint8_t>> cols;
  for (int c : {0, 4, 2, 3}) cols.push_back(column(c));
  for (size_t i = 0; i < cols[0].size(); ++i)
    ASSERT_EQ(cols[0][i] ^ cols[1][i] ^ cols[2][i] ^ cols[3][i], 0) << "byte " << i;
  ASSERT_EQ(mddrv::fail_unit_component(20, 0), 0);
  EXPECT_EQ(read_unit(), pattern_) << "the rebuilt column stands in for another";
}

TEST_F(RaidData, ASecondFailureLosesTheDataAndEnableResyncsTheColumn) {
  write_unit();
  ASSERT_EQ(mddrv::fail_unit_component(20, 0), 0);
  ASSERT_EQ(mddrv::fail_unit_component(20, 2), 0);
  int fd = mddrv_open("/dev/md/rdsk/d20", O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> buf(kInterlace * 512 * 3);
  EXPECT_EQ(mddrv_pread(fd, buf.data(), buf.size(), 0), -1);
  EXPECT_EQ(errno, EIO);
  mddrv_close(fd);
  // Forced, the Maintenance column comes back from the others.
  testing::internal::CaptureStdout();
  int rc = meta_raid_enable(sp_, name("d20"), name("c1t0d0s0"), CMD_PRINT | CMD_FORCE, &e_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "d20: device c1t0d0s0 is enabled\n");
  ASSERT_EQ(rc, 0) << err();
  ASSERT_TRUE(finish_jobs());
  EXPECT_EQ(read_unit(), pattern_);
  md_raid_t* r = raid("d20");
  ASSERT_NE(r, nullptr) << err();
  EXPECT_EQ(r->state, RUS_OKAY);
}

TEST_F(RaidData, RegenerationWritesDamagedParityAgain) {
  write_unit();
  std::vector<uint8_t> parity = column(3);
  put_slice_bytes("c1t3d0s0", kData * 512, std::vector<uint8_t>(kInterlace * 512, 0x5a));
  ASSERT_EQ(meta_raid_regen_byname(sp_, name("d20"), 1, &e_), 0) << err();
  md_raid_t* r = raid("d20");
  ASSERT_NE(r, nullptr) << err();
  EXPECT_EQ(r->state, RUS_REGEN);
  std::string report = print("d20", 0);
  EXPECT_NE(report.find("    State: Regen        \n    Parity regeneration in progress: 0% done\n"), std::string::npos)
      << report;
  EXPECT_EQ(meta_raid_regen_byname(sp_, name("d20"), 1, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_RESYNC_ACTIVE)) << err();
  mdclrerror(&e_);
  ASSERT_TRUE(finish_jobs());
  EXPECT_EQ(column(3), parity);
  EXPECT_EQ(raid("d20")->state, RUS_OKAY);
  ASSERT_EQ(init("d30 1 1 c1t5d0s0"), 0) << err();
  EXPECT_EQ(meta_raid_regen_byname(sp_, name("d30"), 1, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_NOT_RAID)) << err();
}

}  // namespace

namespace {

TEST_F(RaidData, ASpareOfThePoolStandsInForAFailedColumnAndGoesBackOnReplace) {
  ASSERT_EQ(init("hsp001 c1t4d0s0"), 0) << err();
  mr_params_t params{1, pool("hsp001")->hsp};
  ASSERT_EQ(meta_raid_set_params(sp_, name("d20"), &params, &e_), 0) << err();
  write_unit();
  std::vector<uint8_t> lost = column(1);
  ASSERT_EQ(mddrv::fail_unit_component(20, 1), 0);
  meta_invalidate_name(name("d20"));
  std::string report = print("d20", 0);
  EXPECT_NE(report.find("    State: Resyncing    \n    Resync in progress: 0% done\n    Hot spare pool: hsp001\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\tc1t1d0s0        330     No    Resyncing    c1t4d0s0\n"), std::string::npos) << report;
  ASSERT_TRUE(finish_jobs());
  EXPECT_EQ(slice_bytes("c1t4d0s0", kData, kSegs * kInterlace), lost) << "the spare holds the column's data";
  // The spare carries the column: a second column may fail.
  ASSERT_EQ(mddrv::fail_unit_component(20, 3), 0);
  EXPECT_EQ(read_unit(), pattern_);
  EXPECT_EQ(meta_raid_set_params(sp_, name("d20"), &params, &e_), 0) << "the same pool is no change";
  params.hsp_id = MD_HSP_NONE;
  EXPECT_EQ(meta_raid_set_params(sp_, name("d20"), &params, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_HS_IN_USE)) << err();
  mdclrerror(&e_);
  ASSERT_EQ(meta_raid_replace(sp_, name("d20"), name("c1t3d0s0"), name("c1t5d0s0"), 0, &e_), 0) << err();
  ASSERT_TRUE(finish_jobs());
  ASSERT_EQ(meta_raid_replace(sp_, name("d20"), name("c1t1d0s0"), name("c1t1d0s0"), 0, &e_), -1)
      << "the column's own slice is still its own";
  mdclrerror(&e_);
  ASSERT_EQ(meta_raid_enable(sp_, name("d20"), name("c1t1d0s0"), 0, &e_), 0) << err();
  ASSERT_TRUE(finish_jobs());
  EXPECT_EQ(read_unit(), pattern_);
  meta_invalidate_hsp(pool("hsp001"));
  report = print("hsp001", 0);
  EXPECT_NE(report.find("Available"), std::string::npos) << report;
  md_raid_t* r = raid("d20");
  ASSERT_NE(r, nullptr) << err();
  EXPECT_EQ(r->cols.cols_val[1].hs_name, nullptr);
  EXPECT_EQ(r->state, RUS_OKAY);
}

}  // namespace

namespace {

TEST_F(RaidData, AConcatenatedColumnHoldsDataCountedInItsRowsParity) {
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, name("c1t4d0s0"));
  ASSERT_EQ(meta_raid_attach(sp_, name("d20"), nlp, 0, &e_), 0) << err();
  metafreenamelist(nlp);
  // Until the new column is zeroed, transfers to its blocks (from the end
  // of the original columns' 3 x 1312) are refused; the others go on.
  int fd = mddrv_open("/dev/md/rdsk/d20", O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> buf(512);
  EXPECT_EQ(mddrv_pread(fd, buf.data(), buf.size(), static_cast<off_t>(3936 * 512)), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(mddrv_pread(fd, buf.data(), buf.size(), static_cast<off_t>(3935 * 512)), 512);
  ASSERT_TRUE(finish_jobs());
  // 4 x 1312 blocks, cut to 82 cylinders of 64: 5248 blocks.
  std::vector<uint8_t> data(5248 * 512);
  std::mt19937 gen(11);
  for (auto& b : data) b = static_cast<uint8_t>(gen());
  ASSERT_EQ(mddrv_pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  std::vector<std::vector<uint8_t>> cols;
  for (int c = 0; c < 5; ++c) cols.push_back(column(c));
  for (size_t i = 0; i < cols[0].size(); ++i)
    ASSERT_EQ(cols[0][i] ^ cols[1][i] ^ cols[2][i] ^ cols[3][i] ^ cols[4][i], 0) << "byte " << i;
  // The concatenated column holds the unit's last 1312 blocks in order.
  EXPECT_TRUE(std::equal(cols[4].begin(), cols[4].end(), data.begin() + 3936 * 512));
  ASSERT_EQ(mddrv::fail_unit_component(20, 4), 0);
  std::vector<uint8_t> back(data.size());
  EXPECT_EQ(mddrv_pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data) << "the concatenated column's data is rebuilt from the parity";
  mddrv_close(fd);
}

}  // namespace
