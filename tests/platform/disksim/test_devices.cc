// The device files a node gets for its disks, and the raw and block names.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "disksim.h"
#include "run_program.h"
#include "sim_disks.h"

namespace {

// Gives disks names of every supported form and compares the device files that appear with the
// expected device numbers, link targets and paths. Disks are made through the store's calls or the
// disksim command, and the result is then looked at with stat, readlink and the raw and block name
// functions. A missing file gives -1 here and one of the wrong type -2, so a failed comparison
// tells which it was. Device numbers derive from disk ids, and some tests expect the first disk to
// be number 1, so each needs a store without disks.
dev_t rdev_of(const std::string& path, mode_t type) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return static_cast<dev_t>(-1);
  if ((st.st_mode & S_IFMT) != type) return static_cast<dev_t>(-2);
  return st.st_rdev;
}

// readlink does not end the text with a zero byte, so the length comes from its result. A path
// that is missing or no link gives an empty string.
std::string link_of(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Takes over the allocated string and frees it. Null becomes "(null)" to keep it apart from the
// empty string, which the name functions give for a path without such a name.
std::string owned(char* s) {
  std::string out = s != nullptr ? s : "(null)";
  std::free(s);
  return out;
}

TEST(DiskDevices, EveryNameFormGetsRawAndBlockFilesOfEachSlice) {
  // The physical path follows from the name: a long hexadecimal target gets a "w" in front, a name
  // without a target counts as target 0, and in the old sd form the slice is a letter, so slice 3
  // is "d".
  struct Case {
    const char* name;
    const char* raw3;
    const char* blk3;
    const char* phys_dir;
  } cases[] = {
      {"c1t2d0", "/dev/rdsk/c1t2d0s3", "/dev/dsk/c1t2d0s3", "/devices/simhba@1/simdisk@2,0:d"},
      {"c4t5000CCA0d1", "/dev/rdsk/c4t5000CCA0d1s3", "/dev/dsk/c4t5000CCA0d1s3",
       "/devices/simhba@4/simdisk@w5000CCA0,1:d"},
      {"c0d7", "/dev/rdsk/c0d7s3", "/dev/dsk/c0d7s3", "/devices/simhba@0/simdisk@0,7:d"},
      {"mc2t1d0", "/dev/ap/rdsk/mc2t1d0s3", "/dev/ap/dsk/mc2t1d0s3", "/devices/simap@2/simdisk@1,0:d"},
      {"sd3", "/dev/rsd3d", "/dev/sd3d", "/devices/simold-sd@0/simdisk@3,0:d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int id = simtest::make_disk(c.name);
    // Each disk owns DSK_NPARTS minor numbers in a row, so slice 3 of disk 2 is 2 * DSK_NPARTS +
    // 3. Raw and block files share the number and differ only in type.
    dev_t want = makedev(MDSIM_DISK_MAJOR, static_cast<unsigned>(id) * DSK_NPARTS + 3);
    EXPECT_EQ(rdev_of(c.raw3, S_IFCHR), want);
    EXPECT_EQ(rdev_of(c.blk3, S_IFBLK), want);
    EXPECT_EQ(link_of(c.blk3), c.phys_dir);
    EXPECT_EQ(link_of(c.raw3), std::string(c.phys_dir) + ",raw");
    EXPECT_EQ(disksim::raw_path(c.name, 3), c.raw3);
    EXPECT_EQ(disksim::block_path(c.name, 3), c.blk3);
    // The device-identity name of the disk.
    dev_t did = makedev(MDSIM_DISK_MAJOR, DISKSIM_DID_MINOR | (static_cast<unsigned>(id) * DSK_NPARTS + 3));
    EXPECT_EQ(rdev_of(disksim::did_raw_path(id, 3), S_IFCHR), did);
    EXPECT_EQ(rdev_of(disksim::did_block_path(id, 3), S_IFBLK), did);
  }
}

TEST(DiskDevices, NamesThatAreNoDiskNameOrNodeNameAreRefused) {
  int id = 0;
  ASSERT_EQ(disksim::create_disk({}, id), 0);
  // Among these are a name without its disk part, one with a slice, a raw name, and a controller
  // number too large for 32 bits.
  for (const char* bad : {"../etc", "c1t2", "c1t2d0s0", "rsd0", "mc1tAd0", "c1t2d0/x", "", "c99999999999t0d0"})
    EXPECT_EQ(disksim::attach(id, "mynode", bad), EINVAL) << bad;
  for (const char* bad : {"", "..", "a/b", "x y"}) EXPECT_EQ(disksim::attach(id, bad, "c1t0d0"), EINVAL) << bad;
  // This comes before the second disk is made, because ids are handed out in sequence and id + 1
  // would then exist.
  EXPECT_EQ(disksim::attach(id + 1, "mynode", "c1t0d0"), ENOENT);
  // One name stands for one disk on a node.
  int other = 0;
  ASSERT_EQ(disksim::create_disk({}, other), 0);
  ASSERT_EQ(disksim::attach(id, "mynode", "c1t0d0"), 0);
  // Repeating an attachment that already holds succeeds; only a different disk under the same name
  // is a conflict.
  EXPECT_EQ(disksim::attach(id, "mynode", "c1t0d0"), 0);
  EXPECT_EQ(disksim::attach(other, "mynode", "c1t0d0"), EEXIST);
}

TEST(DiskDevices, DetachRemovesTheNameAndTheIdentityNamesWithTheLastName) {
  int id = simtest::make_disk("c1t0d0");
  ASSERT_EQ(disksim::attach(id, "mynode", "c2t0d0"), 0);
  ASSERT_EQ(disksim::detach(id, "mynode", "c1t0d0"), 0);
  struct stat st;
  // lstat does not follow links, so a link left dangling would count as not removed.
  EXPECT_NE(lstat("/dev/rdsk/c1t0d0s0", &st), 0);
  EXPECT_EQ(stat("/dev/rdsk/c2t0d0s0", &st), 0);
  EXPECT_EQ(stat(disksim::did_raw_path(id, 0).c_str(), &st), 0);
  ASSERT_EQ(disksim::detach(id, "mynode", "c2t0d0"), 0);
  EXPECT_NE(lstat(disksim::did_raw_path(id, 0).c_str(), &st), 0);
  EXPECT_EQ(disksim::detach(id, "mynode", "c2t0d0"), ENOENT);
}

TEST(DiskDevices, RawAndBlockNamesOfPaths) {
  simtest::make_disk("c1t0d0");
  simtest::make_disk("sd2");
  // With S_IFREG, mknod makes an ordinary empty file. It fails if the file is already there.
  ASSERT_EQ(mknod("/tmp/plainfile", S_IFREG | 0644, 0), 0);
  // An empty string means no such name: c9t0d0 was never made, and a plain file has neither.
  // /dev/null is a character device, so it is its own raw name but has no block name.
  struct Case {
    const char* path;
    const char* raw;
    const char* blk;
  } cases[] = {
      {"/dev/rdsk/c1t0d0s0", "/dev/rdsk/c1t0d0s0", "/dev/dsk/c1t0d0s0"},
      {"/dev/dsk/c1t0d0s4", "/dev/rdsk/c1t0d0s4", "/dev/dsk/c1t0d0s4"},
      {"/dev/did/dsk/d1s2", "/dev/did/rdsk/d1s2", "/dev/did/dsk/d1s2"},
      {"/dev/rsd2a", "/dev/rsd2a", "/dev/sd2a"},
      {"/dev/sd2h", "/dev/rsd2h", "/dev/sd2h"},
      {"/dev/rdsk/c9t0d0s0", "", ""},
      {"/tmp/plainfile", "", ""},
      {"/dev/null", "/dev/null", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owned(dsk_rawname(c.path)), c.raw) << c.path;
    EXPECT_EQ(owned(dsk_blkname(c.path)), c.blk) << c.path;
  }
}

TEST(DiskDevices, TheCommandMakesDisksAndNamesThem) {
  // The output is appended to what the caller has, so text from earlier commands stays until it is
  // cleared.
  auto run = [](const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv{DISKSIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    mdtest::ProgramResult r = mdtest::run_program(argv);
    *out += r.out;
    return r.status;
  };
  std::string out;
  ASSERT_EQ(run({"create", "--size", "32M", "--count", "2"}, &out), 0);
  EXPECT_EQ(out, "1\n2\n");
  out.clear();
  ASSERT_EQ(run({"attach", "2", "mynode", "c5t3d0"}, &out), 0);
  struct stat st;
  EXPECT_EQ(stat("/dev/rdsk/c5t3d0s0", &st), 0);
  ASSERT_EQ(run({"reserve", "2", "node9"}, &out), 0);
  ASSERT_EQ(run({"show"}, &out), 0);
  EXPECT_NE(out.find("disk 2  did d2"), std::string::npos) << out;
  EXPECT_NE(out.find("reserved by node9"), std::string::npos) << out;
  EXPECT_NE(out.find("mynode  c5t3d0"), std::string::npos) << out;
  // A well-formed size that is refused gives status 1, while arguments that cannot be understood
  // give 2.
  EXPECT_EQ(run({"create", "--size", "1K"}, &out), 1);
  EXPECT_EQ(run({"attach", "x", "mynode", "c5t3d0"}, &out), 2);
  EXPECT_EQ(run({"fail", "2", "sometimes"}, &out), 2);
}

}  // namespace
