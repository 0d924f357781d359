// Decoding the driver's stripe unit records (the bytes a create or an
// attach hands over, and what the driver stores), and the stripe's block
// mapping.
//
// A record is accepted only when its parts agree with one another: the
// length is un_size, the component array sits where un_comp_offset says
// (right after the rows, 8-aligned), rows number their components one after
// the other, every row has components and an interlace in range, its block
// count is a whole number of blocks per component, the running totals add
// up (capped as the library caps them) and the unit's size is the last
// total, rounded down at most. Nothing past the record is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <metadisk.h>

namespace mddrv {

struct StripeRow {
  uint32_t first = 0;     // index of the row's first component
  uint32_t ncomp = 0;
  uint32_t blocks = 0;    // ncomp times the blocks each component gives
  uint32_t end = 0;       // running total up to and including this row
  uint32_t interlace = 0;
  uint32_t per_comp() const { return blocks / ncomp; }
};

struct StripeLayout {
  hsp_t hsp = static_cast<hsp_t>(-1);
  uint32_t comp_offset = 0;
  uint32_t ncomps = 0;
  uint32_t total_blocks = 0;  // un_total_blocks
  std::vector<StripeRow> rows;
};

// What is wrong with a record; None when it decodes.
enum class RecordFault { None, Short, Length, Type, Rows, Layout, Interlace, Blocks, Size };

// The interlace range of striped rows, in blocks.
constexpr uint32_t kMinInterlace = 16;
constexpr uint32_t kMaxInterlace = 204800;
// The largest unit size the library makes: its running totals stop here.
constexpr uint32_t kMaxUnitBlocks = 0x7ffffffe;

RecordFault decode_stripe(const uint8_t* rec, size_t len, StripeLayout& out);

// Byte offset of a component field in a record of this layout.
inline size_t comp_field(const StripeLayout& l, uint32_t comp, size_t field) {
  return size_t{l.comp_offset} + size_t{comp} * MD_STRIPE_COMP_SIZE + field;
}
inline size_t row_field(uint32_t row, size_t field) { return MD_STRIPE_ROWS_OFF + size_t{row} * MD_STRIPE_ROW_SIZE + field; }

// Where unit block blk lies: the component (index in the component array)
// and the block within the component's used area, with the number of
// blocks from there on that stay on that component. False past the end.
struct BlockPlace {
  uint32_t comp = 0;
  uint64_t comp_blk = 0;
  uint64_t run = 0;
};
bool map_block(const StripeLayout& l, uint64_t blk, BlockPlace& out);

}  // namespace mddrv
