// The driver's own checks of RAID requests: a record the library built,
// damaged one field at a time, is refused before anything changes (the
// pre-write sizing included); replace and enable are refused for columns
// and devices that cannot take the place, checked by the caller or not.
#include <cstring>
#include <functional>

#include "mddrv_ctl.h"
#include "raid_fixture.h"

namespace {

using raidtest::Raids;

constexpr minor_t kD20 = 20;

class RaidDriver : public Raids {
 protected:
  // A record of the four-column RAID as the library builds it.
  void SetUp() override {
    Raids::SetUp();
    ASSERT_EQ(init("d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 c1t3d0s0"), 0) << err();
    void* rec = meta_get_mdunit(sp_, name("d20"), &e_);
    ASSERT_NE(rec, nullptr) << err();
    good_.assign(static_cast<uint8_t*>(rec), static_cast<uint8_t*>(rec) + md_be32_get(rec, MD_UN_SIZE_OFF));
    Free(rec);
    ASSERT_EQ(meta_raid_reset(sp_, name("d20"), 0, &e_), 0) << err();
  }
  // The driver's answer to a create: "ok" or "<class> <code>".
  std::string create(std::vector<uint8_t> rec) {
    md_i_create_unit_t req{};
    std::strcpy(req.md_driver.md_driver, MD_RAID);
    req.mnum = kD20;
    req.mdp = reinterpret_cast<uintptr_t>(rec.data());
    req.size = static_cast<uint32_t>(rec.size());
    if (mddrv_ioctl(admin(), MD_IOC_CREATE_UNIT, &req) != 0) return "errno " + std::to_string(errno);
    if (mdisok(&req.mde)) return "ok";
    return std::to_string(req.mde.errclass) + " " + std::to_string(req.mde.info.void_error.errnum);
  }
  static int admin() {
    static int fd = mddrv_open(ADMSPECIAL, O_RDWR);
    return fd;
  }
  static std::string ans(int cls, int code) { return std::to_string(cls) + " " + std::to_string(code); }
  std::vector<uint8_t> good_;
};

void put(std::vector<uint8_t>& r, size_t off, uint32_t v) { md_be32_put(r.data(), off, v); }
uint32_t get(const std::vector<uint8_t>& r, size_t off) { return md_be32_get(r.data(), off); }
size_t col(uint32_t c, size_t f) { return MD_RAID_COLS_OFF + c * MD_RAID_COL_SIZE + f; }

TEST_F(RaidDriver, DamagedRecordsAreRefusedAndTheGoodOneTaken) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string answer;
  };
  const std::string bad = ans(MDEC_MD, MDE_MD_BAD_RAID);
  const Case cases[] = {
      {"magic", [](auto& r) { put(r, MD_RAID_MAGIC_OFF, 0); }, bad},
      {"length", [](auto& r) { r.resize(r.size() - 4); }, ans(MDEC_SYS, EINVAL)},
      {"column count", [](auto& r) { put(r, MD_RAID_NCOL_OFF, 3); }, ans(MDEC_SYS, EINVAL)},
      {"two original columns", [](auto& r) { put(r, MD_RAID_ORIG_NCOL_OFF, 2); }, bad},
      {"interlace", [](auto& r) { put(r, MD_RAID_INTERLACE_OFF, 1); }, bad},
      {"slot size", [](auto& r) { put(r, MD_RAID_PW_SLOT_SIZE_OFF, 32); }, bad},
      {"odd area", [](auto& r) { put(r, MD_RAID_PW_SIZE_OFF, get(r, MD_RAID_PW_SIZE_OFF) + 1); }, bad},
      {"slots", [](auto& r) { put(r, MD_RAID_PW_COUNT_OFF, get(r, MD_RAID_PW_COUNT_OFF) + 1); }, bad},
      {"too few slots",
       [](auto& r) {
         put(r, MD_RAID_PW_COUNT_OFF, 9);
         put(r, MD_RAID_PW_SIZE_OFF, 298);
         for (uint32_t c = 0; c < 4; ++c) put(r, col(c, MD_RCOL_DATA_START_OFF), 298);
         for (uint32_t c = 0; c < 4; ++c) put(r, col(c, MD_RCOL_ORIG_DATA_START_OFF), 298);
       },
       bad},
      // One segment fewer keeps the record whole, but the area is then not
      // what the sizing gives these columns.
      {"segments",
       [](auto& r) {
         put(r, MD_RAID_SEGS_PER_COL_OFF, 40);
         put(r, MD_UN_ACTUAL_BLOCKS_OFF, 3 * 40 * 32);
         put(r, MD_UN_TOTAL_BLOCKS_OFF, 3 * 40 * 32 / 64 * 64);
       },
       bad},
      {"size", [](auto& r) { put(r, MD_UN_ACTUAL_BLOCKS_OFF, get(r, MD_UN_ACTUAL_BLOCKS_OFF) + 32); }, bad},
      {"data start", [](auto& r) { put(r, col(2, MD_RCOL_DATA_START_OFF), 331); }, bad},
      {"unknown key", [](auto& r) { put(r, col(1, MD_RCOL_ORIG_KEY_OFF), 999); }, ans(MDEC_DEV, MDE_DEV_NAMESPACE)},
      {"column twice",
       [](auto& r) {
         for (size_t f : {MD_RCOL_DEV_OFF, MD_RCOL_ORIG_DEV_OFF, MD_RCOL_ORIG_KEY_OFF})
           put(r, col(3, f), get(r, col(0, f)));
       },
       ans(MDEC_USE, MDE_USE_REPEATED)},
      {"column state", [](auto& r) { put(r, col(1, MD_RCOL_STATE_OFF), MD_RCS_OKAY); }, bad},
      // Okay claims the columns hold this RAID: headers of another (the
      // shared value differs on one column) are refused by the driver too.
      {"headers",
       [](auto& r) {
         put(r, MD_RAID_STATE_OFF, MD_RUS_OKAY);
         for (uint32_t c = 0; c < 4; ++c) put(r, col(c, MD_RCOL_STATE_OFF), MD_RCS_OKAY);
       },
       ans(MDEC_VOID, MDE_RAID_ORDER)},
  };
  // Column 2's header no longer shares the value of column 0.
  std::vector<uint8_t> blk = slice_bytes("c1t2d0s0", 0, 1);
  md_be32_put(blk.data(), MD_RPW_UNIQUE_OFF, md_be32_get(blk.data(), MD_RPW_UNIQUE_OFF) + 1);
  put_slice_bytes("c1t2d0s0", 0, blk);
  for (const Case& c : cases) {
    std::vector<uint8_t> rec = good_;
    c.damage(rec);
    EXPECT_EQ(create(rec), c.answer) << c.what;
  }
  mdnamelist_t* nlp = nullptr;
  EXPECT_EQ(meta_get_raid_names(sp_, &nlp, 0, &e_), 0) << "nothing was created";
  EXPECT_EQ(create(good_), "ok");
}

TEST_F(RaidDriver, ReplacementsThatCannotTakeTheColumnsPlaceAreRefused) {
  ASSERT_EQ(create(good_), "ok");
  ASSERT_TRUE(finish_jobs());
  meta_invalidate_name(name("d20"));
  // A slice too small for the pre-write area and a column's data: slice 7.
  mdname_t* small = name("c1t4d0s7");
  ASSERT_NE(small, nullptr) << err();
  EXPECT_EQ(meta_raid_replace(sp_, name("d20"), name("c1t0d0s0"), small, 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOSPC)) << err();
  mdclrerror(&e_);
  // Unchecked by the library, the driver measures it itself.
  EXPECT_EQ(meta_raid_replace(sp_, name("d20"), name("c1t0d0s0"), small, MD_RAID_CMD_UNCHECKED, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_COMP, MDE_COMP_TOO_SMALL)) << err();
  mdclrerror(&e_);
  // A device another unit uses.
  ASSERT_EQ(init("d30 1 1 c1t5d0s0"), 0) << err();
  EXPECT_EQ(meta_raid_replace(sp_, name("d20"), name("c1t0d0s0"), name("c1t5d0s0"), MD_RAID_CMD_UNCHECKED, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_OVERLAP)) << err();
  mdclrerror(&e_);
  // A device that is no column of the unit.
  EXPECT_EQ(meta_raid_replace(sp_, name("d20"), name("c1t4d0s0"), name("c1t0d0s0"), 0, &e_), -1);
  EXPECT_FALSE(mdisok(&e_));
  mdclrerror(&e_);
  // An Okay column while another needs repair.
  ASSERT_EQ(mddrv::fail_unit_component(kD20, 2), 0);
  meta_invalidate_name(name("d20"));
  EXPECT_EQ(meta_raid_replace(sp_, name("d20"), name("c1t0d0s0"), name("c1t4d0s0"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_COMP, MDE_COMP_ERRED_FIRST)) << err();
  mdclrerror(&e_);
  // While the replaced column resyncs, nothing else is replaced or regenerated.
  ASSERT_EQ(meta_raid_replace(sp_, name("d20"), name("c1t2d0s0"), name("c1t4d0s0"), 0, &e_), 0) << err();
  EXPECT_EQ(meta_raid_enable(sp_, name("d20"), name("c1t1d0s0"), 0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_RESYNC_ACTIVE)) << err();
}

}  // namespace
