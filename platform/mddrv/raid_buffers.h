// Aligned block buffers and the XOR of whole buffers, shared by the RAID
// module's data path and its jobs.
#pragma once

#include <isa-l/raid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace mddrv::raidbuf {

constexpr uint64_t kBlock = 512;

// Buffers aligned as the XOR routine wants them.
struct Buf {
  explicit Buf(size_t n) : len(n), p(static_cast<uint8_t*>(std::aligned_alloc(64, (n + 63) / 64 * 64)), std::free) {
    std::memset(p.get(), 0, len);
  }
  size_t len;
  std::unique_ptr<uint8_t, void (*)(void*)> p;
  uint8_t* data() { return p.get(); }
};

// dst = XOR of srcs (at least one).
inline void xor_of(const std::vector<uint8_t*>& srcs, uint8_t* dst, size_t len) {
  if (srcs.size() == 1) {
    std::memcpy(dst, srcs[0], len);
    return;
  }
  std::vector<void*> v(srcs.begin(), srcs.end());
  v.push_back(dst);
  xor_gen(static_cast<int>(v.size()), static_cast<int>(len), v.data());
}

}  // namespace mddrv::raidbuf
