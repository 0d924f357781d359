// The decoders of RAID records: a record as a create or an attach hands it
// to the driver stand-in (first byte 0), a pre-write header block against a
// record as the re-creation check reads it off a column (first byte 1: the
// 512-byte block, then the record), and the units section of a replica
// image holding RAID units (first byte 2, lines at newlines).
// A decoded record must map every block it claims inside its columns'
// data areas, and the header the driver writes for a column must match it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "meta_units.h"
#include "raid_module.h"
#include "unit_store.h"

namespace {

// Pure decoders: no node root needed, and the target also runs in the
// normal build over its corpus.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

void record(const uint8_t* data, size_t size) {
  mddrv::RaidLayout l;
  if (mddrv::decode_raid(data, size, l) != mddrv::RaidFault::None) return;
  uint64_t orig_data = l.col_blocks() * (l.orig_ncol - 1);
  std::vector<uint64_t> probes{0, l.total_blocks - 1u, l.total_blocks, orig_data - 1, orig_data, l.interlace};
  for (uint64_t blk : probes) {
    mddrv::RaidPlace p;
    if (!mddrv::raid_map_block(l, blk, p)) {
      check(blk >= l.total_blocks, "a block of the unit does not map");
      continue;
    }
    check(p.col < l.cols.size() && p.run > 0, "a block maps outside the columns");
    check(p.row < l.segs && p.within + p.run <= l.interlace, "a block maps past its column's data area");
    check(p.col >= l.orig_ncol || p.col != mddrv::raid_parity_col(l, p.row), "data maps onto a parity segment");
  }
  for (uint32_t c = 0; c < l.cols.size() && c < 8; ++c) {
    std::vector<uint8_t> blk = mddrv::raid_pw_header(data, size, c, 77);
    check(md_raid_pw_matches(blk.data(), data, size, c, 77) != 0, "a column's own header does not match");
    check(md_raid_pw_matches(blk.data(), data, size, c + 1, 77) == 0, "a header matches another column");
  }
  check(meta_raid_state_cnt(data, ~0U) <= static_cast<int>(l.cols.size()), "more columns counted than there are");
}

void header(const uint8_t* data, size_t size) {
  if (size < MD_RPW_HDR_BYTES) return;
  const uint8_t* rec = data + MD_RPW_HDR_BYTES;
  size_t len = size - MD_RPW_HDR_BYTES;
  for (uint32_t c : {0u, 1u, 7u, 0xffffffffu}) (void)md_raid_pw_matches(data, rec, len, c, md_be32_get(data, 40));
  // The library's count trusts un_size, as meta_get_mdunit checked it.
  if (len >= MD_UN_HDR_SIZE && md_be32_get(rec, MD_UN_SIZE_OFF) == len) (void)meta_raid_state_cnt(rec, 0x3f);
}

void section(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  mddrv::SetUnits s;
  if (!mddrv::parse_set_units(lines, {}, s)) return;
  for (const auto& [u, unit] : s.units) {
    mddrv::RaidLayout l;
    if (mddrv::raid_of(unit, l)) record(unit.rec.data(), unit.rec.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0) record(data + 1, size - 1);
  else if (data[0] == 1) header(data + 1, size - 1);
  else if (data[0] == 2) section(data + 1, size - 1);
  return 0;
}
