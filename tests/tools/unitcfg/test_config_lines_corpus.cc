// The configuration-line fuzz target over its seed corpus, whole, cut at
// every byte and with every byte flipped (the target aborts on a bad entry).
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(ConfigLinesCorpus, SeedsCutAndFlippedGiveWellFormedEntries) {
  DIR* d = opendir(UNITCFG_CORPUS);
  ASSERT_NE(d, nullptr);
  int seeds = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("seed-", 0) != 0) continue;
    std::ifstream in(std::string(UNITCFG_CORPUS) + "/" + n, std::ios::binary);
    std::vector<uint8_t> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++seeds;
    for (size_t len = 0; len <= s.size(); ++len) LLVMFuzzerTestOneInput(s.data(), len);
    for (size_t at = 0; at < s.size(); ++at) {
      for (uint8_t v : {uint8_t{'\\'}, uint8_t{'\n'}, uint8_t{'#'}, uint8_t{0}}) {
        std::vector<uint8_t> f = s;
        f[at] = v;
        LLVMFuzzerTestOneInput(f.data(), f.size());
      }
    }
  }
  closedir(d);
  EXPECT_GE(seeds, 2);
}

}  // namespace
