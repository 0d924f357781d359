// Decoding RAID unit records, mapping their blocks, and the pre-write header.
#include "raid_record.h"

#include <algorithm>
#include <cstring>

namespace mddrv {

// Turns a raw RAID record into a RaidLayout, places unit blocks on the columns from that layout,
// and builds the header block of a column. A layout must have decoded as None before it is used
// for mapping: raid_map_block divides by the interlace, the column size and orig_ncol - 1, and the
// decoder's range checks keep these from being zero. A failed decode can leave out partly filled.
// raid_pw_header reads the record itself and needs no layout.
RaidFault decode_raid(const uint8_t* rec, size_t len, RaidLayout& out) {
  out = RaidLayout{};
  if (len < MD_RAID_COLS_OFF) return RaidFault::Short;
  if (md_be32_get(rec, MD_UN_SIZE_OFF) != len) return RaidFault::Length;
  if (md_be32_get(rec, MD_UN_TYPE_OFF) != MD_TYPE_RAID) return RaidFault::Type;
  if (md_be32_get(rec, MD_RAID_MAGIC_OFF) != MD_RAID_MAGIC) return RaidFault::Magic;
  // Held in 64 bits so that a huge count cannot wrap the product below and match len by accident.
  // That match also keeps the column reads of the loop inside the record.
  uint64_t ncol = md_be32_get(rec, MD_RAID_NCOL_OFF);
  if (MD_RAID_COLS_OFF + ncol * MD_RAID_COL_SIZE != len) return RaidFault::Length;
  out.orig_ncol = md_be32_get(rec, MD_RAID_ORIG_NCOL_OFF);
  if (out.orig_ncol < MD_RAID_MIN_COLS || out.orig_ncol > ncol) return RaidFault::Columns;
  out.state = md_be32_get(rec, MD_RAID_STATE_OFF);
  out.interlace = md_be32_get(rec, MD_RAID_INTERLACE_OFF);
  if (out.interlace < MD_RAID_MIN_INTERLACE || out.interlace > MD_RAID_MAX_INTERLACE) return RaidFault::Interlace;
  out.segs = md_be32_get(rec, MD_RAID_SEGS_PER_COL_OFF);
  out.maxio = md_be32_get(rec, MD_RAID_MAXIO_OFF);
  out.slot_size = md_be32_get(rec, MD_RAID_PW_SLOT_SIZE_OFF);
  out.pw_count = md_be32_get(rec, MD_RAID_PW_COUNT_OFF);
  out.pw_size = md_be32_get(rec, MD_RAID_PW_SIZE_OFF);
  out.hsp = md_be32_get(rec, MD_RAID_HSP_ID_OFF);
  uint64_t slots = uint64_t{out.pw_count} * out.slot_size;
  // A maxio of 0 would make the expected slot size 0 as well, hence the separate zero test. The
  // area is rounded up to even: 11 slots of 33 blocks are 363, so pw_size must be 364.
  if (out.slot_size == 0 || out.slot_size != std::min<uint64_t>(out.maxio, uint64_t{out.interlace} + 1) ||
      out.pw_count < MD_RAID_MIN_PW || out.pw_size % 2 != 0 || out.pw_size != ((slots + 1) & ~uint64_t{1}))
    return RaidFault::Prewrite;
  if (out.segs == 0) return RaidFault::Size;
  for (uint32_t c = 0; c < ncol; ++c) {
    RaidColumn col;
    col.state = md_be32_get(rec, raid_col(c, MD_RCOL_STATE_OFF));
    col.dev = md_be32_get(rec, raid_col(c, MD_RCOL_DEV_OFF));
    col.key = md_be32_get(rec, raid_col(c, MD_RCOL_ORIG_KEY_OFF));
    col.orig_dev = md_be32_get(rec, raid_col(c, MD_RCOL_ORIG_DEV_OFF));
    col.orig_pw_start = md_be32_get(rec, raid_col(c, MD_RCOL_ORIG_PW_START_OFF));
    // Without a spare's id the key stays MD_NOKEY, which callers test to see whether a spare
    // stands in.
    if (md_be32_get(rec, raid_col(c, MD_RCOL_HS_ID_OFF)) != 0) col.hs_key = md_be32_get(rec, raid_col(c, MD_RCOL_HS_KEY_OFF));
    col.pw_start = md_be32_get(rec, raid_col(c, MD_RCOL_PW_START_OFF));
    col.data_start = md_be32_get(rec, raid_col(c, MD_RCOL_DATA_START_OFF));
    if (uint64_t{col.pw_start} + out.pw_size != col.data_start) return RaidFault::Starts;
    out.cols.push_back(col);
  }
  uint64_t d = out.col_blocks();
  // With D = 3200, three original columns and one concatenated give 3200 * 2 + 3200 = 9600 blocks.
  // The unit may use fewer than that, but not none.
  uint64_t actual = d * (out.orig_ncol - 1) + d * (ncol - out.orig_ncol);
  out.total_blocks = md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF);
  if (actual > INT32_MAX || md_be32_get(rec, MD_UN_ACTUAL_BLOCKS_OFF) != actual || out.total_blocks == 0 ||
      out.total_blocks > actual)
    return RaidFault::Size;
  return RaidFault::None;
}

bool raid_map_block(const RaidLayout& l, uint64_t blk, RaidPlace& out) {
  if (blk >= l.total_blocks) return false;
  uint64_t il = l.interlace;
  uint64_t orig_data = l.col_blocks() * (l.orig_ncol - 1);
  // Blocks left in the unit. It caps the run where total_blocks ends inside a segment.
  uint64_t limit = uint64_t{l.total_blocks} - blk;
  if (blk < orig_data) {
    uint64_t seg = blk / il;
    auto row = static_cast<uint32_t>(seg / (l.orig_ncol - 1));
    auto k = static_cast<uint32_t>(seg % (l.orig_ncol - 1));
    uint32_t parity = raid_parity_col(l, row);
    // Data segments step over the parity column. With four original columns and interlace 32,
    // block 230 is segment 7: row 2, k = 1, parity on column 1, so the data is on column 2, within
    // 6, run 26.
    out.col = k < parity ? k : k + 1;
    out.row = row;
    out.within = static_cast<uint32_t>(blk % il);
    out.run = std::min<uint64_t>(il - out.within, limit);
    return true;
  }
  uint64_t rest = blk - orig_data;
  // With the same four columns and D = 3200, block 12900 is 3300 past the original data: column 5,
  // row 3, within 4.
  out.col = l.orig_ncol + static_cast<uint32_t>(rest / l.col_blocks());
  uint64_t in_col = rest % l.col_blocks();
  out.row = static_cast<uint32_t>(in_col / il);
  out.within = static_cast<uint32_t>(in_col % il);
  out.run = std::min<uint64_t>(il - out.within, limit);
  return out.col < l.cols.size();
}

std::vector<uint8_t> raid_pw_header(const uint8_t* rec, size_t len, uint32_t c, uint32_t unique) {
  std::vector<uint8_t> blk(MD_RPW_HDR_BYTES, 0);
  // The offset just past column c must lie inside the record; otherwise the block comes back all
  // zero, without the magic.
  if (raid_col(c, MD_RAID_COL_SIZE) > len) return blk;
  // The driver's own part: a tag and the unit number, for whoever looks.
  std::memcpy(blk.data(), "MDRAIDPW", 8);
  md_be32_put(blk.data(), 8, md_be32_get(rec, MD_UN_SELF_ID_OFF));
  md_be32_put(blk.data(), MD_RPW_COLUMN_OFF, c);
  md_be32_put(blk.data(), MD_RPW_UNIQUE_OFF, unique);
  md_be32_put(blk.data(), MD_RPW_MAGIC_OFF, MD_RAID_PW_MAGIC);
  md_be32_put(blk.data(), MD_RPW_ORIG_NCOL_OFF, md_be32_get(rec, MD_RAID_ORIG_NCOL_OFF));
  md_be32_put(blk.data(), MD_RPW_NCOL_OFF, md_be32_get(rec, MD_RAID_NCOL_OFF));
  md_be32_put(blk.data(), MD_RPW_INTERLACE_OFF, md_be32_get(rec, MD_RAID_INTERLACE_OFF));
  md_be32_put(blk.data(), MD_RPW_SEGS_PER_COL_OFF, md_be32_get(rec, MD_RAID_SEGS_PER_COL_OFF));
  md_be32_put(blk.data(), MD_RPW_PW_COUNT_OFF, md_be32_get(rec, MD_RAID_PW_COUNT_OFF));
  md_be32_put(blk.data(), MD_RPW_PW_SIZE_OFF, md_be32_get(rec, MD_RAID_PW_SIZE_OFF));
  // These are the starts in use, so while a spare stands in the header describes the spare's
  // layout.
  md_be32_put(blk.data(), MD_RPW_DATA_START_OFF, md_be32_get(rec, raid_col(c, MD_RCOL_DATA_START_OFF)));
  md_be32_put(blk.data(), MD_RPW_PW_START_OFF, md_be32_get(rec, raid_col(c, MD_RCOL_PW_START_OFF)));
  return blk;
}

}  // namespace mddrv
