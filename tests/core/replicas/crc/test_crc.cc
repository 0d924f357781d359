// The block checksum: known values, agreement with a plain bitwise walk on
// random data with skipped regions, and storing and checking a block's sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "meta_replicas.h"

namespace {

// The checksum as a byte walk: each byte shifted through the polynomial bit
// by bit, passing over the regions where the walk meets them.
uint32_t walk_crc(const unsigned char* data, size_t length, const unsigned char* skip, const unsigned char* skip2,
                  size_t skip2_length) {
  uint32_t crc = 987654;
  size_t i = 0;
  while (i < length) {
    if (skip != nullptr && data + i == skip) {
      i += 4;
      continue;
    }
    if (skip2 != nullptr && skip2_length != 0 && data + i == skip2) {
      i += skip2_length;
      continue;
    }
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000U) ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
    ++i;
  }
  return crc;
}

TEST(Crc, KnownValues) {
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(crcfunc(0, abc, nullptr, 3, nullptr, 0), 0xD203E4BAU);
  EXPECT_EQ(crcfunc(0, abc, nullptr, 0, nullptr, 0), 987654U);
  // The same after the table was freed and built again.
  crcfreetab();
  EXPECT_EQ(crcfunc(0, abc, nullptr, 3, nullptr, 0), 0xD203E4BAU);
  std::vector<unsigned char> big(5000, 0x5a);
  uint32_t before = crcfunc(0, big.data(), nullptr, 5000, nullptr, 0);
  crcfreetab();
  EXPECT_EQ(crcfunc(0, big.data(), nullptr, 5000, nullptr, 0), before);
  EXPECT_EQ(before, walk_crc(big.data(), big.size(), nullptr, nullptr, 0));
}

// Lengths around the short-run limit and the folding widths, regions at the
// start, the end, overlapping each other and running past the end.
TEST(Crc, MatchesByteWalkWithSkippedRegions) {
  std::mt19937 rng(20240611);
  std::vector<unsigned char> buf(4300);  // room past the longest walk
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  const unsigned char* d = buf.data();
  std::vector<size_t> lengths = {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256,
                                 511, 512, 513, 1023, 1024, 1216, 4096, 4200};
  int cases = 0;
  for (size_t len : lengths) {
    std::vector<std::pair<long, long>> regions = {{-1, -1}, {0, -1}, {8, -1}, {-1, 0}, {8, 0}, {0, 8}};
    if (len >= 4) regions.push_back({static_cast<long>(len) - 4, -1});
    if (len >= 2) regions.push_back({static_cast<long>(len) - 2, static_cast<long>(len) / 2});
    for (int r = 0; r < 12; ++r) regions.push_back({static_cast<long>(rng() % (len + 3)) - 1,
                                                    static_cast<long>(rng() % (len + 3)) - 1});
    for (auto [s1, s2] : regions) {
      for (size_t l2 : {size_t{0}, size_t{1}, size_t{4}, size_t{37}, size_t{600}}) {
        const unsigned char* p1 = s1 >= 0 ? d + s1 : nullptr;
        const unsigned char* p2 = s2 >= 0 ? d + s2 : nullptr;
        // crcfunc stores into skip unless checking: work on a copy.
        std::vector<unsigned char> copy(buf.begin(), buf.end());
        unsigned char* c1 = p1 ? copy.data() + s1 : nullptr;
        const unsigned char* c2 = p2 ? copy.data() + s2 : nullptr;
        uint32_t expect = walk_crc(d, len, p1, p2, l2);
        uint32_t got = crcfunc(0, copy.data(), c1, static_cast<uint32_t>(len), c2, static_cast<uint32_t>(l2));
        ASSERT_EQ(got, expect) << "length " << len << " skip " << s1 << " skip2 " << s2 << "+" << l2;
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 1000);
}

TEST(Crc, StoresAndChecksTheSumOfABlock) {
  std::mt19937 rng(7);
  unsigned char blk[512];
  for (auto& b : blk) b = static_cast<unsigned char>(rng());
  uint32_t sum = crcfunc(0, blk, blk + 8, sizeof blk, nullptr, 0);
  uint32_t stored = 0;
  std::memcpy(&stored, blk + 8, 4);
  EXPECT_EQ(stored, sum);
  EXPECT_EQ(sum, walk_crc(blk, sizeof blk, blk + 8, nullptr, 0));
  EXPECT_EQ(crcfunc(1, blk, blk + 8, sizeof blk, nullptr, 0), 0U);

  // A changed data byte, and a changed sum, both fail the check.
  blk[100] ^= 1;
  EXPECT_EQ(crcfunc(1, blk, blk + 8, sizeof blk, nullptr, 0), 1U);
  blk[100] ^= 1;
  blk[9] ^= 0x80;
  EXPECT_EQ(crcfunc(1, blk, blk + 8, sizeof blk, nullptr, 0), 1U);
  blk[9] ^= 0x80;

  // Bytes of a second skipped region do not count.
  uint32_t with_region = crcfunc(0, blk, blk + 8, sizeof blk, blk + 200, 50);
  blk[220] ^= 0xff;
  EXPECT_EQ(crcfunc(1, blk, blk + 8, sizeof blk, blk + 200, 50), 0U);
  uint32_t again = 0;
  std::memcpy(&again, blk + 8, 4);
  EXPECT_EQ(again, with_region);
}

// Runs of blocks of one length, as replica header blocks are summed, take
// the one-pass form once the length repeats: it must give the walk's sum for
// the field at every offset where it applies and just beyond, for lengths
// around the folding widths, and when the length changes mid-run.
TEST(Crc, RunsOfEqualBlocksMatchTheByteWalk) {
  std::mt19937 rng(99);
  std::vector<unsigned char> blk(4100);
  for (size_t len : {size_t{5}, size_t{17}, size_t{20}, size_t{64}, size_t{100}, size_t{512}, size_t{4096}}) {
    for (size_t off = 0; off < 20 && off + 4 < len; ++off) {
      for (int n = 0; n < 6; ++n) {
        for (auto& b : blk) b = static_cast<unsigned char>(rng());
        uint32_t expect = walk_crc(blk.data(), len, blk.data() + off, nullptr, 0);
        ASSERT_EQ(crcfunc(0, blk.data(), blk.data() + off, static_cast<uint32_t>(len), nullptr, 0), expect)
            << "length " << len << " field at " << off << " block " << n;
        ASSERT_EQ(crcfunc(1, blk.data(), blk.data() + off, static_cast<uint32_t>(len), nullptr, 0), 0U);
        blk[len - 1] ^= 0x10;
        ASSERT_EQ(crcfunc(1, blk.data(), blk.data() + off, static_cast<uint32_t>(len), nullptr, 0), 1U);
      }
    }
  }
}

}  // namespace
