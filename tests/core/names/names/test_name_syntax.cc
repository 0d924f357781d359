// Name syntax: canonical forms, kinds, drive names and drive keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "meta_base.h"
#include "name_syntax.h"

namespace {

// Checks the pure text rules for names, with no disks set up. Tables of spellings run through the
// canonical form and kind, the drive name and drive key, the split into controller, disk and
// slice, and the slice number alone. Canonical names and drive keys bring different spellings of a
// device together, so a change in these rules changes which names count as the same device.
TEST(NameSyntax, CanonicalFormsAndKinds) {
  struct Case {
    const char* in;
    const char* out;
    // 2 is a metadevice, 3 a hot spare pool, 1 a name such as mddb01, and 0 anything else, which
    // comes back unchanged.
    int kind;
  } cases[] = {
      {"d10", "d10", 2},
      {"d010", "d10", 2},
      {"d0", "d0", 2},
      {"/dev/md/dsk/d10", "d10", 2},
      {"/dev/md/rdsk/d10", "d10", 2},
      {"blue/d10", "blue/d10", 2},
      {"/dev/md/blue/rdsk/d5", "blue/d5", 2},
      {"/dev/md/blue/dsk/d5", "blue/d5", 2},
      {"d2147483647", "d2147483647", 2},
      {"d2147483648", "d2147483648", 0},  // every number is below 2^31
      {"d4294967306", "d4294967306", 0},  // and does not wrap around
      {"d10x", "d10x", 0},
      {"d-1", "d-1", 0},
      {"d+5", "d+5", 0},
      {"d 10", "d 10", 0},
      {"d", "d", 0},
      {"/dev/md//dsk/d1", "/dev/md//dsk/d1", 0},
      {"blue/d", "blue/d", 0},
      {"/dev/md/blue/dsk/d5/x", "/dev/md/blue/dsk/d5/x", 0},
      {"hsp1", "hsp001", 3},
      {"hsp001", "hsp001", 3},
      {"hsp999", "hsp999", 3},
      {"hsp0001", "hsp0001", 0},  // at most three digits
      {"hsp1000", "hsp1000", 0},
      {"hsp", "hsp", 0},
      {"blue/hsp2", "blue/hsp002", 3},
      {"mddb01", "mddb01", 1},
      {"mddb", "mddb", 0},
      {"c0t0d0s0", "c0t0d0s0", 0},
      {"/dev/dsk/c0t0d0s0", "/dev/dsk/c0t0d0s0", 0},
  };
  for (const auto& c : cases) {
    // Not one of the kinds, so a call that leaves kind unset fails the comparison.
    int kind = -1;
    char* out = meta_canonicalize(c.in, &kind);
    ASSERT_NE(out, nullptr) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
    EXPECT_EQ(kind, c.kind) << c.in;
    // The two predicates get the raw input, not the canonical form, and must agree with the kind.
    EXPECT_EQ(is_metaname(c.in), c.kind == 2) << c.in;
    EXPECT_EQ(is_hspname(c.in), c.kind == 3) << c.in;
    // The result is allocated even when it equals the input, and the caller frees it.
    std::free(out);
  }
}

TEST(NameSyntax, DriveNamesAndDriveKeys) {
  // The drive is the name without its slice and keeps the directory; the key also drops the raw or
  // block part, so both paths of a disk meet in one key. A slice suffix is an "s" between digits:
  // x1s2 loses it, while /tmp/as1 and /tmp/a1s stay whole. Identity drives and metadevices both
  // get keys like "d4" or "d10", so the key alone does not tell them apart.
  struct Case {
    const char* in;
    const char* drive;
    const char* key;
  } cases[] = {
      {"c0t0d0s7", "c0t0d0", "c0t0d0"},
      {"c0t0d0", "c0t0d0", "c0t0d0"},
      {"/dev/rdsk/c0t0d0s0", "/dev/rdsk/c0t0d0", "c0t0d0"},
      {"/dev/dsk/c0t0d0s0", "/dev/dsk/c0t0d0", "c0t0d0"},
      {"/dev/rdsk/c1d0s0", "/dev/rdsk/c1d0", "c1d0"},
      {"/dev/did/dsk/d4s0", "/dev/did/dsk/d4", "d4"},
      {"/dev/did/rdsk/d4", "/dev/did/rdsk/d4", "d4"},
      {"/dev/ap/dsk/mc1t2d0s3", "/dev/ap/dsk/mc1t2d0", "mc1t2d0"},
      {"mc1t2d0s3", "mc1t2d0", "mc1t2d0"},
      {"/dev/rsd0a", "/dev/rsd0", "sd0"},
      {"/dev/sd0h", "/dev/sd0", "sd0"},
      {"d10", "d10", "d10"},
      {"blue/d10", "blue/d10", "blue/d10"},
      {"/dev/md/dsk/d10", "/dev/md/dsk/d10", "d10"},
      // World-wide-name targets: the full and the short spelling share a key.
      {"c2t5000CCA0d1s3", "c2t5000CCA0d1", "c2t5000CCA0d1"},
      {"/dev/rdsk/c2t5000CCA0d1s3", "/dev/rdsk/c2t5000CCA0d1", "c2t5000CCA0d1"},
      {"/dev/dsk/c2t5000CCA0d1", "/dev/dsk/c2t5000CCA0d1", "c2t5000CCA0d1"},
      // Anything else loses its raw or block directory.
      {"/dev/other/rdsk/x1s2", "/dev/other/rdsk/x1", "/dev/other/x1"},
      {"/dev/other/dsk/x1s2", "/dev/other/dsk/x1", "/dev/other/x1"},
      {"/tmp/s1", "/tmp/s1", "/tmp/s1"},
      {"/tmp/as1", "/tmp/as1", "/tmp/as1"},
      {"/tmp/a1s", "/tmp/a1s", "/tmp/a1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mdnames::drive_of_slice(c.in), c.drive) << c.in;
    EXPECT_EQ(mdnames::drivekey_of(c.in), c.key) << c.in;
  }
}

TEST(NameSyntax, ControllerTargetDiskNamesWithHexadecimalTargets) {
  // The target may be hexadecimal and so may contain "d" itself: c4t600a0b8000d12s1 splits at the
  // last "d" into target 600a0b8000 and disk 12. The slice part is required, and controller and
  // slice numbers must stay below 2147483648.
  struct Case {
    const char* in;
    bool ok;
    uint32_t ctlr, disk, slice;
  } cases[] = {
      {"c0t0d0s0", true, 0, 0, 0},
      {"c1t2d3s4", true, 1, 3, 4},
      {"c4t5000CCA01D2Ed0s7", true, 4, 0, 7},  // last "d" starts the disk part
      {"c4t600a0b8000d12s1", true, 4, 12, 1},
      {"c1tXYZd0s0", false, 0, 0, 0},
      {"c1td0s0", false, 0, 0, 0},
      {"c1t0d0", false, 0, 0, 0},
      {"c1t0d0s", false, 0, 0, 0},
      {"c2147483648t0d0s0", false, 0, 0, 0},
      {"c0t0d0s2147483648", false, 0, 0, 0},
      {"c0t0d0s1x", false, 0, 0, 0},
      {"ct0d0s0", false, 0, 0, 0},
      {"c0", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t ctlr = 99, disk = 99, slice = 99;
    EXPECT_EQ(mdnames::parse_ctd(c.in, &ctlr, &disk, &slice), c.ok) << c.in;
    // The outputs are compared for accepted names alone; what a refused name leaves in them is not
    // laid down here.
    if (!c.ok) continue;
    EXPECT_EQ(ctlr, c.ctlr) << c.in;
    EXPECT_EQ(disk, c.disk) << c.in;
    EXPECT_EQ(slice, c.slice) << c.in;
  }
}

TEST(NameSyntax, SliceNumbersReadFromNames) {
  // More forms are read here than by the split above, such as full paths and c1d0s2 without a
  // target. The letter in /dev/rsd0a is not turned into a number, although drive_of_slice removes
  // it.
  struct Case {
    const char* in;
    bool ok;
    uint32_t slice;
  } cases[] = {
      {"c0t0d0s5", true, 5},   {"/dev/rdsk/c1t0d0s6", true, 6}, {"mc1t0d0s3", true, 3}, {"c1d0s2", true, 2},
      {"/dev/did/dsk/d9s7", true, 7}, {"c1t0d0", false, 0},     {"/dev/rsd0a", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t s = 99;
    EXPECT_EQ(mdnames::slice_of_text(c.in, s), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(s, c.slice) << c.in;
    }
  }
}

TEST(NameSyntax, BlockPathsOfRawPaths) {
  EXPECT_EQ(blkname("/dev/rdsk/c9t9d9s0"), nullptr);  // no such device here
  // A null path is allowed and gives null back.
  EXPECT_EQ(blkname(nullptr), nullptr);
}

}  // namespace
