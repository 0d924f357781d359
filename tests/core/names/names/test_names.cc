// Name records of slices and metadevices: one record per device, whatever
// the spelling, grouped by drive.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "names_fixture.h"

namespace {

using nametest::Names;
using nametest::str;

TEST_F(Names, ThreeSpellingsOfASliceAreOneRecord) {
  mdname_t* a = name("c1t0d0s0");
  ASSERT_NE(a, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_EQ(name("/dev/dsk/c1t0d0s0"), a);
  EXPECT_EQ(name("/dev/rdsk/c1t0d0s0"), a);
  EXPECT_STREQ(a->cname, "c1t0d0s0");
  EXPECT_STREQ(a->bname, "/dev/dsk/c1t0d0s0");
  EXPECT_STREQ(a->rname, "/dev/rdsk/c1t0d0s0");
  EXPECT_EQ(a->dev, MD_MAKEDEV(MDSIM_DISK_MAJOR, disk1_ * 8));
  EXPECT_EQ(a->key, MD_NOKEY);
  EXPECT_EQ(a->start_blk, -1);
  EXPECT_TRUE(metaislocalset(sp_));
  mddrivename_t* dnp = a->drivenamep;
  EXPECT_EQ(dnp->type, MDNM_DISK);
  EXPECT_STREQ(dnp->cname, "c1t0d0");
  EXPECT_STREQ(dnp->rname, "/dev/rdsk/c1t0d0");
  EXPECT_EQ(dnp->parts.parts_len, 8u);
  EXPECT_EQ(dnp->vtoc.nparts, 8u);
  // Another slice is another slot of the same drive.
  mdname_t* b = name("c1t0d0s1");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->drivenamep, dnp);
  EXPECT_EQ(b, &dnp->parts.parts_val[1]);
  EXPECT_EQ(b->dev, MD_MAKEDEV(MDSIM_DISK_MAJOR, disk1_ * 8 + 1));
}

TEST_F(Names, EveryDiskNameFormFindsItsRecord) {
  int wwn = simtest::make_disk("c2t5000CCA0d1");
  int ap = simtest::make_disk("mc3t1d0");
  int old = simtest::make_disk("sd4");
  struct Case {
    std::vector<std::string> spellings;
    std::string cname, drive;
    int id;
    unsigned slice;
  } cases[] = {
      {{"c2t5000CCA0d1s3", "/dev/dsk/c2t5000CCA0d1s3", "/dev/rdsk/c2t5000CCA0d1s3"}, "c2t5000CCA0d1s3",
       "c2t5000CCA0d1", wwn, 3},
      // A short identity name is found through the drive its full path made.
      {{"/dev/did/dsk/d1s2", "/dev/did/rdsk/d1s2", "d1s2"}, "d1s2", "d1", disk1_, 2},
      {{"/dev/ap/dsk/mc3t1d0s4", "/dev/ap/rdsk/mc3t1d0s4", "mc3t1d0s4"}, "mc3t1d0s4", "mc3t1d0", ap, 4},
      {{"/dev/rsd4b", "/dev/sd4b"}, "/dev/sd4b", "/dev/sd4", old, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cname);
    mdname_t* first = nullptr;
    for (const auto& s : c.spellings) {
      mdname_t* np = name(s.c_str());
      ASSERT_NE(np, nullptr) << s << ": " << mde_sperror(&e_, nullptr);
      if (first == nullptr) first = np;
      EXPECT_EQ(np, first) << s;
    }
    EXPECT_EQ(str(first->cname), c.cname);
    EXPECT_EQ(str(first->drivenamep->cname), c.drive);
    EXPECT_EQ(first->drivenamep->type, MDNM_DISK);
    unsigned minor_no = static_cast<unsigned>(c.id) * 8 + c.slice;
    if (c.cname == "d1s2") minor_no |= DISKSIM_DID_MINOR;
    EXPECT_EQ(first->dev, MD_MAKEDEV(MDSIM_DISK_MAJOR, minor_no));
  }
  // The identity name of a disk and its ctd name are different drives.
  EXPECT_NE(name("d1s0")->drivenamep, name("c1t0d0s0")->drivenamep);
}

TEST_F(Names, AMetadeviceAndADiskIdentityDriveOfTheSameNumberStayApart) {
  mdname_t* meta = name("d1");
  ASSERT_NE(meta, nullptr) << mde_sperror(&e_, nullptr);
  mdname_t* did = name("/dev/did/dsk/d1s0");
  ASSERT_NE(did, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_NE(did->drivenamep, meta->drivenamep);
  EXPECT_EQ(did->drivenamep->type, MDNM_DISK);
  EXPECT_EQ(meta->drivenamep->type, MDNM_META);
  // Both are found again, each as itself.
  EXPECT_EQ(name("/dev/did/rdsk/d1s0"), did);
  EXPECT_EQ(name("d1"), meta);
}

TEST_F(Names, MetadevicesInTheLocalSetAndInSharedSets) {
  mdname_t* d10 = name("d10");
  ASSERT_NE(d10, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_EQ(name("/dev/md/dsk/d10"), d10);
  EXPECT_EQ(name("/dev/md/rdsk/d10"), d10);
  EXPECT_STREQ(d10->cname, "d10");
  EXPECT_STREQ(d10->bname, "/dev/md/dsk/d10");
  EXPECT_STREQ(d10->rname, "/dev/md/rdsk/d10");
  EXPECT_EQ(d10->drivenamep->type, MDNM_META);
  EXPECT_EQ(d10->drivenamep->parts.parts_len, 1u);
  EXPECT_EQ(d10->dev, MD_MAKEDEV(MDSIM_MD_MAJOR, 10));
  // With no set given, blue/d10 selects the set blue.
  mdname_t* b10 = name("blue/d10");
  ASSERT_NE(b10, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_EQ(sp_, blue_);
  EXPECT_STREQ(b10->cname, "blue/d10");
  EXPECT_STREQ(b10->rname, "/dev/md/blue/rdsk/d10");
  EXPECT_EQ(b10->dev, MD_MAKEDEV(MDSIM_MD_MAJOR, MD_MKMIN(1, 10)));
  EXPECT_NE(b10, d10);
  // In the set blue, d10 is blue/d10.
  EXPECT_EQ(name("d10", blue_), b10);
  EXPECT_EQ(name("/dev/md/blue/dsk/d10"), b10);
  // The set of a metadevice is the one its unit number carries.
  EXPECT_EQ(metagetset(b10, 1, &e_), blue_) << mde_sperror(&e_, nullptr);
  mdsetname_t* local = metagetset(d10, 1, &e_);
  ASSERT_NE(local, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_EQ(local->setno, 0u);
}

TEST_F(Names, ANameOfAnotherSetThanTheOneInUseIsInconsistent) {
  mdsetname_t* local = metasetname("", &e_);
  ASSERT_NE(local, nullptr);
  struct Case {
    const char* uname;
    mdsetname_t* sp;
  } cases[] = {{"blue/d10", local}, {"/dev/md/blue/dsk/d10", local}, {"/dev/md/dsk/d10", blue_}};
  for (const auto& c : cases) {
    EXPECT_EQ(name(c.uname, c.sp), nullptr) << c.uname;
    EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_SET_MISMATCH)) << c.uname;
    EXPECT_EQ(sp_, c.sp);
  }
  // A set nobody knows cannot be selected.
  EXPECT_EQ(name("red/d1"), nullptr);
  EXPECT_FALSE(mdisok(&e_));
}

TEST_F(Names, NamesOfDevicesThatDoNotExistHere) {
  // A short name must exist; the failed drive is not kept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(name("c7t0d0s0"), nullptr);
    EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT));
    EXPECT_EQ(str(e_.name), "c7t0d0s0");
  }
  // An absolute one is taken as a device of another host.
  EXPECT_EQ(name("/dev/dsk/c7t0d0s0"), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT));
  EXPECT_EQ(str(e_.name), "c7t0d0s0");
  // A drive with 8 slice devices has no slice 8, labelled or not.
  EXPECT_EQ(name("/dev/rdsk/c1t0d0s8"), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT)) << mde_sperror(&e_, nullptr);
  ASSERT_EQ(disksim::set_fail(disk1_, disksim::Fail::Label), 0);
  EXPECT_EQ(name("/dev/rdsk/c1t0d0s8"), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT));
  EXPECT_EQ(str(e_.name), "/dev/rdsk/c1t0d0s8");
}

TEST_F(Names, SlotLimitsOfADrive) {
  mdname_t* np = name("c1t0d0s0");
  ASSERT_NE(np, nullptr);
  mddrivename_t* dnp = np->drivenamep;
  EXPECT_EQ(metaslicename(dnp, 8, &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_BAD_SLICE));
  EXPECT_EQ(str(e_.name), "c1t0d0");
  // The drive is cached now: its slice 8 is out of range by slot.
  EXPECT_EQ(name("/dev/rdsk/c1t0d0s8"), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_BAD_SLICE));
  // An empty slot is filled on request, once.
  EXPECT_EQ(dnp->parts.parts_val[5].cname, nullptr);
  mdname_t* s5 = metaslicename(dnp, 5, &e_);
  ASSERT_NE(s5, nullptr);
  EXPECT_STREQ(s5->cname, "c1t0d0s5");
  EXPECT_STREQ(s5->rname, "/dev/rdsk/c1t0d0s5");
  EXPECT_EQ(metaslicename(dnp, 5, &e_), s5);
  EXPECT_EQ(name("c1t0d0s5"), s5);
}

TEST_F(Names, DriveNamesPickTheSliceOfTheSet) {
  mddrivename_t* dnp = metadrivename(&sp_, "c1t0d0", &e_);
  ASSERT_NE(dnp, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_NE(dnp->parts.parts_val[0].cname, nullptr);
  EXPECT_EQ(metadrivename(&sp_, "/dev/rdsk/c1t0d0", &e_), dnp);
  // A shared set's drive is named through slice 7.
  simtest::make_disk("c2t0d0");
  sp_ = blue_;
  mddrivename_t* shared = metadrivename(&sp_, "c2t0d0", &e_);
  ASSERT_NE(shared, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_STREQ(shared->parts.parts_val[7].cname, "c2t0d0s7");
  EXPECT_EQ(shared->parts.parts_val[0].cname, nullptr);
  // What names no drive is no valid drive name.
  sp_ = nullptr;
  EXPECT_EQ(metadrivename(&sp_, "c9t9d9", &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_BAD_DRIVE_NAME));
  EXPECT_EQ(str(e_.name), "c9t9d9");
}

TEST_F(Names, ReservedAndFailingDisksAreKnownButNotAccessible) {
  int reserved = simtest::make_disk("c2t0d0");
  int badlabel = simtest::make_disk("c3t0d0");
  int broken = simtest::make_disk("c4t0d0");
  ASSERT_EQ(disksim::set_reservation(reserved, "othernode"), 0);
  ASSERT_EQ(disksim::set_fail(badlabel, disksim::Fail::Label), 0);
  ASSERT_EQ(disksim::set_fail(broken, disksim::Fail::Io), 0);
  struct Case {
    const char* uname;
    int errnum;
  } cases[] = {{"c2t0d0s0", EACCES}, {"c3t0d0s0", EINVAL}, {"c4t0d0s0", EIO}};
  for (const auto& c : cases) {
    mdname_t* np = name(c.uname);
    ASSERT_NE(np, nullptr) << c.uname << ": " << mde_sperror(&e_, nullptr);
    EXPECT_EQ(np->drivenamep->type, MDNM_NOACCESS) << c.uname;
    EXPECT_EQ(np->drivenamep->errnum, c.errnum) << c.uname;
    EXPECT_NE(np->dev, MD_NODEV);
    EXPECT_EQ(metachkdisk(np, &e_), -1);
    EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, c.errnum)) << c.uname;
    EXPECT_EQ(str(e_.name), str(np->bname));
    // The label is not read again unless forced.
    uint32_t partno = 0;
    EXPECT_EQ(metagetvtoc(np, 0, &partno, &e_), nullptr);
    EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, c.errnum));
  }
  // Once the reservation is gone a forced read makes it a disk.
  ASSERT_EQ(disksim::set_reservation(reserved, ""), 0);
  mdname_t* np = name("c2t0d0s0");
  uint32_t partno = 9;
  ASSERT_NE(metagetvtoc(np, 1, &partno, &e_), nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_EQ(partno, 0u);
  EXPECT_EQ(np->drivenamep->type, MDNM_DISK);
  EXPECT_EQ(metachkdisk(np, &e_), 0);
}

TEST_F(Names, NamesByUnitNumberDeviceNumberAndKey) {
  mdname_t* d3 = metamnumname(&sp_, MD_MKMIN(0, 3), 0, &e_);
  ASSERT_NE(d3, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_STREQ(d3->cname, "d3");
  EXPECT_EQ(d3->dev, metamakedev(MD_MKMIN(0, 3)));
  sp_ = nullptr;
  mdname_t* b4 = metamnumname(&sp_, MD_MKMIN(1, 4), 0, &e_);
  ASSERT_NE(b4, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_STREQ(b4->cname, "blue/d4");
  EXPECT_EQ(sp_, blue_);
  sp_ = nullptr;
  EXPECT_EQ(metamnumname(&sp_, MD_MKMIN(2, 4), 0, &e_), nullptr);  // no set 2
  EXPECT_FALSE(mdisok(&e_));
  // A metadevice's device number names it directly.
  sp_ = nullptr;
  EXPECT_EQ(metadevname(&sp_, metamakedev(MD_MKMIN(0, 3)), &e_), d3);
  // A disk's device number and its key go through the name space.
  mdname_t* s1 = name("c1t0d0s1");
  ASSERT_NE(s1, nullptr);
  ASSERT_EQ(add_key_name(sp_, s1, nullptr, &e_), 0) << mde_sperror(&e_, nullptr);
  metaflushnames(0);
  sp_ = nullptr;
  mdname_t* by_dev = metadevname(&sp_, MD_MAKEDEV(MDSIM_DISK_MAJOR, disk1_ * 8 + 1), &e_);
  ASSERT_NE(by_dev, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_STREQ(by_dev->cname, "c1t0d0s1");
  mdname_t* by_key = metakeyname(&sp_, 1, 0, &e_);
  EXPECT_EQ(by_key, by_dev);
  EXPECT_EQ(metakeyname(&sp_, 2, 0, &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOENT));
}

// A unit's name asked by number again is the record the name cache holds,
// the same as by its text; once the cache is flushed a new record answers
// (a kept pointer to the freed one would be read after its release).
TEST_F(Names, NamesByUnitNumberFollowTheNameCache) {
  struct Case {
    set_t set;
    const char* name;
    int flushes;  // a flush forgets the shared set as well
  } cases[] = {{1, "blue/d3", 0}, {0, "d3", 1}};
  mdname_t* blue3 = nullptr;
  for (const Case& c : cases) {
    for (int flush = 0; flush <= c.flushes; ++flush) {
      if (flush != 0) metaflushnames(0);
      sp_ = nullptr;
      mdname_t* np = metamnumname(&sp_, MD_MKMIN(c.set, 3), 0, &e_);
      ASSERT_NE(np, nullptr) << c.name << " " << mde_sperror(&e_, nullptr);
      EXPECT_STREQ(np->cname, c.name);
      EXPECT_EQ(np->dev, metamakedev(MD_MKMIN(c.set, 3)));
      sp_ = nullptr;
      EXPECT_EQ(metamnumname(&sp_, MD_MKMIN(c.set, 3), 0, &e_), np) << c.name;
      mdsetname_t* tsp = nullptr;
      EXPECT_EQ(metaname(&tsp, c.name, &e_), np) << c.name;
      // Each set's unit 3 is its own record.
      if (c.set == 1) {
        blue3 = np;
      } else if (flush == 0) {
        EXPECT_NE(np, blue3);
      }
    }
  }
}

TEST_F(Names, FastNamesExamineNothing) {
  mdname_t* f = metaname_fast(&sp_, "/dev/dsk/c1t0d0s3", &e_);
  ASSERT_NE(f, nullptr) << mde_sperror(&e_, nullptr);
  EXPECT_EQ(f->drivenamep->type, MDNM_FAST_DISK);
  EXPECT_STREQ(f->cname, "c1t0d0s3");
  EXPECT_STREQ(f->bname, "/dev/dsk/c1t0d0s3");
  EXPECT_STREQ(f->rname, "/dev/rdsk/c1t0d0s3");
  EXPECT_STREQ(f->drivenamep->rname, "/dev/rdsk/c1t0d0");
  EXPECT_EQ(f->dev, MD_NODEV);
  EXPECT_EQ(metaname_fast(&sp_, "/dev/dsk/c1t0d0s3", &e_), f);
  // A device of another host is named as well, but a short name says too little.
  EXPECT_NE(metaname_fast(&sp_, "/dev/rdsk/c8t0d0s0", &e_), nullptr);
  EXPECT_EQ(metaname_fast(&sp_, "c8t0d0s0", &e_), nullptr);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EINVAL));
  mdname_t* m = metaname_fast(&sp_, "d7", &e_);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->drivenamep->type, MDNM_FAST_META);
  EXPECT_STREQ(m->rname, "/dev/md/rdsk/d7");
  sp_ = blue_;
  mdname_t* bm = metaname_fast(&sp_, "blue/d7", &e_);
  ASSERT_NE(bm, nullptr);
  EXPECT_STREQ(bm->cname, "blue/d7");
  EXPECT_STREQ(bm->rname, "/dev/md/blue/rdsk/d7");
  // A drive of the full path is found by the fast path too.
  sp_ = nullptr;
  mdname_t* full = name("c1t0d0s0");
  EXPECT_EQ(metaname_fast(&sp_, "c1t0d0s0", &e_), full);
}

TEST_F(Names, FlushingForgetsEveryRecord) {
  ASSERT_NE(name("c1t0d0s0"), nullptr);
  mdhspname_t* hsp = metahspname(&sp_, "hsp1", &e_);
  ASSERT_NE(hsp, nullptr);
  char* before = get_devname(static_cast<set_t>(-1), MD_MAKEDEV(MDSIM_DISK_MAJOR, disk1_ * 8));
  EXPECT_STREQ(before, "c1t0d0s0");
  Free(before);
  metaflushnames(0);
  EXPECT_EQ(get_devname(static_cast<set_t>(-1), MD_MAKEDEV(MDSIM_DISK_MAJOR, disk1_ * 8)), nullptr);
  EXPECT_EQ(get_hspname(1), nullptr);
  ASSERT_NE(name("c1t0d0s0"), nullptr);
}

}  // namespace
