/*
 * Turns the bytes of one unit record into a layout, and answers from such a layout whether two
 * sets of extents meet and where a block lies. The two queries check nothing themselves: they lean
 * on what the decoder enforced, such as a poff of at least 1 and sums that do not wrap. After a
 * fault the layout may be partly filled, so the result must be looked at first.
 */
#include "sp_record.h"

#include <algorithm>

namespace mddrv {

SpFault decode_sp(const uint8_t* rec, size_t len, SpLayout& out) {
  // The extent list keeps its room: a check decodes every partition of a
  // component into one layout.
  std::vector<SpExtent> room = std::move(out.exts);
  room.clear();
  out = SpLayout{};
  out.exts = std::move(room);
  if (len < MD_SP_EXTS_OFF) return SpFault::Short;
  if (md_be32_get(rec, MD_UN_SIZE_OFF) != len) return SpFault::Length;
  if (md_be32_get(rec, MD_UN_TYPE_OFF) != MD_TYPE_SP) return SpFault::Type;
  uint64_t n = md_be32_get(rec, MD_SP_NUMEXTS_OFF);
  if (n == 0 || MD_SP_EXTS_OFF + n * MD_SP_EXT_SIZE != len) return SpFault::Extents;
  out.key = static_cast<mdkey_t>(md_be32_get(rec, MD_SP_KEY_OFF));
  out.dev = md_be32_get(rec, MD_SP_DEV_OFF);
  out.start = md_be64_get(rec, MD_SP_START_BLK_OFF);
  out.status = md_be32_get(rec, MD_SP_STATUS_OFF);
  out.length = md_be64_get(rec, MD_SP_LENGTH_OFF);
  uint64_t voff = 0;
  for (uint64_t i = 0; i < n; ++i) {
    size_t at = MD_SP_EXTS_OFF + static_cast<size_t>(i) * MD_SP_EXT_SIZE;
    SpExtent e{md_be64_get(rec, at + MD_SP_EXT_VOFF_OFF), md_be64_get(rec, at + MD_SP_EXT_POFF_OFF),
               md_be64_get(rec, at + MD_SP_EXT_LEN_OFF)};
    // Data after a watermark block, and no sum that wraps.
    if (e.len == 0 || e.poff == 0 || e.poff > UINT64_MAX - e.len || voff > UINT64_MAX - e.len)
      return SpFault::Extents;
    // voff is the running sum of the lengths: extents of 8 and 4 blocks must start at 0 and 8, and
    // the total of 12 is checked below.
    if (e.voff != voff) return SpFault::Offsets;
    voff += e.len;
    out.exts.push_back(e);
  }
  if (voff != out.length || static_cast<uint32_t>(voff) != md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF))
    return SpFault::Size;
  if (out.exts.size() == 1) return SpFault::None;
  std::vector<SpExtent> by_poff = out.exts;
  std::sort(by_poff.begin(), by_poff.end(), [](const SpExtent& a, const SpExtent& b) { return a.poff < b.poff; });
  // Once sorted, comparing neighbours is enough. An extent at 1 with 8 blocks ends before 9; the
  // next needs 9 for its watermark, so its poff is at least 10.
  for (size_t i = 1; i < by_poff.size(); ++i)
    if (by_poff[i - 1].poff + by_poff[i - 1].len > by_poff[i].poff - 1) return SpFault::Overlap;
  return SpFault::None;
}

bool sp_overlap(const SpLayout& a, const SpLayout& b) {
  for (const SpExtent& x : a.exts)
    for (const SpExtent& y : b.exts)
      if (x.poff - 1 < y.poff + y.len && y.poff - 1 < x.poff + x.len) return true;
  return false;
}

bool sp_map_block(const SpLayout& l, uint64_t blk, uint64_t& comp_blk, uint64_t& run) {
  for (const SpExtent& e : l.exts) {
    // The first test keeps the subtraction from wrapping. With voff 8, poff 20 and len 4, block 10
    // maps to 22 with a run of 2.
    if (blk >= e.voff && blk - e.voff < e.len) {
      comp_blk = e.poff + (blk - e.voff);
      run = e.len - (blk - e.voff);
      return true;
    }
  }
  return false;
}

}  // namespace mddrv
