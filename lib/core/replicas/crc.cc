// The block checksum of replica header blocks, mediator records and
// soft-partition watermarks: a CRC-32 over polynomial 0x04C11DB7, most
// significant bit first, seeded with 987654, no reflection, no final XOR.
//
// Long runs go through ISA-L's folding CRC: its crc32_ieee inverts the seed
// and the result around the same non-reflected CRC, so ~crc32_ieee(~c, ...)
// continues a raw CRC from c. Short runs, where the call costs more than the
// bytes, use the byte-at-a-time table.
#include <isa-l/crc.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "meta_replicas.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7U;
// Below this many bytes a run is cheaper through the table.
constexpr size_t kTableRunLimit = 16;

uint32_t* crctab = nullptr;

const uint32_t* table() {
  if (crctab == nullptr) {
    auto* t = new uint32_t[256];
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b << 24;
      for (int i = 0; i < 8; ++i) c = (c & 0x80000000U) ? (c << 1) ^ kPolynomial : c << 1;
      t[b] = c;
    }
    crctab = t;
  }
  return crctab;
}

uint32_t crc_run(uint32_t crc, const unsigned char* p, size_t n) {
  if (n == 0) return crc;
  if (n < kTableRunLimit) {
    const uint32_t* t = table();
    while (n-- > 0) crc = t[(crc >> 24) ^ *p++] ^ (crc << 8);
    return crc;
  }
  return ~crc32_ieee(~crc, p, n);
}

// Offset of a skipped region inside the data, or length when the walk can
// never reach it (outside the data, or empty).
size_t region_offset(const unsigned char* data, uint32_t length, const void* where, uint32_t len) {
  if (where == nullptr || len == 0) return length;
  auto addr = reinterpret_cast<uintptr_t>(where);
  auto base = reinterpret_cast<uintptr_t>(data);
  if (addr < base || addr - base >= length) return length;
  return static_cast<size_t>(addr - base);
}

}  // namespace

extern "C" uint32_t crcfunc(int check, const void* data, void* skip, uint32_t length, const void* skip2,
                            uint32_t skip2_length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  struct Region {
    size_t off;
    size_t len;
  };
  Region r1{region_offset(bytes, length, skip, 4), 4};
  Region r2{region_offset(bytes, length, skip2, skip2_length), skip2_length};
  // The walk meets the regions in address order; at the same address the
  // checksum field wins. A region that starts inside an earlier one is
  // stepped over and never reached.
  if (r2.off < r1.off) std::swap(r1, r2);
  uint32_t crc = MD_CRC_INIT;
  size_t pos = 0;
  for (const Region& r : {r1, r2}) {
    if (r.off >= length || r.off < pos) continue;
    crc = crc_run(crc, bytes + pos, r.off - pos);
    pos = r.off + r.len < length ? r.off + r.len : length;
  }
  crc = crc_run(crc, bytes + pos, length - pos);

  if (check) {
    uint32_t stored = 0;
    if (skip == nullptr) return 1;
    std::memcpy(&stored, skip, sizeof stored);
    return stored == crc ? 0 : 1;
  }
  if (skip != nullptr) std::memcpy(skip, &crc, sizeof crc);
  return crc;
}

extern "C" void crcfreetab(void) {
  delete[] crctab;
  crctab = nullptr;
}
