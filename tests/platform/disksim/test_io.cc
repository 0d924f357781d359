// Requests, label reader and writer, and slice I/O on open disk devices.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "disksim.h"
#include "sim_disks.h"
#include "store.h"

namespace {

// Sends requests, label calls and reads and writes to open disk devices, and checks the results
// and errno. The fixture makes one disk and keeps its slice 7 open; tests then change the
// reservation or the fault in the store and use the same descriptor again, so such changes must
// take effect without reopening. Much of the arithmetic rests on cylinders of 16 x 95 = 1520
// blocks of 512 bytes, with slice 7 on the first six, slice 0 right after it and slice 2 reaching
// from the disk's start to the end of slice 0. The tests without the fixture cover opening and the
// stored description.
class OpenDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = simtest::make_disk("c1t2d0");
    fd7_ = dsk_open("/dev/rdsk/c1t2d0s7", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd7_, 0) << std::strerror(errno);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then there may be no descriptor to
    // close.
    if (fd7_ >= 0) dsk_close(fd7_);
  }
  int id_ = 0;
  int fd7_ = -1;
};

TEST_F(OpenDisk, GeometryControllerAndIdentity) {
  dsk_geom g;
  ASSERT_EQ(dsk_ioctl(fd7_, DSK_IOC_GEOM, &g), 0);
  EXPECT_EQ(g.g_nhead, 16u);
  EXPECT_EQ(g.g_nsect, 95u);
  // 64 MiB is 131072 blocks, and dividing by 1520 rounds down to 86 cylinders. The 352 blocks left
  // over belong to none.
  EXPECT_EQ(g.g_ncyl, (64u << 20) / 512 / 1520);
  dsk_cinfo ci;
  ASSERT_EQ(dsk_ioctl(fd7_, DSK_IOC_CINFO, &ci), 0);
  EXPECT_STREQ(ci.ci_cname, "simhba");
  EXPECT_STREQ(ci.ci_dname, "simdisk");
  // These numbers come from the name that was opened: c1 is the controller, t2 the unit and s7 the
  // partition.
  EXPECT_EQ(ci.ci_cnum, 1u);
  EXPECT_EQ(ci.ci_unit, 2u);
  EXPECT_EQ(ci.ci_partition, 7u);
  dsk_devid a, b;
  ASSERT_EQ(dsk_ioctl(fd7_, DSK_IOC_DEVID, &a), 0);
  int did = dsk_open(disksim::did_raw_path(id_, 0).c_str(), O_RDONLY);
  ASSERT_GE(did, 0);
  ASSERT_EQ(dsk_ioctl(did, DSK_IOC_DEVID, &b), 0);
  ASSERT_EQ(dsk_ioctl(did, DSK_IOC_CINFO, &ci), 0);
  EXPECT_STREQ(ci.ci_dname, "did");
  dsk_close(did);
  EXPECT_STREQ(a.id, b.id);  // one disk, whichever name it is opened by
  EXPECT_NE(a.id[0], '\0');
  EXPECT_EQ(dsk_ioctl(fd7_, 0x9999, &g), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST_F(OpenDisk, TheDefaultLabelAndWritingALabel) {
  dsk_vtoc vt;
  // A successful read answers 7, the slice this descriptor is open on, rather than 0.
  ASSERT_EQ(dsk_read_vtoc(fd7_, &vt), 7);
  EXPECT_EQ(vt.v_nparts, 8u);
  EXPECT_EQ(std::string(vt.v_text).substr(0, 8), "SIMDISK ");
  EXPECT_EQ(vt.v_part[7].p_start, 0u);
  // Six cylinders are 9120 blocks, so slice 7 covers blocks 0 to 9119 and slice 0 begins at 9120.
  EXPECT_EQ(vt.v_part[7].p_size, 6u * 1520);
  EXPECT_EQ(vt.v_part[0].p_start, 6u * 1520);
  EXPECT_EQ(vt.v_part[2].p_size, vt.v_part[0].p_start + vt.v_part[0].p_size);
  // The start need not lie on a cylinder boundary: 20000 is no multiple of 1520, and the label is
  // still accepted.
  vt.v_part[1] = {4, 0, 20000, 3040};
  vt.v_timestamp[1] = 123456;
  ASSERT_EQ(dsk_write_vtoc(fd7_, &vt), 0);
  dsk_vtoc back;
  // Reading through the store instead of the descriptor shows that the label really reached the
  // disk.
  ASSERT_EQ(disksim::read_label(id_, back), 0);
  EXPECT_EQ(back.v_part[1].p_start, 20000u);
  EXPECT_EQ(back.v_part[1].p_size, 3040u);
  EXPECT_EQ(back.v_timestamp[1], 123456);
  // Partitions must lie on the disk, and there are at most eight.
  vt.v_part[1].p_size = vt.v_part[2].p_size;
  // Partition 1 starts at block 20000 and now has the size of slice 2, so it runs 20000 blocks
  // past that size.
  EXPECT_EQ(dsk_write_vtoc(fd7_, &vt), DSK_VT_EINVAL);
  // The valid size is put back first, so that the count of nine is the only thing left to refuse.
  vt.v_part[1].p_size = 3040;
  vt.v_nparts = 9;
  EXPECT_EQ(dsk_write_vtoc(fd7_, &vt), DSK_VT_EINVAL);
}

TEST_F(OpenDisk, SliceIoIsRelativeToTheSliceAndStaysInIt) {
  int fd0 = dsk_open("/dev/rdsk/c1t2d0s0", O_RDWR);
  int fd2 = dsk_open("/dev/dsk/c1t2d0s2", O_RDONLY);
  ASSERT_GE(fd0, 0);
  ASSERT_GE(fd2, 0);
  char block[512];
  std::memset(block, 'x', sizeof block);
  ASSERT_EQ(dsk_pwrite(fd0, block, sizeof block, 512), 512);
  char back[512] = {};
  // Block 1 of slice 0 is block 6 x 1520 + 1 = 9121 of the disk. Slice 2 starts at block 0, so it
  // finds the data there, and it does so through the block name although the write used the raw
  // one.
  ASSERT_EQ(dsk_pread(fd2, back, sizeof back, (6 * 1520 + 1) * 512), 512);
  EXPECT_EQ(std::memcmp(block, back, sizeof block), 0);
  // Slice 7 ends where slice 0 starts.
  off_t end7 = 6 * 1520 * 512;
  // At the end of the slice a read gives 0, as at the end of a file, but a write fails. Neither
  // runs on into slice 0.
  EXPECT_EQ(dsk_pread(fd7_, back, sizeof back, end7), 0);
  EXPECT_EQ(dsk_pwrite(fd7_, block, sizeof block, end7), -1);
  EXPECT_EQ(errno, ENOSPC);
  // Only 100 of the 512 bytes fit before the end, so the write is cut short and reports 100
  // instead of failing.
  EXPECT_EQ(dsk_pwrite(fd7_, block, sizeof block, end7 - 100), 100);
  // A read-only open cannot write.
  EXPECT_EQ(dsk_pwrite(fd2, block, sizeof block, 0), -1);
  EXPECT_EQ(errno, EBADF);
  dsk_close(fd0);
  dsk_close(fd2);
}

TEST_F(OpenDisk, AReservationOfAnotherHostBlocksTheMediumButNotTheRequests) {
  // The status is the return value itself: 0 when no other host holds the disk, 1 when one does.
  EXPECT_EQ(dsk_ioctl(fd7_, DSK_IOC_MHSTATUS, nullptr), 0);
  ASSERT_EQ(disksim::set_reservation(id_, "othernode"), 0);
  EXPECT_EQ(dsk_ioctl(fd7_, DSK_IOC_MHSTATUS, nullptr), 1);
  dsk_vtoc vt;
  // DSK_VT_ERROR leaves the reason in errno, so an old value must not be there to pass for it.
  errno = 0;
  EXPECT_EQ(dsk_read_vtoc(fd7_, &vt), DSK_VT_ERROR);
  EXPECT_EQ(errno, EIO);
  char b[512];
  EXPECT_EQ(dsk_pread(fd7_, b, sizeof b, 0), -1);
  dsk_geom g;
  // The geometry is answered without touching the medium, so the reservation does not stop it.
  EXPECT_EQ(dsk_ioctl(fd7_, DSK_IOC_GEOM, &g), 0);
  // This host's own reservation is no obstacle.
  ASSERT_EQ(disksim::set_reservation(id_, "mynode"), 0);
  EXPECT_EQ(dsk_ioctl(fd7_, DSK_IOC_MHSTATUS, nullptr), 0);
  EXPECT_EQ(dsk_read_vtoc(fd7_, &vt), 7);
}

// Take, release and preempt from each holder: only a preempt takes a
// disk another host holds, and a release never gives away another's.
TEST_F(OpenDisk, ReservationRequestsByWhoHoldsTheDisk) {
  struct Case {
    const char* holder;  // before the request ("" nobody)
    unsigned long cmd;
    int errnum;          // 0 when it succeeds
    const char* after;
  } cases[] = {
      {"", DSK_IOC_TKOWN, 0, "mynode"},
      {"mynode", DSK_IOC_TKOWN, 0, "mynode"},
      {"othernode", DSK_IOC_TKOWN, EBUSY, "othernode"},
      {"", DSK_IOC_RELEASE, 0, ""},
      {"mynode", DSK_IOC_RELEASE, 0, ""},
      {"othernode", DSK_IOC_RELEASE, EACCES, "othernode"},
      {"", DSK_IOC_PREEMPT, 0, "mynode"},
      {"mynode", DSK_IOC_PREEMPT, 0, "mynode"},
      {"othernode", DSK_IOC_PREEMPT, 0, "mynode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holder) + " " + std::to_string(c.cmd));
    // The holder is set anew for every row, so the outcome of one request does not carry over to
    // the next.
    ASSERT_EQ(disksim::set_reservation(id_, c.holder), 0);
    errno = 0;
    EXPECT_EQ(dsk_ioctl(fd7_, c.cmd, nullptr), c.errnum == 0 ? 0 : -1);
    if (c.errnum != 0) {
      EXPECT_EQ(errno, c.errnum);
    }
    disksim::Disk d;
    // The holder is read from the store, which also shows that a refused request changed nothing.
    ASSERT_EQ(disksim::read_disk(id_, d), 0);
    EXPECT_EQ(d.reserved_by, c.after);
  }
}

TEST_F(OpenDisk, FailingDisks) {
  dsk_vtoc vt;
  char b[512];
  ASSERT_EQ(disksim::set_fail(id_, disksim::Fail::Label), 0);
  // With this fault the label counts as invalid rather than unreadable, although plain reads fail
  // as well.
  EXPECT_EQ(dsk_read_vtoc(fd7_, &vt), DSK_VT_EINVAL);
  EXPECT_EQ(dsk_pread(fd7_, b, sizeof b, 0), -1);
  ASSERT_EQ(disksim::set_fail(id_, disksim::Fail::Io), 0);
  EXPECT_EQ(dsk_read_vtoc(fd7_, &vt), DSK_VT_EIO);
  dsk_geom g;
  // Unlike a reservation, the I/O fault also makes the geometry request fail.
  EXPECT_EQ(dsk_ioctl(fd7_, DSK_IOC_GEOM, &g), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(disksim::set_fail(id_, disksim::Fail::None), 0);
  EXPECT_EQ(dsk_read_vtoc(fd7_, &vt), 7);
}

TEST(DiskOpen, OtherFilesAndMissingDisks) {
  int fd = dsk_open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  dsk_geom g;
  EXPECT_EQ(dsk_ioctl(fd, DSK_IOC_GEOM, &g), -1);
  // /dev/null opens like any file; only the disk requests on it are refused.
  EXPECT_EQ(errno, ENOTTY);
  dsk_vtoc vt;
  EXPECT_EQ(dsk_read_vtoc(fd, &vt), DSK_VT_ERROR);
  dsk_close(fd);
  EXPECT_EQ(dsk_open("/dev/rdsk/c0t0d0s0", O_RDONLY), -1);
  // A name that was never made has no device file, hence ENOENT. After a removal the file is still
  // there but has no disk behind it, hence ENXIO below.
  EXPECT_EQ(errno, ENOENT);
  // A disk that was removed leaves nothing to open behind its files.
  int id = simtest::make_disk("c3t0d0");
  ASSERT_EQ(disksim::remove_disk(id), 0);
  EXPECT_EQ(dsk_open("/dev/rdsk/c3t0d0s0", O_RDONLY), -1);
  EXPECT_EQ(errno, ENXIO);
}

TEST(DiskOpen, ADiskWithoutLabelAnswersInvalidLabel) {
  disksim::DiskSpec spec;
  spec.label = false;
  simtest::make_disk("c1t0d0", spec);
  int fd = dsk_open("/dev/rdsk/c1t0d0s2", O_RDONLY);
  // The open must succeed without a label, or there would be no descriptor to ask for one.
  ASSERT_GE(fd, 0);
  dsk_vtoc vt;
  EXPECT_EQ(dsk_read_vtoc(fd, &vt), DSK_VT_EINVAL);
  dsk_close(fd);
}

TEST(DiskStore, DescriptionsHoldOnlyWhatTheWriterWrites) {
  // A description that reads is written back unchanged; one with a field
  // the writer would refuse is damaged, not taken.
  int id = simtest::make_disk("c1t0d0");
  const std::string info = disksim::disk_dir(id) + "/info";
  // These lines are consistent, 1024 x 16 x 64 = 1048576, so the tail alone decides whether a
  // description reads.
  const std::string head = "disksim disk 1\nblocks 1048576\ngeometry 1024 16 64 7200\n";
  // An identity of 64 characters is refused, as is a holder with a byte outside ASCII. In the last
  // row a good geometry line follows a bad one and must not make up for it.
  struct Case {
    std::string tail;
    int want;
  } cases[] = {
      {"devid id1\nfail io\nreserved n2\n", 0},
      {"devid id1\nfail none\nreserved -\n", 0},
      {"devid id1\nfail io\nreserved n2\xe5\n", EIO},
      {"devid id1\nfail io\nreserved ..\n", EIO},
      {"devid id1\nfail sometimes\nreserved -\n", EIO},
      {"devid " + std::string(64, 'x') + "\nfail none\nreserved -\n", EIO},
      {"fail none\nreserved -\n", EIO},
      {"geometry 1024 16 6x 7200\ngeometry 1024 16 64 7200\ndevid id1\n", EIO},
  };
  for (const auto& c : cases) {
    const std::string text = head + c.tail;
    // The file is overwritten in place with plain system calls, so the bytes get there without
    // passing the store's own writer. There is no O_CREAT, so it must exist already.
    int fd = open(info.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    disksim::Disk got;
    int rc = disksim::read_disk(id, got);
    EXPECT_EQ(rc, c.want) << text;
    if (rc == 0) {
      EXPECT_EQ(disksim::write_disk(got), 0) << text;
    }
  }
}

}  // namespace
