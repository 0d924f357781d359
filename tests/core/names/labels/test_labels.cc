// Labels held by the drive records and the slice values derived from them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "meta_replicas.h"
#include "names_fixture.h"

namespace {

using nametest::Names;
using nametest::str;

// Checks the label data kept per drive and the values worked out from it: slice number, size,
// start block and replica end. Tests get name records through slice() or name(), then change the
// simulated disk or the record's fields to see which answers are held and which are read anew. A
// held start_blk or end_blk of -1 means not yet computed, so tests set or reset these fields
// before asking. Further tests write labels back, compare the errors of the platform label calls,
// and look up the module names of metadevices and the controller cache.
class Labels : public Names {
 protected:
  // A failed lookup is recorded with its error text but does not stop the test, so the result can
  // be null.
  mdname_t* slice(unsigned s) {
    std::string n = "c1t0d0s" + std::to_string(s);
    mdname_t* np = name(n.c_str());
    EXPECT_NE(np, nullptr) << n << ": " << mde_sperror(&e_, nullptr);
    return np;
  }
};

TEST_F(Labels, TheLabelOfADrive) {
  mdname_t* s0 = slice(0);
  // Starts at a value that is no slice of this drive, so the 0 expected below must have been
  // written by the call.
  uint32_t partno = 99;
  mdvtoc_t* vt = metagetvtoc(s0, 0, &partno, &e_);
  ASSERT_NE(vt, nullptr);
  EXPECT_EQ(partno, 0u);
  EXPECT_STREQ(vt->type_name, "SIMDISK");
  EXPECT_EQ(vt->nparts, 8u);
  EXPECT_EQ(vt->parts[7].start, 0);
  // A cylinder is 16 heads * 95 sectors = 1520 blocks. Slice 7 covers the first six, blocks 0 to
  // 9119, and slice 0 follows at 9120.
  EXPECT_EQ(vt->parts[7].size, 6 * 1520);
  EXPECT_EQ(vt->parts[7].label, 1);
  EXPECT_EQ(vt->parts[2].label, 1);
  EXPECT_EQ(vt->parts[0].start, 6 * 1520);
  EXPECT_EQ(vt->parts[0].label, 0);
  mdgeom_t* g = metagetgeom(s0, &e_);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->nhead, 16u);
  EXPECT_EQ(g->nsect, 95u);
  EXPECT_EQ(g->rpm, 7200u);
  mdname_t* s7 = slice(7);
  EXPECT_EQ(metagetpartno(s7, &e_), 7);
  EXPECT_EQ(metagetsize(s7, &e_), 6 * 1520);
  EXPECT_EQ(metagetlabel(s7, &e_), 1);
  EXPECT_EQ(metagetlabel(s0, &e_), 0);
}

TEST_F(Labels, ASecondSliceOfTheDriveUsesTheHeldLabel) {
  mdname_t* s0 = slice(0);
  ASSERT_NE(metagetvtoc(s0, 0, nullptr, &e_), nullptr);
  // The disk cannot be read any more; what was read stays usable.
  ASSERT_EQ(disksim::set_fail(disk1_, disksim::Fail::Io), 0);
  // The slice is named from the drive record, so no label has to be read from the failing disk.
  mdname_t* s3 = metaslicename(s0->drivenamep, 3, &e_);
  ASSERT_NE(s3, nullptr);
  uint32_t partno = 0;
  EXPECT_NE(metagetvtoc(s3, 0, &partno, &e_), nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_EQ(partno, 3u);
  EXPECT_EQ(metagetpartno(s3, &e_), 3);
  // The 1 forces a new read, which now meets the I/O failure; with 0 the held label answered.
  EXPECT_EQ(metagetvtoc(s3, 1, &partno, &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EIO));
  EXPECT_EQ(str(e_.name), "/dev/rdsk/c1t0d0s3");
}

TEST_F(Labels, StartBlocksWithAndWithoutReplicas) {
  // A slice starting at block 0 keeps its label's cylinder free.
  EXPECT_EQ(metagetstart(sp_, slice(7), &e_), 1520);
  EXPECT_EQ(metagetstart(sp_, slice(0), &e_), 0);
  EXPECT_EQ(metahasmddb(sp_, slice(0), &e_), 0);
  // Replicas on blocks 16 to 8207 push the start to the next cylinder.
  mdname_t* s2 = slice(2);
  // Must be set before the first metagetstart on this slice, because the start is held afterwards.
  // Block 8207 lies in the sixth cylinder (8207 / 1520 = 5), so the start becomes 6 * 1520 = 9120.
  s2->end_blk = 8207;
  EXPECT_EQ(metahasmddb(sp_, s2, &e_), 1);
  EXPECT_EQ(metagetstart(sp_, s2, &e_), 9120);
  // The value is held once computed.
  EXPECT_EQ(s2->start_blk, 9120);
  // Changing the replica end no longer matters, as start_blk is already filled.
  s2->end_blk = 0;
  EXPECT_EQ(metagetstart(sp_, s2, &e_), 9120);
  // With cylinders of 16 blocks.
  disksim::DiskSpec small;
  // Here the replica end meets a cylinder boundary: 8208 = 513 * 16, so the start is the block
  // right after 8207 with no rounding gap.
  small.nhead = 1;
  small.nsect = 16;
  small.bytes = 16 << 20;
  simtest::make_disk("c2t0d0", small);
  mdname_t* t7 = name("c2t0d0s7");
  mdname_t* t2 = name("c2t0d0s2");
  ASSERT_NE(t7, nullptr);
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(metagetstart(sp_, t7, &e_), 16);
  t2->end_blk = 8207;
  EXPECT_EQ(metagetstart(sp_, t2, &e_), 8208);
  // A metadevice starts at its first block.
  EXPECT_EQ(metagetstart(sp_, name("d30"), &e_), 0);
}

TEST_F(Labels, ReplicaEndsComeFromTheReplicasOfTheSet) {
  mdname_t* s7 = slice(7);
  mdname_t* s0 = slice(0);
  // No replicas at all: no slice carries any.
  EXPECT_EQ(metahasmddb(sp_, s0, &e_), 0) << mde_sperror(&e_, nullptr);
  // Forgets the answer "no replicas", so that the check after the attach looks again.
  s0->end_blk = -1;
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, s7);
  ASSERT_EQ(mkdir("/etc/lvm", 0755), 0);
  // Eight replicas of 1024 blocks: blocks 16 to 8207.
  ASSERT_EQ(meta_db_attach(sp_, nlp, MDDB_ATT_ALLOW_NODBS | MDDB_ATT_NOINUSE, nullptr, 8, 1024, nullptr, &e_), 0)
      << mde_sperror(&e_, nullptr);
  // Frees the list but not the names in it; s7 is still used below.
  metafreenamelist(nlp);
  // Both fields go back to -1 so that they are worked out from the new replicas: 16 + 8 * 1024 - 1
  // = 8207 for the end, then 9120 for the start.
  s7->end_blk = s7->start_blk = -1;
  EXPECT_EQ(metahasmddb(sp_, s7, &e_), 1) << mde_sperror(&e_, nullptr);
  EXPECT_EQ(s7->end_blk, 8207);
  EXPECT_EQ(metagetstart(sp_, s7, &e_), 9120);
  EXPECT_EQ(metahasmddb(sp_, s0, &e_), 0);
  EXPECT_EQ(metahasmddb(sp_, name("d40"), &e_), 0);
}

TEST_F(Labels, WritingTheLabelHeldInTheDriveRecord) {
  mdname_t* s0 = slice(0);
  // Fills the label in the drive record, which the edits below change in place through a
  // reference.
  ASSERT_NE(metagetvtoc(s0, 0, nullptr, &e_), nullptr);
  dsk_vtoc before;
  ASSERT_EQ(disksim::read_label(disk1_, before), 0);
  mdvtoc_t& vt = s0->drivenamep->vtoc;
  vt.parts[0] = {6 * 1520, 10 * 1520, 4, 0, 0};
  // Slice 1 starts at cylinder 16, where slice 0 ends (6 + 10). The values are start, size, tag
  // and flag, as the read-back below confirms.
  vt.parts[1] = {16 * 1520, 1520, 3, 1, 0};
  vt.nparts = 8;
  ASSERT_EQ(metasetvtoc(s0, &e_), 0) << mde_sperror(&e_, nullptr);
  dsk_vtoc after;
  ASSERT_EQ(disksim::read_label(disk1_, after), 0);
  EXPECT_EQ(after.v_part[0].p_size, 10u * 1520);
  EXPECT_EQ(after.v_part[1].p_start, 16u * 1520);
  EXPECT_EQ(after.v_part[1].p_tag, 3);
  EXPECT_EQ(after.v_part[1].p_flag, 1);
  // Slice 7 and the volume text were not edited, so writing must carry them over unchanged.
  EXPECT_EQ(after.v_part[7].p_size, before.v_part[7].p_size);
  EXPECT_STREQ(after.v_text, before.v_text);
  // A partition beyond the disk is refused by the disk.
  vt.parts[1].size = 0x7fffffff;
  EXPECT_EQ(metasetvtoc(s0, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EINVAL));
  EXPECT_EQ(str(e_.name), "c1t0d0s0");
}

TEST_F(Labels, PlatformLabelErrors) {
  int reserved = simtest::make_disk("c2t0d0");
  int badlabel = simtest::make_disk("c3t0d0");
  int broken = simtest::make_disk("c4t0d0");
  ASSERT_EQ(disksim::set_reservation(reserved, "othernode"), 0);
  ASSERT_EQ(disksim::set_fail(badlabel, disksim::Fail::Label), 0);
  ASSERT_EQ(disksim::set_fail(broken, disksim::Fail::Io), 0);
  // Reading and writing can fail differently on the same disk: a reserved disk gives EACCES on
  // reading but EIO on writing, and one with an unreadable label still accepts a new label. A
  // write_errno of 0 means the write succeeds.
  struct Case {
    const char* path;
    int read_errno;
    int write_errno;
  } cases[] = {
      {"/dev/rdsk/c2t0d0s0", EACCES, EIO},
      {"/dev/rdsk/c3t0d0s0", EINVAL, 0},
      {"/dev/rdsk/c4t0d0s0", EIO, EIO},
      {"/dev/null", ENOTTY, ENOTTY},
  };
  for (const auto& c : cases) {
    // Opening has to work even on the reserved and failing disks, so that the errors checked below
    // come from the label calls.
    int fd = dsk_open(c.path, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << c.path;
    dsk_vtoc vt;
    int partno = -1;
    EXPECT_EQ(meta_getvtoc(fd, "thename", &vt, &partno, &e_), -1) << c.path;
    EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, c.read_errno)) << c.path << ": " << mde_sperror(&e_, nullptr);
    // The error carries the name handed in by the caller, not the path that was opened.
    EXPECT_EQ(str(e_.name), "thename");
    // The read failed, so the write starts from an empty label with eight partitions.
    vt = dsk_vtoc{};
    vt.v_nparts = 8;
    int rc = meta_setvtoc(fd, "thename", &vt, &e_);
    if (c.write_errno == 0) {
      EXPECT_EQ(rc, 0) << c.path;
    } else {
      EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, c.write_errno)) << c.path << ": " << mde_sperror(&e_, nullptr);
    }
    dsk_close(fd);
  }
  // An invalid label is refused as such.
  int fd = dsk_open("/dev/rdsk/c1t0d0s0", O_RDONLY | O_NONBLOCK);
  dsk_vtoc vt{};
  vt.v_nparts = 8;
  vt.v_part[0].p_size = 0xffffffffU;
  EXPECT_EQ(meta_setvtoc(fd, "c1t0d0s0", &vt, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EINVAL));
  dsk_close(fd);
}

TEST_F(Labels, ModuleNamesOfMetadevices) {
  EXPECT_EQ(metagetmiscname(slice(0), &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DEV, MDE_DEV_NOT_META));
  mdname_t* d10 = name("d10");
  ASSERT_NE(d10, nullptr);
  EXPECT_EQ(metagetmiscname(d10, &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_NOT_SETUP));
  EXPECT_EQ(str(e_.name), "d10");
  // The failed lookup above was not held: once the unit has a module, the same record answers with
  // it.
  ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(0, 10), MD_MIRROR), 0);
  ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(1, 3), MD_STRIPE), 0);
  ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(0, 11), MD_RAID), 0);
  EXPECT_STREQ(metagetmiscname(d10, &e_), MD_MIRROR);
  // Held in the drive record.
  ASSERT_EQ(mddrv::set_unit_module(MD_MKMIN(0, 10), MD_RAID), 0);
  EXPECT_STREQ(metagetmiscname(d10, &e_), MD_MIRROR);
  EXPECT_STREQ(metagetmiscname(name("blue/d3"), &e_), MD_STRIPE);
  // A fast name has no device number yet; its name tells the unit.
  sp_ = nullptr;
  mdname_t* fast = metaname_fast(&sp_, "d11", &e_);
  ASSERT_NE(fast, nullptr);
  EXPECT_STREQ(metagetmiscname(fast, &e_), MD_RAID);
}

// Uses no fixture and expects an empty cache at the start. Adding a name twice returns the first
// entry with its value 5, an unknown name gives -1, and the flush at the end empties the cache
// again.
TEST(ControllerCache, TheFirstValueOfANameStays) {
  EXPECT_EQ(ctlr_cache_look("c1"), -1);
  ctlr_cache_t* first = ctlr_cache_add("c1", 5);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ctlr_cache_add("c1", 9), first);
  EXPECT_EQ(ctlr_cache_look("c1"), 5);
  ctlr_cache_add("c2", 9);
  EXPECT_EQ(ctlr_cache_look("c2"), 9);
  metaflushnames(0);
  EXPECT_EQ(ctlr_cache_look("c1"), -1);
}

}  // namespace
