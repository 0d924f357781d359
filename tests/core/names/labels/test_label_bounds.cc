// Labels whose slices reach past the disk's end are damaged labels: neither
// the disk nor the library trusts them, and nothing is written through them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "names_fixture.h"
#include "run_program.h"

namespace {

using nametest::Names;
using nametest::str;

// Runs the replica command with an argument vector; its exit status, with
// its standard output and error in *out.
int run_mddbadm(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv{MDDBADM_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  mdtest::ProgramResult r = mdtest::run_program(argv, true);
  *out += r.out;
  return r.status;
}

struct ImageState {
  off_t size;
  blkcnt_t allocated;
};

ImageState image_state(int id) {
  struct stat st;
  EXPECT_EQ(stat(disksim::image_path(id).c_str(), &st), 0);
  return {st.st_size, st.st_blocks};
}

class LabelBounds : public Names {
 protected:
  // Puts a slice where the table says, with a valid checksum: the label
  // writer of the disk would refuse it, the image is written directly.
  void place_slice(int id, unsigned slice, uint32_t start, uint32_t size) {
    disksim::Disk d;
    ASSERT_EQ(disksim::read_disk(id, d), 0);
    dsk_vtoc vt = disksim::default_label(d);
    vt.v_part[slice].p_start = start;
    vt.v_part[slice].p_size = size;
    int fd = open(disksim::image_path(id).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(disksim::write_label_block(fd, vt, d.geom), 0);
    close(fd);
  }
  uint64_t disk_blocks(int id) {
    disksim::Disk d;
    EXPECT_EQ(disksim::read_disk(id, d), 0);
    return d.blocks;
  }
};

struct OutsideCase {
  const char* what;
  uint32_t start;
  uint32_t size;
};

// Slice 1 of c1t0d0 (otherwise unused), placed relative to the disk's end.
std::vector<OutsideCase> outside_cases(uint64_t blocks) {
  uint32_t end = static_cast<uint32_t>(blocks);
  return {
      {"starts far beyond the end", 0xfffffff0U, 16},
      {"starts beyond the end, empty", end + 1, 0},
      {"runs one block past the end", end - 100, 101},
      {"start plus size wraps 32 bits", 100, 0xffffffffU},
  };
}

TEST_F(LabelBounds, TheDiskRefusesALabelReachingPastItsEndAndItsSliceIo) {
  for (const auto& c : outside_cases(disk_blocks(disk1_))) {
    SCOPED_TRACE(c.what);
    place_slice(disk1_, 1, c.start, c.size);
    int fd = dsk_open("/dev/rdsk/c1t0d0s0", O_RDWR);
    ASSERT_GE(fd, 0);
    dsk_vtoc vt;
    EXPECT_EQ(dsk_read_vtoc(fd, &vt), DSK_VT_EINVAL);
    // The label counts as damaged for every slice, not only the bad one.
    char block[512] = {};
    EXPECT_EQ(dsk_pread(fd, block, sizeof block, 0), -1);
    EXPECT_EQ(dsk_pwrite(fd, block, sizeof block, 0), -1);
    dsk_close(fd);
  }
  // A slice ending exactly at the disk's end is whole.
  uint64_t blocks = disk_blocks(disk1_);
  place_slice(disk1_, 1, static_cast<uint32_t>(blocks - 1520), 1520);
  int fd = dsk_open("/dev/rdsk/c1t0d0s1", O_RDWR);
  ASSERT_GE(fd, 0);
  dsk_vtoc vt;
  EXPECT_EQ(dsk_read_vtoc(fd, &vt), 1);
  char block[512];
  std::memset(block, 'y', sizeof block);
  EXPECT_EQ(dsk_pwrite(fd, block, sizeof block, 1519 * 512), 512);
  EXPECT_EQ(dsk_pwrite(fd, block, sizeof block, 1520 * 512), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(dsk_pread(fd, block, sizeof block, 1520 * 512), 0);
  dsk_close(fd);
  EXPECT_EQ(image_state(disk1_).size, static_cast<off_t>(blocks * 512));
}

TEST_F(LabelBounds, TheLibraryRefusesItAsADamagedLabel) {
  for (const auto& c : outside_cases(disk_blocks(disk1_))) {
    SCOPED_TRACE(c.what);
    place_slice(disk1_, 1, c.start, c.size);
    mdname_t* s0 = name("c1t0d0s0");
    ASSERT_NE(s0, nullptr);
    EXPECT_EQ(metagetvtoc(s0, 1, nullptr, &e_), nullptr);
    EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EINVAL)) << mde_sperror(&e_, nullptr);
    EXPECT_EQ(str(e_.name), "c1t0d0s0");
    mdclrerror(&e_);
    EXPECT_EQ(metagetsize(s0, &e_), -1);
    mdclrerror(&e_);
    metaflushnames(0);
  }
}

TEST_F(LabelBounds, AttachThroughADamagedLabelIsRefusedAndWritesNothing) {
  mkdir("/etc/lvm", 0755);
  int bad = simtest::make_disk("c2t0d0");
  place_slice(bad, 0, 0xfffffff0U, 16 * 1520);
  ImageState before = image_state(bad);
  for (const char* slice : {"/dev/dsk/c2t0d0s0", "/dev/dsk/c2t0d0s7"}) {
    SCOPED_TRACE(slice);
    std::string err;
    EXPECT_EQ(run_mddbadm({"attach", "-f", slice}, &err), 1);
    EXPECT_NE(err.find("c2t0d0s"), std::string::npos) << err;
    EXPECT_NE(err.find(std::strerror(EINVAL)), std::string::npos) << err;
    ImageState after = image_state(bad);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.allocated, before.allocated);
  }
  std::string out;
  EXPECT_EQ(run_mddbadm({"list"}, &out), 0) << out;
  EXPECT_EQ(out.find("/dev/dsk/"), std::string::npos) << "no replica was made: " << out;
  // The same attach on a disk with a whole label goes through.
  out.clear();
  EXPECT_EQ(run_mddbadm({"attach", "-f", "/dev/dsk/c1t0d0s7"}, &out), 0) << out;
  out.clear();
  EXPECT_EQ(run_mddbadm({"list"}, &out), 0);
  EXPECT_NE(out.find("/dev/dsk/c1t0d0s7"), std::string::npos) << out;
}

}  // namespace
