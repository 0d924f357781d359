// The driver stand-in's decoders of outside input about units: a stripe
// record as a create or an attach hands it over (first byte 0), and the
// units and pools sections as a replica image brings them (first byte 1,
// the two sections split at the first NUL byte, lines at newlines).
// A soft-partition record (first byte 5) likewise.
// A decoded record must map every block it claims inside its components; a
// decoded pair of sections must read back the same from its own text.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sp_record.h"
#include "unit_record.h"
#include "unit_store.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) mdfuzz::fail(what);
}

void record(const uint8_t* data, size_t size) {
  mddrv::StripeLayout l;
  if (mddrv::decode_stripe(data, size, l) != mddrv::RecordFault::None) return;
  // The first and the last blocks of the unit, and each row's ends.
  std::vector<uint64_t> probes{0, l.total_blocks - 1u};
  for (const auto& row : l.rows) probes.insert(probes.end(), {row.end - 1u, row.end});
  for (uint64_t blk : probes) {
    mddrv::BlockPlace p;
    if (!mddrv::map_block(l, blk, p)) {
      check(blk >= l.total_blocks, "a block of the unit does not map");
      continue;
    }
    check(p.comp < l.ncomps && p.run > 0, "a block maps outside the components");
    for (const auto& row : l.rows)
      if (p.comp >= row.first && p.comp < row.first + row.ncomp) check(p.comp_blk + p.run <= row.per_comp(), "a block maps past its component's area");
  }
}

void sp_record(const uint8_t* data, size_t size) {
  mddrv::SpLayout l;
  if (mddrv::decode_sp(data, size, l) != mddrv::SpFault::None) return;
  uint64_t total = 0;
  for (size_t i = 0; i < l.exts.size(); ++i) {
    const mddrv::SpExtent& e = l.exts[i];
    total += e.len;
    // Both ends of every extent map into it, watermark block excluded.
    for (uint64_t blk : {e.voff, e.voff + e.len - 1}) {
      uint64_t at = 0, run = 0;
      check(mddrv::sp_map_block(l, blk, at, run), "a block of the unit does not map");
      check(at >= e.poff && at + run == e.poff + e.len, "a block maps outside its extent");
    }
    for (size_t j = i + 1; j < l.exts.size(); ++j) {
      mddrv::SpLayout a, b;
      a.exts = {e};
      b.exts = {l.exts[j]};
      check(!mddrv::sp_overlap(a, b), "two extents of a record meet");
    }
  }
  uint64_t at = 0, run = 0;
  check(total == l.length && !mddrv::sp_map_block(l, total, at, run), "the unit's length is not its extents'");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

void sections(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t nul = text.find('\0');
  std::vector<std::string> units = lines_of(text.substr(0, nul));
  std::vector<std::string> pools = nul == std::string::npos ? std::vector<std::string>{} : lines_of(text.substr(nul + 1));
  mddrv::SetUnits s, again;
  if (!mddrv::parse_set_units(units, pools, s)) return;
  std::vector<std::string> ul = mddrv::unit_lines(s), pl = mddrv::pool_lines(s);
  check(mddrv::parse_set_units(ul, pl, again), "written sections do not read");
  check(mddrv::unit_lines(again) == ul && mddrv::pool_lines(again) == pl, "sections read back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0) record(data + 1, size - 1);
  else if (data[0] == 1) sections(data + 1, size - 1);
  else if (data[0] == 5) sp_record(data + 1, size - 1);
  return 0;
}
