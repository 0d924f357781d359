// The RAID module's records: decoding the driver RAID record a create or an
// attach hands over (and what the driver stores), where a unit block lies on
// the columns, and the pre-write header the driver writes on every column.
//
// Layout on the columns: each column's data area (from its data start) is
// un_segs_per_col segments of un_interlace blocks. Segment row r of the
// original columns holds orig_ncol - 1 data segments and one parity
// segment; the parity rotates, sitting on column orig_ncol - 1 - r % orig_ncol.
// The unit's blocks run through the data segments row by row, then through
// each concatenated column's data area in turn. A concatenated column holds
// no parity of its own: its segment r counts in row r's parity, so the XOR
// of segment r over all columns is zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <metadisk.h>

namespace mddrv {

// Driver-owned bytes of the record the driver uses: the value shared by the
// pre-write headers of the unit's columns.
constexpr size_t kRaidUniqueOff = 76;

struct RaidColumn {
  uint32_t state = 0;
  dev_md_t dev = MD_NODEV;  // in use: the spare's while one stands in
  dev_md_t orig_dev = MD_NODEV;
  mdkey_t key = MD_NOKEY;
  uint32_t orig_pw_start = 0;
  mdkey_t hs_key = MD_NOKEY;  // the spare standing in, or none
  uint32_t pw_start = 0;
  uint32_t data_start = 0;
};

struct RaidLayout {
  uint32_t state = 0;
  uint32_t orig_ncol = 0;
  uint32_t interlace = 0;
  uint32_t segs = 0;      // segments per column
  uint32_t maxio = 0;
  uint32_t slot_size = 0;
  uint32_t pw_count = 0;
  uint32_t pw_size = 0;
  hsp_t hsp = static_cast<hsp_t>(-1);
  uint32_t total_blocks = 0;
  std::vector<RaidColumn> cols;
  uint64_t col_blocks() const { return uint64_t{interlace} * segs; }  // D
};

enum class RaidFault { None, Short, Length, Type, Magic, Columns, Interlace, Prewrite, Starts, Size };

// Decodes and checks a record's parts against one another: its length is
// un_size and holds un_ncol columns, at least three original ones, the
// interlace in range, the slot size the smaller of the maximum transfer and
// interlace plus one, the pre-write area a whole even count of slots (at
// least the fewest slots asked for), every column's data start its
// pre-write start plus the area, and the size the data columns give.
RaidFault decode_raid(const uint8_t* rec, size_t len, RaidLayout& out);

inline size_t raid_col(uint32_t c, size_t f) { return MD_RAID_COLS_OFF + size_t{c} * MD_RAID_COL_SIZE + f; }

// Where unit block blk lies: the data column, its row (segment index) and
// the block within the segment, with the blocks from there that stay in
// the segment. False past the end.
struct RaidPlace {
  uint32_t col = 0;
  uint32_t row = 0;
  uint32_t within = 0;
  uint64_t run = 0;
};
bool raid_map_block(const RaidLayout& l, uint64_t blk, RaidPlace& out);
// The parity column of a row.
inline uint32_t raid_parity_col(const RaidLayout& l, uint32_t row) { return l.orig_ncol - 1 - row % l.orig_ncol; }

// The pre-write header block of column c of the record.
std::vector<uint8_t> raid_pw_header(const uint8_t* rec, size_t len, uint32_t c, uint32_t unique);

}  // namespace mddrv
