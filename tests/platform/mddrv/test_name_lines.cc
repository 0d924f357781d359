// The name space as the driver writes it back after each add and remove:
// the entries that stay keep their text, and an entry added under the key
// and side of one just removed is written with its own fields.
#include <gtest/gtest.h>

#include "setdata_fixture.h"

namespace {

using namespace sdtest;
using Listing = std::vector<std::string>;

TEST(NameLines, EachChangeLeavesExactlyTheEntriesItShould) {
  struct Step {
    const char* what;
    bool add;
    uint32_t side;
    mdkey_t key;
    std::string path;
    Listing side0, side2;
  } steps[] = {
      {"first", true, 0, 1, "/dev/dsk/c1t0d0s0", {"1 /dev/dsk/c1t0d0s0"}, {}},
      {"second, with a blank and %", true, 0, 2, "/dev/dsk/a b%", {"1 /dev/dsk/c1t0d0s0", "2 /dev/dsk/a b%"}, {}},
      {"third", true, 0, 3, "/dev/dsk/c3", {"1 /dev/dsk/c1t0d0s0", "2 /dev/dsk/a b%", "3 /dev/dsk/c3"}, {}},
      {"another side of the second", true, 2, 2, "/dev/dsk/other",
       {"1 /dev/dsk/c1t0d0s0", "2 /dev/dsk/a b%", "3 /dev/dsk/c3"}, {"2 /dev/dsk/other"}},
      {"the second removed", false, 0, 2, "", {"1 /dev/dsk/c1t0d0s0", "3 /dev/dsk/c3"}, {"2 /dev/dsk/other"}},
      {"its key and side again, another path", true, 0, 2, "/dev/dsk/new",
       {"1 /dev/dsk/c1t0d0s0", "2 /dev/dsk/new", "3 /dev/dsk/c3"}, {"2 /dev/dsk/other"}},
      {"the first removed", false, 0, 1, "", {"2 /dev/dsk/new", "3 /dev/dsk/c3"}, {"2 /dev/dsk/other"}},
      {"the other side removed", false, 2, 2, "", {"2 /dev/dsk/new", "3 /dev/dsk/c3"}, {}},
  };
  for (const Step& s : steps) {
    int rc = s.add ? add_name(0, s.side, s.path, s.key) : remove_name(0, s.side, s.key);
    ASSERT_EQ(rc, 0) << s.what;
    EXPECT_EQ(names(0, 0), s.side0) << s.what;
    EXPECT_EQ(names(0, 2), s.side2) << s.what;
  }
}

}  // namespace
