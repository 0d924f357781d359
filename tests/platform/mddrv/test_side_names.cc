// One name entered on several sides in one request: every entry under one
// key, or none of them when any is refused.
#include <gtest/gtest.h>

#include "setdata_fixture.h"

namespace {

using namespace sdtest;
using Listing = std::vector<std::string>;

struct SideName {
  uint32_t side;
  std::string path;
  const char* driver = DISKSIM_DRIVER;
};

// The request's code; the key written back in *out.
int add_on_sides(uint32_t setno, const std::vector<SideName>& sides, mdkey_t key, mdkey_t* out = nullptr,
                 uint32_t count = 0) {
  std::vector<mdnm_params_t> blocks;
  for (const SideName& s : sides) {
    mdnm_params_t p = name_request(setno, s.side, 0);
    std::strcpy(p.drvnm, s.driver);
    p.mnum = 7;
    p.devname = reinterpret_cast<uintptr_t>(s.path.c_str());
    p.devname_len = static_cast<uint32_t>(s.path.size() + 1);
    blocks.push_back(p);
  }
  mdnm_sides_params_t req;
  std::memset(&req, 0, sizeof req);
  req.mde = mdnullerror;
  req.setno = setno;
  req.key = key;
  req.count = count != 0 ? count : static_cast<uint32_t>(blocks.size());
  req.entries = reinterpret_cast<uintptr_t>(blocks.data());
  int rc = 0;
  if (metaioctl(MD_IOC_ADD_NAMES, &req, &req.mde, nullptr) != 0) {
    rc = code_of(&req.mde);
    if (rc == 0) rc = -100000;
  }
  if (out != nullptr) *out = req.key;
  return rc;
}

TEST(SideNames, AllSidesGetTheNextFreeKeyInOneRequest) {
  ASSERT_EQ(add_name(0, 0, "/dev/dsk/first"), 0);
  mdkey_t key = 0;
  ASSERT_EQ(add_on_sides(0, {{0, "/dev/did/dsk/d4s0"}, {1, "/dev/did/dsk/d4s0"}, {2, "/dev/did/dsk/d4s0"}}, 0, &key), 0);
  EXPECT_EQ(key, 2);
  EXPECT_EQ(names(0, 0), (Listing{"1 /dev/dsk/first", "2 /dev/did/dsk/d4s0"}));
  EXPECT_EQ(names(0, 1), (Listing{"2 /dev/did/dsk/d4s0"}));
  EXPECT_EQ(names(0, 2), (Listing{"2 /dev/did/dsk/d4s0"}));
  // A key given is used as it is, on sides where it is still free.
  ASSERT_EQ(add_on_sides(0, {{3, "/dev/x"}, {5, "/dev/y"}}, 1, &key), 0);
  EXPECT_EQ(key, 1);
  EXPECT_EQ(names(0, 3), (Listing{"1 /dev/x"}));
  EXPECT_EQ(names(0, 5), (Listing{"1 /dev/y"}));
}

TEST(SideNames, AnyRefusedEntryLeavesTheNameSpaceAsItWas) {
  ASSERT_EQ(add_name(0, 1, "/dev/dsk/taken", 5), 0);
  std::string unterminated = "/dev/dsk/abc";
  struct Case {
    const char* what;
    std::vector<SideName> sides;
    mdkey_t key;
    uint32_t count;  // 0: as many as there are entries
    int code;  // -errno
  } cases[] = {
      {"the key is used on one of the sides", {{0, "/dev/a"}, {1, "/dev/b"}}, 5, 0, -EEXIST},
      {"a side twice", {{0, "/dev/a"}, {2, "/dev/b"}, {0, "/dev/c"}}, 0, 0, -EINVAL},
      {"a driver without names", {{0, "/dev/a"}, {2, "/dev/b", "nosuchdrv"}}, 0, 0, -ENXIO},
      {"an empty path", {{0, "/dev/a"}, {2, ""}}, 0, 0, -EINVAL},
      {"any side", {{0, "/dev/a"}, {0xffffffffU, "/dev/b"}}, 0, 0, -EINVAL},
      {"no entries", {{0, "/dev/a"}}, 0, 0xffffffffU, -EINVAL},
      {"more entries than sides", {{0, "/dev/a"}}, 0, MD_MAX_SIDES + 1, -EINVAL},
  };
  for (const Case& c : cases) {
    // A count of 0 or past MD_MAX_SIDES is refused before any entry is read.
    std::vector<SideName> sides = c.sides;
    uint32_t count = c.count == 0xffffffffU ? 0 : c.count;
    if (c.count == 0xffffffffU) sides.clear();
    mdkey_t key = c.key;
    EXPECT_EQ(add_on_sides(0, sides, c.key, &key, count), c.code) << c.what;
    EXPECT_EQ(key, c.key) << c.what;
    for (uint32_t side : {0u, 2u}) EXPECT_EQ(names(0, side), Listing{}) << c.what;
    EXPECT_EQ(names(0, 1), (Listing{"5 /dev/dsk/taken"})) << c.what;
  }
}

}  // namespace
