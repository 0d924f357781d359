// Drive preparation on this node: partitioning a drive for a set (read back
// from the disk image's label), device stamps and the local set's one side.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "disksim_admin.h"
#include "meta_base.h"
#include "meta_sets.h"

namespace {

// Tests put a simulated disk with a chosen label on this node, call the library on it, and judge
// the result mostly by the label read back from the disk. make_disk has to run first: it attaches
// the c1t1d0 that drive() looks up and sets the id_ that on_disk() reads by. One parameterized
// body runs partitiondrive over a table of geometries and starting labels. The stamp tests also
// change the disk behind the library's back, by rewriting its label or making its I/O fail.
std::string text(md_error_t* ep) { return mde_sperror(ep, "error"); }

// One slice to put in a label, with start and size in blocks of 512 bytes. The flag goes into
// p_flag, where slice 7 needs a 1 to be left alone.
struct Part {
  unsigned slice;
  uint32_t start, size;
  uint16_t flag;
};

// A label of eight slices with the given ones filled.
dsk_vtoc label_of(const std::vector<Part>& parts) {
  // Zeroed first, so a slice that is not given has size 0 and counts as empty.
  dsk_vtoc vt{};
  std::snprintf(vt.v_text, sizeof vt.v_text, "SIMDISK test label");
  vt.v_nparts = DSK_NPARTS;
  for (const Part& p : parts) vt.v_part[p.slice] = {0, p.flag, p.start, p.size};
  return vt;
}

class DrivePrep : public ::testing::Test {
 protected:
  // Each test makes its own c1t1d0, often with another geometry, so names cached from the last one
  // must not survive.
  void TearDown() override {
    mdclrerror(&e_);
    metaflushnames(0);
  }
  // Disk c1t1d0 of ncyl cylinders of nhead x nsect blocks with the label.
  void make_disk(uint32_t nhead, uint32_t nsect, uint32_t ncyl, const dsk_vtoc& vt) {
    disksim::DiskSpec spec;
    spec.nhead = nhead;
    spec.nsect = nsect;
    // Widening ncyl first makes the whole product 64-bit. 100 cylinders of 16 x 64 blocks give
    // 52,428,800 bytes.
    spec.bytes = uint64_t{ncyl} * nhead * nsect * 512;
    spec.label = false;
    // A failed ASSERT only returns from this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(disksim::create_disk(spec, id_), 0);
    ASSERT_EQ(disksim::write_label(id_, vt), 0);
    ASSERT_EQ(disksim::attach(id_, disksim::this_node(), "c1t1d0"), 0);
  }
  mddrivename_t* drive() {
    mdsetname_t* sp = local();
    mddrivename_t* dnp = metadrivename(&sp, "c1t1d0", &e_);
    EXPECT_NE(dnp, nullptr) << text(&e_);
    return dnp;
  }
  mdsetname_t* local() {
    mdsetname_t* sp = metasetname("", &e_);
    EXPECT_NE(sp, nullptr) << text(&e_);
    return sp;
  }
  // Reads by disk id rather than through the drive record, so it shows what was really written.
  dsk_vtoc on_disk() {
    dsk_vtoc vt{};
    EXPECT_EQ(disksim::read_label(id_, vt), 0);
    return vt;
  }

  int id_ = 0;
  md_error_t e_ = mdnullerror;
};

// A starting disk and what partitiondrive should make of it. slice7 is 0 both when the old layout
// is good enough and when the disk is refused; too_small tells these apart.
struct PartitionCase {
  const char* what;
  uint32_t nhead, nsect, ncyl;
  std::vector<Part> before;
  uint32_t slice7;  // blocks of the new slice 7; 0: left unchanged
  bool too_small;
};

const uint32_t kDisk = 100 * 1024;  // 100 cylinders of 1024 blocks

// Slice 7 is kept when it starts at 0, has at least 4096 blocks and flag 1, and no nonempty slice
// overlaps it. Otherwise it gets the fewest whole cylinders that hold 4096 blocks: 4 of 1024, but
// 2 of 4000, hence 8000. Slice 0 must keep something: 9 cylinders of 512 leave it one, while 8
// leave none and are refused. With 500 per cylinder, 9 are needed and the disk has 8.
const PartitionCase kPartitionCases[] = {
    {"usable slice 7 is left alone", 16, 64, 100, {{7, 0, 4096, 1}, {0, 4096, kDisk - 4096, 0}}, 0, false},
    {"an empty slice inside slice 7 does not count", 16, 64, 100, {{7, 0, 4096, 1}, {5, 100, 0, 0}}, 0, false},
    {"1024 blocks per cylinder", 16, 64, 100, {{2, 0, kDisk, 0}, {7, 0, 4096, 1}}, 4096, false},
    {"4000 blocks per cylinder", 40, 100, 20, {{2, 0, 80000, 0}}, 8000, false},
    {"slice 7 without its flag", 16, 64, 100, {{7, 0, 4096, 0}, {0, 4096, kDisk - 4096, 0}}, 4096, false},
    {"slice 7 one block short", 16, 64, 100, {{7, 0, 4095, 1}, {0, 4096, kDisk - 4096, 0}}, 4096, false},
    {"slice 7 not at the start", 16, 64, 100, {{7, 1024, 4096, 1}}, 4096, false},
    {"a slice starting inside slice 7", 16, 64, 100, {{7, 0, 4096, 1}, {6, 2048, 1000, 0}}, 4096, false},
    {"slice 7 starting inside a slice", 16, 64, 100, {{7, 0, 8192, 1}, {0, 0, 1024, 0}}, 4096, false},
    {"one cylinder left for slice 0", 1, 512, 9, {{2, 0, 9 * 512, 0}}, 4096, false},
    {"slice 7 would fill the disk", 1, 512, 8, {{2, 0, 8 * 512, 0}}, 0, true},
    {"slice 7 would not fit", 1, 500, 8, {{2, 0, 8 * 500, 0}}, 0, true},
};

// gtest finds this by argument type and prints the row's text in failures instead of its raw
// bytes.
void PrintTo(const PartitionCase& c, std::ostream* os) { *os << c.what; }

// DrivePrep already derives from ::testing::Test, so only the parameter interface is added.
class Partitioning : public DrivePrep, public ::testing::WithParamInterface<PartitionCase> {};

TEST_P(Partitioning, LaysOutSliceSevenForTheSet) {
  const PartitionCase& c = GetParam();
  dsk_vtoc before = label_of(c.before);
  ASSERT_NO_FATAL_FAILURE(make_disk(c.nhead, c.nsect, c.ncyl, before));
  mddrivename_t* dnp = drive();
  ASSERT_NE(dnp, nullptr);
  int rc = partitiondrive(local(), dnp, &e_);
  dsk_vtoc after = on_disk();
  if (c.too_small) {
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(mdiserror(&e_, MDEC_MDDB, MDE_DB_DEV_SMALL)) << text(&e_);
  } else {
    EXPECT_EQ(rc, 0) << text(&e_);
  }
  // Covers refused disks too: a failed call must leave the partitions as they were.
  if (c.slice7 == 0) {
    EXPECT_EQ(std::memcmp(after.v_part, before.v_part, sizeof before.v_part), 0) << "label changed";
    return;
  }
  uint32_t total = c.nhead * c.nsect * c.ncyl;
  for (unsigned i = 0; i < DSK_NPARTS; ++i) {
    SCOPED_TRACE(i);
    const dsk_part& p = after.v_part[i];
    if (i == 7) {
      EXPECT_EQ(p.p_start, 0u);
      EXPECT_EQ(p.p_size, c.slice7);
      EXPECT_EQ(p.p_flag, 1u);
      EXPECT_EQ(p.p_tag, 0u);
    } else if (i == 0) {
      // Slice 0 takes all the rest: with 80000 blocks and a slice 7 of 8000, it starts at 8000 and
      // has 72000.
      EXPECT_EQ(p.p_start, c.slice7);
      EXPECT_EQ(p.p_size, total - c.slice7);
    } else {
      // This includes slice 2, which spans the whole disk in several starting labels and must be
      // emptied.
      EXPECT_EQ(p.p_size, 0u);
    }
  }
  // The drive record now holds the new label too.
  mdname_t* s7 = metaslicename(dnp, 7, &e_);
  ASSERT_NE(s7, nullptr) << text(&e_);
  EXPECT_EQ(metagetsize(s7, &e_), static_cast<md_daddr_t>(c.slice7)) << text(&e_);
}

INSTANTIATE_TEST_SUITE_P(Geometries, Partitioning, ::testing::ValuesIn(kPartitionCases),
                         [](const ::testing::TestParamInfo<PartitionCase>& info) {
                           // gtest allows only letters, digits and underscores here, so "slice 7
                           // would not fit" becomes "slice_7_would_not_fit". The texts must stay
                           // distinct after this change, since duplicate test names are rejected.
                           std::string n;
                           for (const char* p = info.param.what; *p != '\0'; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

TEST_F(DrivePrep, AStampGoesIntoSliceZerosEntryAndReadsBack) {
  dsk_vtoc vt = label_of({{0, 1024, kDisk - 1024, 0}, {7, 0, 1024, 1}});
  // A marker in another slice's entry, to show that stamping rewrites only entry 0.
  vt.v_timestamp[3] = 77;
  ASSERT_NO_FATAL_FAILURE(make_disk(16, 64, 100, vt));
  mddrivename_t* dnp = drive();
  ASSERT_NE(dnp, nullptr);
  // Taken before the call, so it is a lower bound for the stamp; the upper check allows two
  // seconds for a slow run.
  auto now = static_cast<int32_t>(time(nullptr));
  int32_t first = 0;
  ASSERT_EQ(setdevstamp(dnp, &first, &e_), 0) << text(&e_);
  EXPECT_GE(first, now);
  EXPECT_LE(first, now + 2);
  dsk_vtoc after = on_disk();
  EXPECT_EQ(after.v_timestamp[0], first);
  EXPECT_EQ(after.v_timestamp[3], 77);
  EXPECT_EQ(std::memcmp(after.v_part, vt.v_part, sizeof vt.v_part), 0) << "partitions changed";
  int32_t read = 0;
  ASSERT_EQ(getdevstamp(dnp, &read, &e_), 0) << text(&e_);
  EXPECT_EQ(read, first);
  // A stamp within the same second still differs from the last one.
  int32_t second = 0;
  ASSERT_EQ(setdevstamp(dnp, &second, &e_), 0) << text(&e_);
  EXPECT_GT(second, first);
  EXPECT_EQ(on_disk().v_timestamp[0], second);
  // A stamp from the far future on the disk is replaced by this one's time.
  dsk_vtoc future = on_disk();
  // Adding one to this value would overflow, so the rule of exceeding the last stamp cannot apply
  // here.
  future.v_timestamp[0] = INT32_MAX;
  ASSERT_EQ(disksim::write_label(id_, future), 0);
  int32_t third = 0;
  ASSERT_EQ(setdevstamp(dnp, &third, &e_), 0) << text(&e_);
  EXPECT_NE(third, INT32_MAX);
  EXPECT_GE(third, now);
  EXPECT_EQ(on_disk().v_timestamp[0], third);
}

TEST_F(DrivePrep, StampsOfADriveThatFailsOrIsReservedElsewhereNameSliceZero) {
  ASSERT_NO_FATAL_FAILURE(make_disk(16, 64, 100, label_of({{0, 0, kDisk, 0}})));
  // Looked up while the disk still works, so the errors below come from the stamp calls
  // themselves.
  mddrivename_t* dnp = drive();
  ASSERT_NE(dnp, nullptr);
  struct {
    const char* what;
    int err;
  } cases[] = {{"failing", EIO}, {"reserved by another host", EACCES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.err == EIO) {
      ASSERT_EQ(disksim::set_fail(id_, disksim::Fail::Io), 0);
    } else {
      // Clears the previous row's failure, so that EACCES can come only from the reservation.
      ASSERT_EQ(disksim::set_fail(id_, disksim::Fail::None), 0);
      ASSERT_EQ(disksim::set_reservation(id_, "othernode"), 0);
    }
    int32_t stamp = 0;
    EXPECT_EQ(setdevstamp(dnp, &stamp, &e_), -1);
    EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, c.err)) << text(&e_);
    EXPECT_NE(text(&e_).find("c1t1d0s0"), std::string::npos) << text(&e_);
    EXPECT_EQ(getdevstamp(dnp, &stamp, &e_), -1);
    EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, c.err)) << text(&e_);
  }
}

TEST_F(DrivePrep, TheLocalSetHasSideZeroOnceWithThisHostsNames) {
  ASSERT_NO_FATAL_FAILURE(make_disk(16, 64, 100, label_of({{7, 0, 4096, 1}, {0, 4096, kDisk - 4096, 0}})));
  std::string path = disksim::block_path("c1t1d0", 7);
  // side is both input and output: MD_ANY_SIDE starts the walk, and the side returned is passed
  // back to get the next one.
  side_t side = MD_ANY_SIDE;
  char* devname = nullptr;
  char* drvnm = nullptr;
  minor_t mnum = 0;
  ASSERT_EQ(meta_getnextside_devinfo(local(), path.c_str(), &side, &devname, &drvnm, &mnum, &e_), 1) << text(&e_);
  EXPECT_EQ(side, 0u);
  EXPECT_STREQ(devname, path.c_str());
  EXPECT_STREQ(drvnm, "simdisk");
  // Each disk has eight minor numbers, one per slice, so slice 7 of disk 2 would be 2 * 8 + 7 =
  // 23.
  EXPECT_EQ(mnum, static_cast<minor_t>(id_ * 8 + 7));
  // The caller owns both strings and must free them before the next call, which overwrites the
  // pointers.
  Free(devname);
  Free(drvnm);
  // The end of the walk returns 0 and is no error: both names become null, mnum becomes -1 and e_
  // stays clear.
  EXPECT_EQ(meta_getnextside_devinfo(local(), path.c_str(), &side, &devname, &drvnm, &mnum, &e_), 0);
  EXPECT_EQ(devname, nullptr);
  EXPECT_EQ(drvnm, nullptr);
  EXPECT_EQ(mnum, static_cast<minor_t>(-1));
  EXPECT_TRUE(mdisok(&e_));

  // The drive's side-name list: that one side.
  mddrivename_t* dnp = drive();
  ASSERT_NE(dnp, nullptr);
  ASSERT_EQ(meta_make_sidenmlist(local(), dnp, &e_), 0) << text(&e_);
  ASSERT_NE(dnp->side_names, nullptr);
  EXPECT_EQ(dnp->side_names->sideno, 0u);
  EXPECT_STREQ(dnp->side_names->cname, path.c_str());
  EXPECT_EQ(dnp->side_names->next, nullptr);
  // Making the list gives the drive no name space key.
  EXPECT_EQ(dnp->side_names_key, MD_NOKEY);
}

}  // namespace
