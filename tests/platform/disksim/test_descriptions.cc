// Damaged disk descriptions: refused as a whole, and named with the disk and
// the field by the disksim command instead of leaving the disk out.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "sim_disks.h"

namespace {

using Result = mdtest::ProgramResult;

// Runs the disksim command with an argument vector.
Result disksim_cmd(const std::vector<std::string>& args) {
  std::vector<std::string> argv{DISKSIM_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return mdtest::run_program(argv);
}

std::string info_path(int id) { return disksim::disk_dir(id) + "/info"; }

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with it fails instead of throwing.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A 64 MiB disk of cylinders of 16 x 95 blocks has 86 cylinders.
const char kGood[] =
    "disksim disk 1\nblocks 130720\ngeometry 86 16 95 7200\ndevid SIMDISK-1\nfail none\nreserved -\n";

// One row is a complete description file, not a change to a valid one. The field is searched for
// as a substring of the message, both from the library and from the command.
struct Damage {
  const char* what;
  std::string text;
  const char* field;  // what the message names
};

// A consistent file has blocks equal to cylinders x heads x sectors: 86 x 16 x 95 = 130720, so
// 130721 is off by one. 4294967296 is 2^32, one more than 32 bits hold. With zero cylinders the
// product 0 does match "blocks 0", so that row needs a check of its own, and it is the blocks
// field that gets named; with zero heads it is the geometry.
const Damage kDamaged[] = {
    {"blocks of 2^64", "disksim disk 1\nblocks 18446744073709551616\ngeometry 86 16 95 7200\ndevid X\n", "blocks"},
    {"blocks beyond 32-bit block numbers", "disksim disk 1\nblocks 4294967296\ngeometry 86 16 95 7200\ndevid X\n",
     "blocks"},
    {"blocks not the geometry's", "disksim disk 1\nblocks 130721\ngeometry 86 16 95 7200\ndevid X\n", "blocks"},
    {"no blocks", "disksim disk 1\ngeometry 86 16 95 7200\ndevid X\n", "blocks"},
    {"blocks twice", "disksim disk 1\nblocks 130720\nblocks 130720\ngeometry 86 16 95 7200\ndevid X\n",
     "blocks"},
    {"zero heads", "disksim disk 1\nblocks 130720\ngeometry 86 0 95 7200\ndevid X\n", "geometry"},
    {"zero cylinders", "disksim disk 1\nblocks 0\ngeometry 0 16 95 7200\ndevid X\n", "blocks"},
    {"zero geometry", "disksim disk 1\nblocks 130720\ngeometry 0 0 0 0\ndevid X\n", "geometry"},
    {"garbage geometry", "disksim disk 1\nblocks 130720\ngeometry 86 16 ninety 7200\ndevid X\n", "geometry"},
    {"short geometry", "disksim disk 1\nblocks 130720\ngeometry 86 16\ndevid X\n", "geometry"},
    {"unknown fault", "disksim disk 1\nblocks 130720\ngeometry 86 16 95 7200\ndevid X\nfail sometimes\n", "fail"},
    {"bad holder", "disksim disk 1\nblocks 130720\ngeometry 86 16 95 7200\ndevid X\nreserved ../x\n", "reserved"},
    {"no device identity", "disksim disk 1\nblocks 130720\ngeometry 86 16 95 7200\n", "devid"},
    {"garbage line", "disksim disk 1\nblocks 130720\ngeometry 86 16 95 7200\ndevid X\n\x01\xff junk\n",
     "unknown field"},
    {"garbage file", "\x7f" "ELF\x02\x01\x01\x00\x00\x00", "description"},
    {"empty file", "", "description"},
};

TEST(DiskDescriptions, TheGoodDescriptionReads) {
  int id = simtest::make_disk("c1t0d0");
  // What the store writes is what the damage table starts from.
  std::string good = kGood;
  std::string text = read_text(info_path(id));
  disksim::Disk d;
  ASSERT_EQ(disksim::read_disk(id, d), 0);
  // The disk has an identity of its own, so the nine characters of the sample one are swapped for
  // it. All other bytes must match exactly, including field order and the final newline.
  good.replace(good.find("SIMDISK-1"), 9, d.devid);
  EXPECT_EQ(text, good);
}

TEST(DiskDescriptions, DamagedOnesAreRefusedNamingTheField) {
  int good = simtest::make_disk("c1t0d0");
  int bad = simtest::make_disk("c2t0d0");
  for (const auto& c : kDamaged) {
    SCOPED_TRACE(c.what);
    // The whole file is replaced for each row, so no row inherits damage from the one before.
    ASSERT_EQ(disksim::replace_file(info_path(bad), c.text), 0);
    disksim::Disk d;
    std::string problem;
    EXPECT_EQ(disksim::read_disk(bad, d, problem), EIO);
    EXPECT_NE(problem.find(c.field), std::string::npos) << problem;

    Result r = disksim_cmd({"show"});
    EXPECT_EQ(r.status, 1);
    std::string named = "disksim: show: disk " + std::to_string(bad) + ": ";
    // Searching backwards from position 0 can match only at the start, so this is a test that the
    // error output begins with the disk's name.
    EXPECT_EQ(r.err.rfind(named, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.field), std::string::npos) << r.err;
    // The other disks are still listed; the damaged one is not made up.
    EXPECT_NE(r.out.find("disk " + std::to_string(good) + "  "), std::string::npos) << r.out;
    // The two spaces after the number end it, so that disk 1 is not found inside a line for disk
    // 10.
    EXPECT_EQ(r.out.find("disk " + std::to_string(bad) + "  "), std::string::npos) << r.out;

    // Commands on the disk name the damage too.
    r = disksim_cmd({"fail", std::to_string(bad), "io"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("disk " + std::to_string(bad) + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.field), std::string::npos) << r.err;
  }
  // The slices of a disk whose description is damaged cannot be used.
  int fd = dsk_open("/dev/rdsk/c2t0d0s0", O_RDONLY);
  // The bad disk still has the last row's empty description here. Opening the slice succeeds all
  // the same, and the damage comes out at the first request.
  ASSERT_GE(fd, 0);
  dsk_geom g;
  EXPECT_EQ(dsk_ioctl(fd, DSK_IOC_GEOM, &g), -1);
  EXPECT_EQ(errno, EIO);
  dsk_close(fd);

  std::string text = kGood;
  // Putting a whole description back is enough: show succeeds and prints no error, so nothing
  // remembers the earlier damage.
  ASSERT_EQ(disksim::replace_file(info_path(bad), text), 0);
  Result r = disksim_cmd({"show"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(DiskDescriptions, ADamagedNameFileIsNamed) {
  simtest::make_disk("c1t0d0");
  // The line carries a word after the disk number and the name. The file belongs to another node
  // than the one whose name is checked below.
  ASSERT_EQ(disksim::replace_file(std::string(DISKSIM_DIR) + "/nodes/node7", "disksim node 1\n1 c1t0d0 extra\n"), 0);
  Result r = disksim_cmd({"show"});
  EXPECT_EQ(r.status, 1);
  // The error output is compared as a whole, so the one damaged file must give exactly one
  // message, while the names of mynode are still listed.
  EXPECT_EQ(r.err, "disksim: show: node node7: its disk names are damaged\n");
  EXPECT_NE(r.out.find("mynode  c1t0d0"), std::string::npos) << r.out;
}

}  // namespace
