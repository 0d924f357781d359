// The RAID records' fuzz target over its seed corpus: the record seeds
// decode (so the corpus reaches the checks behind the decoder), and every
// seed whole, cut at every byte and with bytes flipped is refused or
// decoded without harm (the target aborts on a broken invariant).
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "raid_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(RaidRecordsCorpus, SeedsDecodeAndTheirMutationsDoNoHarm) {
  DIR* d = opendir(RAID_CORPUS);
  ASSERT_NE(d, nullptr);
  int records = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("seed-", 0) != 0) continue;
    std::ifstream in(std::string(RAID_CORPUS) + "/" + n, std::ios::binary);
    std::vector<uint8_t> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(s.empty()) << n;
    if (s[0] == 0) {
      mddrv::RaidLayout l;
      EXPECT_EQ(mddrv::decode_raid(s.data() + 1, s.size() - 1, l), mddrv::RaidFault::None) << n;
      ++records;
    }
    for (size_t len = 0; len <= s.size(); ++len) LLVMFuzzerTestOneInput(s.data(), len);
    for (size_t at = 1; at < s.size(); ++at) {
      for (uint8_t v : {uint8_t{0}, uint8_t{0xff}, uint8_t{0x7f}}) {
        std::vector<uint8_t> f = s;
        f[at] = v;
        LLVMFuzzerTestOneInput(f.data(), f.size());
      }
    }
  }
  closedir(d);
  EXPECT_GE(records, 2);
}

}  // namespace
