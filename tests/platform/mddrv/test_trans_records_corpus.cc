// The trans-record fuzz target over its seed corpus, whole, cut at every
// byte and with every byte flipped (the target aborts on a record that
// decodes against the log rules), and what the decoder says of each seed.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "trans_record.h"

// Two tests share one loader for files under TRANS_CORPUS. The first hands each "seed-" file to
// the fuzz entry point and ignores the return value, so surviving the calls is the check; the
// second asks decode_trans directly and compares its verdict for three named seeds. Neither leaves
// state for the other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A file that cannot be opened comes back as an empty vector, not as an error.
std::vector<uint8_t> seed(const std::string& n) {
  std::ifstream in(std::string(TRANS_CORPUS) + "/" + n, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TransRecordsCorpus, SeedsCutAndFlippedDecodeOnlyWithinTheRules) {
  DIR* d = opendir(TRANS_CORPUS);
  ASSERT_NE(d, nullptr);
  int seeds = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("seed-", 0) != 0) continue;
    std::vector<uint8_t> s = seed(n);
    ++seeds;
    // The bound is inclusive, so the last pass is the uncut seed: a 3-byte file gives lengths 0 to
    // 3, then 12 changed copies.
    for (size_t len = 0; len <= s.size(); ++len) LLVMFuzzerTestOneInput(s.data(), len);
    for (size_t at = 0; at < s.size(); ++at)
      for (uint8_t v : {uint8_t{0}, uint8_t{0xff}, uint8_t{0x08}, uint8_t{0x7f}}) {
        std::vector<uint8_t> f = s;
        f[at] = v;
        LLVMFuzzerTestOneInput(f.data(), f.size());
      }
  }
  closedir(d);
  // Without this floor an empty directory would pass with nothing decoded.
  EXPECT_GE(seeds, 3);
}

TEST(TransRecordsCorpus, TheSeedsDecodeAsTheirNamesSay) {
  struct Case {
    const char* seed;
    mddrv::TransFault fault;
    bool log;
  } cases[] = {{"seed-with-log", mddrv::TransFault::None, true},
               {"seed-detached", mddrv::TransFault::None, false},
               {"seed-log-past-slice", mddrv::TransFault::LogArea, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> s = seed(c.seed);
    mddrv::TransLayout l;
    EXPECT_EQ(mddrv::decode_trans(s.data(), s.size(), l), c.fault) << c.seed;
    // has_log is compared only after a clean decode, so the log value of the LogArea case is never
    // looked at.
    if (c.fault == mddrv::TransFault::None) {
      EXPECT_EQ(l.has_log, c.log) << c.seed;
    }
  }
  std::vector<uint8_t> s = seed("seed-with-log");
  mddrv::TransLayout l;
  EXPECT_EQ(mddrv::decode_trans(s.data(), s.size() - 1, l), mddrv::TransFault::Short);
  s.push_back(0);
  EXPECT_EQ(mddrv::decode_trans(s.data(), s.size(), l), mddrv::TransFault::Length);
}

}  // namespace
