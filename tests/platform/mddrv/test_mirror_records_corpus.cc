// The mirror-record fuzz target over its seed corpus: every seed that
// should decode does (the target aborts on a broken promise), and cut or
// flipped seeds are refused or decoded without harm.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mirror_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  DIR* d = opendir(MIRROR_CORPUS);
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("seed-", 0) != 0) continue;
    std::ifstream in(std::string(MIRROR_CORPUS) + "/" + n, std::ios::binary);
    out.emplace_back(n, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  closedir(d);
  return out;
}

TEST(MirrorRecordsCorpus, TheRecordSeedsDecodeAndEveryCutOrFlipIsHarmless) {
  auto all = seeds();
  ASSERT_GE(all.size(), 4u);
  for (auto& [name, s] : all) {
    if (s[0] <= 1) {
      mddrv::MirrorLayout l;
      EXPECT_EQ(mddrv::decode_mirror(s.data() + 1, s.size() - 1, s[0] == 0, l), mddrv::MirrorFault::None) << name;
    }
    for (size_t cut = 0; cut <= s.size(); cut += 7) LLVMFuzzerTestOneInput(s.data(), cut);
    for (size_t i = 1; i < s.size(); i += 5) {
      std::vector<uint8_t> flipped = s;
      flipped[i] ^= 0xff;
      LLVMFuzzerTestOneInput(flipped.data(), flipped.size());
    }
  }
}

}  // namespace
