// Decoding stripe unit records and mapping a stripe's blocks.
#include "unit_record.h"

#include <algorithm>

namespace mddrv {

RecordFault decode_stripe(const uint8_t* rec, size_t len, StripeLayout& out) {
  out = StripeLayout{};
  if (len < MD_STRIPE_ROWS_OFF) return RecordFault::Short;
  if (md_be32_get(rec, MD_UN_SIZE_OFF) != len) return RecordFault::Length;
  if (md_be32_get(rec, MD_UN_TYPE_OFF) != MD_TYPE_STRIPE) return RecordFault::Type;
  uint64_t nrows = md_be32_get(rec, MD_STRIPE_NROWS_OFF);
  // The rows must fit before the component array, which must fit the record.
  uint64_t comp_offset = (MD_STRIPE_ROWS_OFF + MD_STRIPE_ROW_SIZE * nrows + 7) & ~uint64_t{7};
  if (nrows == 0 || comp_offset > len) return RecordFault::Rows;
  if (md_be32_get(rec, MD_STRIPE_COMP_OFFSET_OFF) != comp_offset) return RecordFault::Layout;
  out.hsp = md_be32_get(rec, MD_STRIPE_HSP_ID_OFF);
  out.comp_offset = static_cast<uint32_t>(comp_offset);
  out.rows.reserve(static_cast<size_t>(nrows));
  uint64_t ncomps = 0;
  uint32_t end = 0;
  for (uint32_t r = 0; r < nrows; ++r) {
    StripeRow row;
    row.first = md_be32_get(rec, row_field(r, MD_ROW_FIRST_COMP_OFF));
    row.ncomp = md_be32_get(rec, row_field(r, MD_ROW_NCOMP_OFF));
    row.blocks = md_be32_get(rec, row_field(r, MD_ROW_BLOCKS_OFF));
    row.end = md_be32_get(rec, row_field(r, MD_ROW_END_BLOCK_OFF));
    row.interlace = md_be32_get(rec, row_field(r, MD_ROW_INTERLACE_OFF));
    if (row.first != ncomps || row.ncomp == 0) return RecordFault::Rows;
    ncomps += row.ncomp;
    if (comp_offset + ncomps * MD_STRIPE_COMP_SIZE > len) return RecordFault::Length;
    if (row.ncomp > 1 && (row.interlace < kMinInterlace || row.interlace > kMaxInterlace))
      return RecordFault::Interlace;
    if (row.blocks == 0 || row.blocks % row.ncomp != 0) return RecordFault::Blocks;
    // A striped row gives whole interlace chunks of each component.
    if (row.ncomp > 1 && row.per_comp() % row.interlace != 0) return RecordFault::Blocks;
    // The library adds 64-bit and stops at the largest size it makes; a
    // capped row keeps its own count but ends at the cap.
    uint64_t total = uint64_t{end} + row.blocks;
    uint32_t want = total >= (uint64_t{1} << 31) ? kMaxUnitBlocks : static_cast<uint32_t>(total);
    if (row.end != want) return RecordFault::Blocks;
    end = row.end;
    out.rows.push_back(row);
  }
  if (comp_offset + ncomps * MD_STRIPE_COMP_SIZE != len) return RecordFault::Length;
  out.ncomps = static_cast<uint32_t>(ncomps);
  uint32_t actual = md_be32_get(rec, MD_UN_ACTUAL_BLOCKS_OFF);
  out.total_blocks = md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF);
  if (actual != end || out.total_blocks == 0 || out.total_blocks > actual) return RecordFault::Size;
  return RecordFault::None;
}

bool map_block(const StripeLayout& l, uint64_t blk, BlockPlace& out) {
  if (blk >= l.total_blocks) return false;
  uint64_t row_start = 0;  // the previous row's end: a capped row ends early, it starts there
  for (const StripeRow& row : l.rows) {
    if (blk >= row.end) {
      row_start = row.end;
      continue;
    }
    uint64_t rb = blk - row_start;
    uint64_t limit = uint64_t{l.total_blocks} - blk;
    if (row.ncomp == 1) {
      out = {row.first, rb, std::min<uint64_t>(row.blocks - rb, limit)};
      return true;
    }
    uint64_t chunk = rb / row.interlace, within = rb % row.interlace;
    out.comp = row.first + static_cast<uint32_t>(chunk % row.ncomp);
    out.comp_blk = chunk / row.ncomp * row.interlace + within;
    out.run = std::min<uint64_t>(row.interlace - within, std::min<uint64_t>(row.end - blk, limit));
    return true;
  }
  return false;
}

}  // namespace mddrv
