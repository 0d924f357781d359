// Decoding the driver's soft-partition unit records, and the mapping of a
// soft partition's blocks onto its component.
//
// A record is accepted only when its parts agree: the length is un_size
// and holds exactly un_numexts extents, every extent has data, the virtual
// offsets follow one another from 0, the lengths add up to un_length (whose
// low word is the unit's size), and no two extents, watermark blocks
// included, overlap. Nothing past the record is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <metadisk.h>

namespace mddrv {

struct SpExtent {
  uint64_t voff = 0, poff = 0, len = 0;
};

struct SpLayout {
  mdkey_t key = MD_NOKEY;
  dev_md_t dev = MD_NODEV;
  uint64_t start = 0;
  uint32_t status = 0;
  uint64_t length = 0;
  std::vector<SpExtent> exts;
};

enum class SpFault { None, Short, Length, Type, Extents, Offsets, Size, Overlap };

SpFault decode_sp(const uint8_t* rec, size_t len, SpLayout& out);

// Whether the blocks of the two layouts' extents (each with the watermark
// block in front of it) meet.
bool sp_overlap(const SpLayout& a, const SpLayout& b);

// Where unit block blk lies on the component, with the blocks from there on
// in the same extent. False past the end.
bool sp_map_block(const SpLayout& l, uint64_t blk, uint64_t& comp_blk, uint64_t& run);

}  // namespace mddrv
