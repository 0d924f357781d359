// The mount-table line fuzz target over its seed corpus, whole, cut at every
// byte and with every byte flipped (the target aborts on a bad entry), and
// which seeds are entries.
#include <gtest/gtest.h>

#include <mount_table.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Calls the fuzz target as a plain function, so its checks run without a fuzzing engine. The first
// test reads the seeds from the corpus directory and feeds their damaged forms to the target,
// whose result it ignores: a bad entry shows as an abort. The second calls mnttab_parse_line
// directly to pin down which lines it accepts, and what the fields then hold.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> seed(const std::string& n) {
  std::ifstream in(std::string(MNTTAB_CORPUS) + "/" + n, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MnttabCorpus, SeedsCutAndFlippedGiveWellFormedEntries) {
  DIR* d = opendir(MNTTAB_CORPUS);
  ASSERT_NE(d, nullptr);
  int seeds = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("seed-", 0) != 0) continue;
    std::vector<uint8_t> s = seed(n);
    ++seeds;
    // Both ends count: a 3-byte seed gives four calls, with lengths 0 to 3.
    for (size_t len = 0; len <= s.size(); ++len) LLVMFuzzerTestOneInput(s.data(), len);
    for (size_t at = 0; at < s.size(); ++at)
      for (uint8_t v : {uint8_t{'\t'}, uint8_t{'\n'}, uint8_t{'-'}, uint8_t{0}}) {
        // A fresh copy each time keeps the damage to one byte per call.
        std::vector<uint8_t> f = s;
        f[at] = v;
        LLVMFuzzerTestOneInput(f.data(), f.size());
      }
  }
  closedir(d);
  // Without this, a corpus directory holding no seeds would pass with nothing tested.
  EXPECT_GE(seeds, 3);
}

TEST(MnttabCorpus, FiveFieldsWithAMountPointFromTheRootMakeAnEntry) {
  struct Case {
    const char* seed;
    bool entry;
  } cases[] = {{"seed-metadevice", true}, {"seed-shared-set", true}, {"seed-nfs", true}, {"seed-four-fields", false}};
  for (const Case& c : cases) {
    std::vector<uint8_t> s = seed(c.seed);
    mnttab_entry_t e;
    EXPECT_EQ(mnttab_parse_line(reinterpret_cast<const char*>(s.data()), s.size(), &e) == 0, c.entry) << c.seed;
  }
  mnttab_entry_t e;
  std::string line = "/dev/md/dsk/d10\t/export\tufs\trw\t17";
  ASSERT_EQ(mnttab_parse_line(line.data(), line.size(), &e), 0);
  EXPECT_STREQ(e.mnt_special, "/dev/md/dsk/d10");
  EXPECT_STREQ(e.mnt_mountp, "/export");
  EXPECT_EQ(e.mnt_time, 17);
  // Refused in turn: a relative mount point, a negative time, a sixth field, an empty mount point
  // and a NUL inside a field. The last needs an explicit length, or the string would end at the
  // NUL.
  for (const std::string& bad : std::vector<std::string>{"/dev/x\texport\tufs\trw\t1", "/dev/x\t/e\tufs\trw\t-1", "/dev/x\t/e\tufs\trw\t1\textra",
                          "/dev/x\t\tufs\trw\t1", std::string("/dev/x\t/e\0\tufs\trw\t1", 20)})
    EXPECT_NE(mnttab_parse_line(bad.data(), bad.size(), &e), 0) << bad;
}

}  // namespace
