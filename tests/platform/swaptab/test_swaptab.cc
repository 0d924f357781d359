// The node's swap list: areas added, listed in order and removed with the
// system's refusals, damaged lines passed over, the simswap command, and the
// line reader's fuzz target over its seeds.
#include <gtest/gtest.h>

#include <swap_table.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_program.h"

// Drives one swap table by three routes: the library calls, the simswap command and lines written
// straight into the file at SWAPTAB_PATH. The small helpers turn each call into a value to
// compare, either a list of paths or an errno. The tests that check whole listings count on an
// empty table at their start, and the damaged-lines test leaves an area behind, so they can't
// share one table. The corpus test leaves the table alone and works on single lines in memory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void touch(const std::string& path) { std::ofstream(path) << "swap"; }

// Returns the paths in table order, at most max of them, or all when max is negative. The array is
// sized by swap_count, so max must not exceed the number of areas there are.
std::vector<std::string> listed(int max = -1) {
  int n = swap_count();
  EXPECT_GE(n, 0) << std::strerror(errno);
  // At least one element, so that data() points at real storage even when the table is empty.
  std::vector<swap_area_t> areas(static_cast<size_t>(n > 0 ? n : 1));
  int got = swap_list(areas.data(), max < 0 ? n : max);
  EXPECT_GE(got, 0) << std::strerror(errno);
  std::vector<std::string> out;
  for (int i = 0; i < got; ++i) out.emplace_back(areas[static_cast<size_t>(i)].sw_path);
  return out;
}

// Gives 0 on success and the errno of the refusal otherwise. Clearing errno first keeps a value
// left by an earlier call from being taken for this one's.
int add_errno(const char* path) {
  errno = 0;
  return swap_add(path) == 0 ? 0 : errno;
}

int remove_errno(const char* path) {
  errno = 0;
  return swap_remove(path) == 0 ? 0 : errno;
}

TEST(SwapTable, AreasAreListedInOrderAndRefusedAsTheSystemRefuses) {
  EXPECT_EQ(swap_count(), 0);  // a node starts without swap areas
  touch("/tmp/swap1");
  touch("/tmp/swap2");
  // Added against the order of their names, so the listing below can tell order of adding from
  // sorted order.
  ASSERT_EQ(add_errno("/tmp/swap2"), 0);
  ASSERT_EQ(add_errno("/tmp/swap1"), 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{"/tmp/swap2", "/tmp/swap1"}));
  EXPECT_EQ(listed(1), (std::vector<std::string>{"/tmp/swap2"}));

  struct Case {
    const char* path;
    int add, remove;
  } cases[] = {
      {"/tmp/swap1", EBUSY, 0},            // already an area; removed then
      {"/tmp/none", ENOENT, EINVAL},       // nothing there, and no area
      {"tmp/swap2", EINVAL, EINVAL},       // not from the root
      {"/tmp/a b", EINVAL, EINVAL},        // a line could not hold it
      {"", EINVAL, EINVAL},
  };
  // Each row adds before it removes, and the order matters for the first one: /tmp/swap1 is still
  // an area when the add gives EBUSY, then the remove takes it out. That leaves only /tmp/swap2
  // for the listing after the loop.
  for (const Case& c : cases) {
    EXPECT_EQ(add_errno(c.path), c.add) << c.path;
    EXPECT_EQ(remove_errno(c.path), c.remove) << c.path;
  }
  EXPECT_EQ(add_errno(nullptr), EINVAL);
  EXPECT_EQ(listed(), (std::vector<std::string>{"/tmp/swap2"}));
  // The first row has already removed this area, so a second removal finds none.
  EXPECT_EQ(remove_errno("/tmp/swap1"), EINVAL);
  errno = 0;
  EXPECT_EQ(swap_list(nullptr, 1), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SwapTable, DamagedLinesArePassedOverAndTheNextWriteDropsThem) {
  {
    // Opening the stream replaces the whole table, and the end of the block flushes and closes it
    // before the library reads it. The last line has no newline on purpose and still has to count
    // as an area.
    std::ofstream out(SWAPTAB_PATH);
    out << "/dev/dsk/c1t0d0s1\n\nrelative\n/with blank\n" << std::string(2000, 'x') << "\n/dev/dsk/c1t1d0s1";
  }
  EXPECT_EQ(listed(), (std::vector<std::string>{"/dev/dsk/c1t0d0s1", "/dev/dsk/c1t1d0s1"}));
  ASSERT_EQ(remove_errno("/dev/dsk/c1t0d0s1"), 0);
  std::ifstream in(SWAPTAB_PATH);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removing one area writes the table anew: the four bad lines are gone too, and the area that is
  // left has gained its newline.
  EXPECT_EQ(text, "/dev/dsk/c1t1d0s1\n");
}

TEST(SwapTable, SimswapAddsListsAndRemoves) {
  touch("/tmp/swapfile");
  // Takes args by value because it puts the program's path in front of them.
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), SIMSWAP_BIN);
    return mdtest::run_program(args);
  };
  EXPECT_EQ(run({"add", "/tmp/swapfile"}).status, 0);
  mdtest::ProgramResult r = run({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "/tmp/swapfile\n");
  // Exit status 1 means the command was understood but the system refused it; the malformed
  // command lines further down give 2.
  r = run({"add", "/tmp/swapfile"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "simswap: add /tmp/swapfile: " + std::string(std::strerror(EBUSY)) + "\n");
  EXPECT_EQ(run({"remove", "/tmp/swapfile"}).status, 0);
  EXPECT_EQ(run({"list"}).out, "");
  EXPECT_EQ(run({"remove", "/tmp/swapfile"}).status, 1);
  for (const auto& bad : std::vector<std::vector<std::string>>{{}, {"add"}, {"list", "x"}, {"swapon", "/tmp/swapfile"}})
    EXPECT_EQ(run(bad).status, 2);
  // Asked through the library, this shows that the command's changes reached the table this
  // process reads, and that none of the malformed calls added an area.
  EXPECT_EQ(swap_count(), 0);
}

std::vector<uint8_t> seed(const std::string& n) {
  std::ifstream in(std::string(SWAPTAB_CORPUS) + "/" + n, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SwapTableCorpus, SeedsCutAndFlippedGiveWellFormedAreas) {
  DIR* d = opendir(SWAPTAB_CORPUS);
  ASSERT_NE(d, nullptr);
  int seeds = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("seed-", 0) != 0) continue;
    std::vector<uint8_t> s = seed(n);
    ++seeds;
    for (size_t len = 0; len <= s.size(); ++len) LLVMFuzzerTestOneInput(s.data(), len);
    // Tab, newline, blank and NUL are put at each position in turn, so a seed of 10 bytes gives 40
    // calls.
    for (size_t at = 0; at < s.size(); ++at)
      for (uint8_t v : {uint8_t{'\t'}, uint8_t{'\n'}, uint8_t{' '}, uint8_t{0}}) {
        std::vector<uint8_t> f = s;
        f[at] = v;
        LLVMFuzzerTestOneInput(f.data(), f.size());
      }
  }
  closedir(d);
  EXPECT_GE(seeds, 3);
  struct Case {
    const char* seed;
    bool area;
  } cases[] = {{"seed-slice", true}, {"seed-file", true}, {"seed-blank", false}, {"seed-relative", false}};
  for (const Case& c : cases) {
    std::vector<uint8_t> s = seed(c.seed);
    swap_area_t a;
    EXPECT_EQ(swap_parse_line(reinterpret_cast<const char*>(s.data()), s.size(), &a) == 0, c.area) << c.seed;
  }
  // The longest path that fits, leaving one byte of SWAP_PATHLEN for the ending NUL. It needs the
  // leading slash, or it would be refused as relative whatever its length.
  std::string longest(SWAP_PATHLEN - 1, 'p');
  longest[0] = '/';
  swap_area_t a;
  EXPECT_EQ(swap_parse_line(longest.data(), longest.size(), &a), 0);
  // One character more must be refused, not cut short to fit.
  longest += 'p';
  EXPECT_EQ(swap_parse_line(longest.data(), longest.size(), &a), -1);
}

}  // namespace
