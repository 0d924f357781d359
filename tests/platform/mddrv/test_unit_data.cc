// The data path of the metadevices' special files and where the units live:
// bytes written through a stripe land on its components' images as the
// row's interlace spreads them, a component whose disk fails gives I/O
// errors unless a spare stands in, and a set's units and pools come back
// after a restart, a boot, and on the node a shared set's replicas are
// handed to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "boot.h"
#include "disksim_admin.h"
#include "mddb.h"
#include "mddrv_ctl.h"
#include "run_program.h"
#include "unit_fixture.h"
#include "userrec.h"

namespace {

using namespace unittest;

constexpr minor_t kD10 = 10;
constexpr size_t kBlock = 512;

// Byte i of unit block u: differs from block to block and within a block.
uint8_t pattern(uint64_t u, size_t i) { return static_cast<uint8_t>(u * 7 + i * 13 + 1); }

Bytes slice_bytes(const Slice& s, uint64_t blk, size_t blocks) {
  Bytes out(blocks * kBlock);
  int fd = dsk_open(s.raw().c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(dsk_pread(fd, out.data(), out.size(), static_cast<off_t>(blk * kBlock)), static_cast<ssize_t>(out.size()));
  dsk_close(fd);
  return out;
}

class UnitData : public ::testing::Test {
 protected:
  void SetUp() override {
    a = new_slice(0, "c1t0d0");
    b = new_slice(0, "c1t1d0");
    c = new_slice(0, "c1t2d0");
  }
  // Row 0 stripes a (from block 0) and b (from block 5) with interlace 16,
  // 64 blocks each; row 1 is c from block 7, 100 blocks.
  Bytes layout(hsp_t hsp = static_cast<hsp_t>(-1)) const {
    return stripe_record(kD10, {{16, 64, {comp_of(a), comp_of(b, 5)}}, {16, 100, {comp_of(c, 7)}}}, hsp);
  }
  // Where unit block u is, worked out by hand: the slice and its block.
  std::pair<const Slice*, uint64_t> place(uint64_t u) const {
    if (u >= 128) return {&c, 7 + (u - 128)};
    uint64_t chunk = u / 16;
    if (chunk % 2 == 0) return {&a, chunk / 2 * 16 + u % 16};
    return {&b, 5 + chunk / 2 * 16 + u % 16};
  }
  Slice a, b, c;
};

TEST_F(UnitData, BytesWrittenThroughAStripeLandWhereTheInterlaceSpreadsThem) {
  ASSERT_EQ(create(kD10, layout()), "ok");
  const size_t total = 228 * kBlock;
  Bytes data(total);
  for (size_t i = 0; i < total; ++i) data[i] = pattern(i / kBlock, i % kBlock);
  int fd = mddrv_open("/dev/md/rdsk/d10", O_RDWR);
  ASSERT_GE(fd, 0);
  // Pieces that start and end inside blocks and cross chunk and row ends.
  const size_t cuts[] = {0, 700, 8191, 8192 + 300, 128 * kBlock + 1, total};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i)
    ASSERT_EQ(mddrv_pwrite(fd, data.data() + cuts[i], cuts[i + 1] - cuts[i], static_cast<off_t>(cuts[i])),
              static_cast<ssize_t>(cuts[i + 1] - cuts[i]))
        << cuts[i];
  for (uint64_t u = 0; u < 228; ++u) {
    auto [slice, blk] = place(u);
    Bytes want(data.begin() + static_cast<long>(u * kBlock), data.begin() + static_cast<long>((u + 1) * kBlock));
    ASSERT_EQ(slice_bytes(*slice, blk, 1), want) << "unit block " << u;
  }
  // Read back whole through the block file; the end is the unit's end.
  int bfd = mddrv_open("/dev/md/dsk/d10", O_RDONLY);
  ASSERT_GE(bfd, 0);
  Bytes back(total + kBlock);
  EXPECT_EQ(mddrv_pread(bfd, back.data(), back.size(), 0), static_cast<ssize_t>(total));
  back.resize(total);
  EXPECT_EQ(back, data);
  EXPECT_EQ(mddrv_pread(bfd, back.data(), 10, static_cast<off_t>(total)), 0);
  EXPECT_EQ(mddrv_pwrite(bfd, data.data(), 10, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(mddrv_pwrite(fd, data.data(), 10, static_cast<off_t>(total)), -1);
  EXPECT_EQ(errno, ENOSPC);
  mddrv_close(bfd);
  mddrv_close(fd);
  // The admin device is no unit's, though it shares unit 0's number.
  char byte = 0;
  EXPECT_EQ(mddrv_pread(admin(), &byte, 1, 0), -1);
}

TEST_F(UnitData, AUnitOnAMetadeviceWritesThroughTheUnitBelow) {
  ASSERT_EQ(create(kD10, layout()), "ok");
  // d20 concatenates d10 from its block 100 with nothing else.
  const minor_t d20 = 20;
  Comp below = comp_of_unit(kD10);
  below.start = 100;
  ASSERT_EQ(create(d20, stripe_record(d20, {{16, 120, {below}}})), "ok");
  int fd = mddrv_open("/dev/md/rdsk/d20", O_RDWR);
  ASSERT_GE(fd, 0);
  Bytes data(120 * kBlock);
  for (size_t i = 0; i < data.size(); ++i) data[i] = pattern(100 + i / kBlock, i % kBlock);
  ASSERT_EQ(mddrv_pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  mddrv_close(fd);
  // Block u of d20 is block 100 + u of d10, wherever d10 keeps it.
  for (uint64_t u = 0; u < 120; ++u) {
    auto [slice, blk] = place(100 + u);
    ASSERT_EQ(slice_bytes(*slice, blk, 1),
              Bytes(data.begin() + static_cast<long>(u * kBlock), data.begin() + static_cast<long>((u + 1) * kBlock)))
        << "block " << u << " of d20";
  }
}

TEST_F(UnitData, AFailingDiskErrsItsComponentAndOnlyASpareKeepsTheUnitWorking) {
  ASSERT_EQ(create(kD10, layout()), "ok");
  int fd = mddrv_open("/dev/md/rdsk/d10", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(disksim::set_fail(b.disk.id, disksim::Fail::Io), 0);
  Bytes buf(32 * kBlock, 0x11);
  // The first chunk is on a and reads; the second is b's.
  EXPECT_EQ(mddrv_pread(fd, buf.data(), 16 * kBlock, 0), static_cast<ssize_t>(16 * kBlock));
  EXPECT_EQ(mddrv_pread(fd, buf.data(), buf.size(), 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(comp_be32(get(kD10), 2, 1, MD_COMP_STATE_OFF), CS_MAINTENANCE);
  // Erred, it stays failed when its disk is back, until it is enabled.
  ASSERT_EQ(disksim::set_fail(b.disk.id, disksim::Fail::None), 0);
  EXPECT_EQ(mddrv_pwrite(fd, buf.data(), buf.size(), 0), -1);
  EXPECT_EQ(errno, EIO);
  mddrv_close(fd);
  ASSERT_EQ(clear(kD10), "ok");

  // With a pool: the write goes on, onto the spare.
  Slice spare = new_slice(0, "c2t0d0");
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_SPARE, 1, &spare, 3, kSlice0Blocks), "ok");
  ASSERT_EQ(create(kD10, layout(1)), "ok");
  fd = mddrv_open("/dev/md/rdsk/d10", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(disksim::set_fail(b.disk.id, disksim::Fail::Io), 0);
  Bytes data(buf.size());
  for (size_t i = 0; i < data.size(); ++i) data[i] = pattern(i / kBlock, i % kBlock);
  ASSERT_EQ(mddrv_pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(spare_state(0, spare.key), static_cast<uint32_t>(HSS_INUSE));
  // Unit blocks 16 to 31 are b's first chunk: on the spare from its start.
  EXPECT_EQ(slice_bytes(spare, 3, 16), Bytes(data.begin() + 16 * kBlock, data.end()));
  EXPECT_EQ(slice_bytes(a, 0, 16), Bytes(data.begin(), data.begin() + 16 * kBlock));
  Bytes back(data.size());
  EXPECT_EQ(mddrv_pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data);
  mddrv_close(fd);
}

TEST_F(UnitData, UnitsAndPoolsComeBackAfterARestartABootAndWithTheSetsReplicas) {
  // The local set's replica in the boot list.
  ASSERT_EQ(sdtest::attach(c.disk, 0), 0);
  { std::ofstream(mddrv::kSystemFile) << "set md:mddb_bootlist1=\"" DISKSIM_DRIVER ":" << c.disk.minor7() << ":16\"\n"; }
  Slice spare = new_slice(0, "c2t0d0");
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_SPARE, 1, &spare), "ok");
  ASSERT_EQ(create(kD10, stripe_record(kD10, {{16, 64, {comp_of(a), comp_of(b)}}}, 1)), "ok");
  ASSERT_EQ(mddrv::fail_unit_component(kD10, 1), 0);
  const Bytes rec = get(kD10);

  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_EQ(get(kD10), rec);
  // A boot with a fresh /dev: the unit, its spare in use and its files return.
  std::filesystem::remove_all("/dev/md/dsk");
  std::filesystem::remove_all("/dev/md/rdsk");
  ASSERT_EQ(unlink(mddrv::kBootMark), 0);
  EXPECT_EQ(get(kD10), rec);
  EXPECT_EQ(spare_state(0, spare.key), static_cast<uint32_t>(HSS_INUSE));
  struct stat st;
  EXPECT_EQ(stat("/dev/md/rdsk/d10", &st), 0);

  // A shared set's units are on its replicas: gone when the driver forgets
  // the set, back when its replicas are handed over again.
  Slice s1 = new_slice(1, "c3t0d0");
  ASSERT_EQ(sdtest::attach(s1.disk, 1), 0);
  const minor_t d5 = MD_MKMIN(1, 5);
  ASSERT_EQ(create(d5, stripe_record(d5, {{16, 100, {comp_of(s1)}}})), "ok");
  const Bytes shared = get(d5);
  ASSERT_EQ(mddrv::mddb_restart(), 0);
  std::string out;
  EXPECT_TRUE(get(d5, MD_STRIPE, &out).empty());
  EXPECT_EQ(out, md_answer(MDE_MD_NOT_SETUP));
  ASSERT_EQ(sdtest::hand_over(s1.disk, 1), 0);
  EXPECT_EQ(get(d5), shared);
  EXPECT_EQ(list(1), std::vector<minor_t>{d5});
}

}  // namespace

namespace {

// mddrvctl's read and write, the simulator's way to a unit's bytes from a
// shell: what it writes the driver's calls read back, and a transfer that
// does not fit is refused whole.
TEST_F(UnitData, MddrvctlReadsAndWritesAUnitsBytesThroughItsSpecialFile) {
  ASSERT_EQ(create(kD10, layout()), "ok");
  const std::string text = "across a chunk end";
  auto r = mdtest::run_program({MDDRVCTL_BIN, "write", "/dev/md/rdsk/d10", "8190", text});
  ASSERT_EQ(r.status, 0) << r.err;
  int fd = mddrv_open("/dev/md/rdsk/d10", O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string back(text.size(), '\0');
  EXPECT_EQ(mddrv_pread(fd, back.data(), back.size(), 8190), static_cast<ssize_t>(back.size()));
  mddrv_close(fd);
  EXPECT_EQ(back, text);
  r = mdtest::run_program({MDDRVCTL_BIN, "read", "/dev/md/dsk/d10", "8190", std::to_string(text.size())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text + "\n");

  const std::string end = std::to_string(228 * kBlock - 4);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"read", "/dev/md/rdsk/d10", end, "10"}, 1, "mddrvctl: /dev/md/rdsk/d10: Input/output error\n"},
      {{"write", "/dev/md/rdsk/d10", end, "0123456789"}, 1, "mddrvctl: /dev/md/rdsk/d10: No space left on device\n"},
      {{"read", "/dev/md/rdsk/d11", "0", "1"}, 1, nullptr},
      {{"read", "/dev/md/rdsk/d10", "0", "2000000"}, 2, nullptr},
      {{"read", "/dev/md/rdsk/d10", "-1", "1"}, 2, nullptr},
      {{"write", "/dev/md/rdsk/d10", "0"}, 2, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{MDDRVCTL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    r = mdtest::run_program(argv);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[2];
    if (c.err) {
      EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[2];
    }
  }
  // The refused write changed nothing at the unit's end.
  r = mdtest::run_program({MDDRVCTL_BIN, "read", "/dev/md/rdsk/d10", end, "4"});
  EXPECT_EQ(r.out, std::string(4, '\0') + "\n");
}

}  // namespace
