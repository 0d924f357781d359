// The block checksum of replica header blocks, mediator records and
// soft-partition watermarks: a CRC-32 over polynomial 0x04C11DB7, most
// significant bit first, seeded with 987654, no reflection, no final XOR.
//
// Long runs go through ISA-L's folding CRC: its crc32_ieee inverts the seed
// and the result around the same non-reflected CRC, so ~crc32_ieee(~c, ...)
// continues a raw CRC from c. Short runs, where the call costs more than the
// bytes, use the byte-at-a-time table.
//
// Blocks are summed with their own checksum field skipped, a few bytes from
// the start. Instead of two runs around the field (the second unaligned),
// such a block is summed in one pass over everything, the field included,
// and the field's share is taken out again. The CRC register is linear:
// summing X from register c gives crc(0, X) ^ c * x^(8|X|) mod P. So with
// A the bytes before the field, S the field (as a big-endian word) and B
// the bytes after it, and shift_n multiplying by x^(8n) mod P,
//   crc(c, A B) = crc(c, A S B) ^ shift_{|B|+4}(S) ^ drop_B(c_A),
//   c_A = crc(c, A),   drop_B(v) = shift_{|B|+4}(v) ^ shift_{|B|}(v).
// Both are tables per length of B, made when the same length comes twice in
// a row, which is how blocks are summed; any other call takes the two runs.
#include <isa-l/crc.h>

#include <cstddef>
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

// a * b mod P, polynomials over GF(2) of degree below 32.
uint32_t mulmod(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  for (int i = 31; i >= 0; --i) {
    r = (r & 0x80000000U) ? (r << 1) ^ kPolynomial : r << 1;
    if ((a >> i) & 1U) r ^= b;
  }
  return r;
}

// x^(8 * bytes) mod P.
uint32_t xpow8(uint64_t bytes) {
  uint32_t result = 1, square = 0x100U;  // x^0, x^8
  for (; bytes != 0; bytes >>= 1) {
    if (bytes & 1U) result = mulmod(result, square);
    square = mulmod(square, square);
  }
  return result;
}

// Multiplication by a fixed polynomial mod P, one table per byte of the
// operand. (Multiplication is linear, so a sum of shifts is one table.)
struct Shift {
  uint32_t t[4][256];
  void make(uint32_t factor) {
    for (int k = 0; k < 4; ++k) {
      t[k][0] = 0;
      for (int j = 0; j < 8; ++j) {
        uint32_t image = mulmod(1U << (8 * k + j), factor);
        for (uint32_t b = 1U << j; b < (2U << j); ++b) t[k][b] = t[k][b ^ (1U << j)] ^ image;
      }
    }
  }
  uint32_t operator()(uint32_t v) const {
    return t[3][v >> 24] ^ t[2][(v >> 16) & 0xffU] ^ t[1][(v >> 8) & 0xffU] ^ t[0][v & 0xffU];
  }
};

const Shift& shift4() {
  static const Shift s = [] {
    Shift x;
    x.make(xpow8(4));
    return x;
  }();
  return s;
}

// The tables for the tail length of the last blocks summed, per thread.
struct TailShift {
  size_t seen = SIZE_MAX;  // tail length of the previous call
  size_t made = SIZE_MAX;  // tail length the tables are for
  Shift field;             // shift_{|B|+4}
  Shift drop;              // shift_{|B|+4} ^ shift_{|B|}
};
// Initial-exec: the library is linked into programs, never loaded later, and
// the general model costs a call per access.
__attribute__((tls_model("initial-exec"))) thread_local TailShift tail_shift;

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

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The sum of data with the 4 bytes at off left out, through one pass over
// all of it; false when the call is not of the block kind (see above).
bool crc_one_pass(const unsigned char* data, size_t length, size_t off, uint32_t& crc) {
  if (off >= kTableRunLimit || off + 4 >= length) return false;
  size_t tail = length - off - 4;
  TailShift& ts = tail_shift;
  if (ts.made != tail) {
    bool again = ts.seen == tail;
    ts.seen = tail;
    if (!again) return false;
    ts.field.make(xpow8(tail + 4));
    ts.drop.make(xpow8(tail + 4) ^ xpow8(tail));
    ts.made = tail;
  }
  // c_A four bytes at a time through the shift table, the rest by the byte table.
  const Shift& s4 = shift4();
  uint32_t before = MD_CRC_INIT;
  size_t i = 0;
  for (; i + 4 <= off; i += 4) before = s4(before ^ be32(data + i));
  before = crc_run(before, data + i, off - i);
  crc = ~crc32_ieee(~MD_CRC_INIT, data, length) ^ ts.field(be32(data + off)) ^ ts.drop(before);
  return true;
}

// Checks the sum against the field, or stores it there and returns it.
uint32_t finish(int check, void* skip, uint32_t crc) {
  if (check) {
    uint32_t stored = 0;
    if (skip == nullptr) return 1;
    std::memcpy(&stored, skip, sizeof stored);
    return stored == crc ? 0 : 1;
  }
  if (skip != nullptr) std::memcpy(skip, &crc, sizeof crc);
  return crc;
}

}  // namespace

extern "C" uint32_t crcfunc(int check, const void* data, void* skip, uint32_t length, const void* skip2,
                            uint32_t skip2_length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint32_t crc = MD_CRC_INIT;
  if (skip2 == nullptr || skip2_length == 0) {
    size_t off = region_offset(bytes, length, skip, 4);
    if (off < length && crc_one_pass(bytes, length, off, crc)) return finish(check, skip, crc);
  }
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
  size_t pos = 0;
  for (const Region& r : {r1, r2}) {
    if (r.off >= length || r.off < pos) continue;
    crc = crc_run(crc, bytes + pos, r.off - pos);
    pos = r.off + r.len < length ? r.off + r.len : length;
  }
  crc = crc_run(crc, bytes + pos, length - pos);
  return finish(check, skip, crc);
}

extern "C" void crcfreetab(void) {
  delete[] crctab;
  crctab = nullptr;
}
