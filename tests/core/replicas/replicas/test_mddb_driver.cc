// The stand-in driver's replica requests on simulated disks: the header
// check, counts and limits, side names, losing a disk, and a database that
// is found again on disk after the driver forgot it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "disksim.h"
#include "disksim_admin.h"
#include "mddb.h"
#include "meta_base.h"
#include "meta_replicas.h"

namespace {

struct Disk {
  int id = 0;
  std::string name;
  std::string slice7() const { return disksim::block_path(name, 7); }
  uint32_t minor7() const { return static_cast<uint32_t>(id) * DSK_NPARTS + 7; }
};

Disk make_disk(const std::string& name) {
  Disk d;
  d.name = name;
  disksim::DiskSpec spec;
  EXPECT_EQ(disksim::create_disk(spec, d.id), 0);
  EXPECT_EQ(disksim::attach(d.id, "mynode", name), 0);
  return d;
}

// Writes a header block at blk listing the next n - 1 blocks, as the library
// prepares a replica area.
void write_area(const Disk& d, int32_t blk, int32_t n, uint32_t setno) {
  mddb_mb_t mb;
  std::memset(&mb, 0, sizeof mb);
  mb.mb_magic = MDDB_MAGIC_MB;
  mb.mb_revision = MDDB_REV_MB;
  mb.mb_blkno = blk;
  mb.mb_setno = setno;
  mb.mb_blkcnt = n - 1;
  mb.mb_ext[0].first = blk + 1;
  mb.mb_ext[0].count = n - 1;
  crcfunc(0, &mb, &mb.mb_checksum, sizeof mb, nullptr, 0);
  int fd = dsk_open(disksim::raw_path(d.name, 7).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<char> zero(static_cast<size_t>(n) * DEV_BSIZE, 0);
  ASSERT_EQ(dsk_pwrite(fd, zero.data(), zero.size(), static_cast<off_t>(blk) * DEV_BSIZE),
            static_cast<ssize_t>(zero.size()));
  ASSERT_EQ(dsk_pwrite(fd, &mb, sizeof mb, static_cast<off_t>(blk) * DEV_BSIZE), DEV_BSIZE);
  dsk_close(fd);
}

mddb_cfg_req request(uint32_t setno, int id = 0) {
  mddb_cfg_req c;
  std::memset(&c, 0, sizeof c);
  c.c_mde = mdnullerror;
  c.c_setno = setno;
  c.c_id = id;
  return c;
}

mddb_cfg_req locator(const Disk& d, int32_t blk, uint32_t setno = 0) {
  mddb_cfg_req c = request(setno);
  std::strcpy(c.c_drvnm, DISKSIM_DRIVER);
  c.c_mnum = d.minor7();
  c.c_devt = MD_MAKEDEV(MDSIM_DISK_MAJOR, d.minor7());
  c.c_blk = blk;
  EXPECT_EQ(splitname(d.slice7().c_str(), &c.c_devname), 0);
  return c;
}

// Sends a request; returns the error record's code (0 when accepted clean).
int send(int cmd, mddb_cfg_req& c) {
  md_error_t* ep = &c.c_mde;
  if (metaioctl(cmd, &c, ep, nullptr) == 0) return 0;
  int code = ep->errclass == MDEC_MDDB ? mderrnum(ep) : -1000 - mderrnum(ep);
  mdclrerror(ep);
  return code;
}

int attach(const Disk& d, int32_t blk, uint32_t setno = 0) {
  write_area(d, blk, 1034, setno);
  mddb_cfg_req c = locator(d, blk, setno);
  return send(MD_DB_ATTACH_DEV, c);
}

mddb_cfg_req enddev(uint32_t setno, int id) {
  mddb_cfg_req c = request(setno, id);
  EXPECT_EQ(send(MD_DB_ENDDEV, c), 0);
  return c;
}

std::string path_of(const mddb_cfg_req& c) {
  char* p = splicename(&c.c_devname);
  std::string s = p;
  Free(p);
  return s;
}

TEST(MddbDriver, EmptySetsAnswerAsTheLibraryExpects) {
  mddb_cfg_req c = request(0);
  EXPECT_EQ(send(MD_DB_GET_DEV, c), MDE_DB_NONE);
  c = request(0);
  EXPECT_EQ(send(MD_DB_ENDDEV, c), 0);
  EXPECT_EQ(c.c_dbcnt, 0);
  c = request(1);
  EXPECT_EQ(send(MD_DB_GET_DEV, c), MDE_DB_NOT_OWNER);
}

TEST(MddbDriver, AttachListsAndDetaches) {
  Disk a = make_disk("c1t0d0");
  ASSERT_EQ(attach(a, 16), 0);
  ASSERT_EQ(attach(a, 1050), 0);
  mddb_cfg_req c = enddev(0, 1);
  EXPECT_EQ(c.c_dbcnt, 2);
  EXPECT_EQ(c.c_dbmax, 50);
  EXPECT_EQ(c.c_blk, 1050);
  EXPECT_EQ(c.c_dbend, 1050 + 1034 - 1);
  EXPECT_EQ(path_of(c), a.slice7());
  EXPECT_EQ(c.c_mnum, a.minor7());
  EXPECT_EQ(c.c_flags, 0u);
  EXPECT_TRUE(c.c_locflags & MDDB_F_ACTIVE);
  EXPECT_FALSE(c.c_locflags & MDDB_F_ERRMASK);
  c = request(0, 2);
  EXPECT_EQ(send(MD_DB_ENDDEV, c), MDE_DB_BAD_ARG);

  // The same location twice is refused.
  c = locator(a, 16);
  EXPECT_EQ(send(MD_DB_ATTACH_DEV, c), MDE_DB_EXISTS);

  // Detaching index 0 closes the gap.
  c = request(0, 0);
  EXPECT_EQ(send(MD_DB_DETACH_DEV, c), 0);
  c = enddev(0, 0);
  EXPECT_EQ(c.c_dbcnt, 1);
  EXPECT_EQ(c.c_blk, 1050);
}

TEST(MddbDriver, RefusesABadHeaderBlock) {
  Disk a = make_disk("c1t0d0");
  write_area(a, 16, 1034, 0);
  // One flipped byte in the extents breaks the checksum.
  int fd = dsk_open(disksim::raw_path(a.name, 7).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char blk[DEV_BSIZE];
  ASSERT_EQ(dsk_pread(fd, blk, DEV_BSIZE, 16 * DEV_BSIZE), DEV_BSIZE);
  blk[80] ^= 1;
  ASSERT_EQ(dsk_pwrite(fd, blk, DEV_BSIZE, 16 * DEV_BSIZE), DEV_BSIZE);
  dsk_close(fd);
  mddb_cfg_req c = locator(a, 16);
  EXPECT_EQ(send(MD_DB_ATTACH_DEV, c), MDE_DB_BAD_MASTER);
  // A header written for another set is refused as well.
  write_area(a, 16, 1034, 3);
  c = locator(a, 16);
  EXPECT_EQ(send(MD_DB_ATTACH_DEV, c), MDE_DB_BAD_MASTER);
  c = request(0);
  EXPECT_EQ(send(MD_DB_GET_DEV, c), MDE_DB_NONE);
}

TEST(MddbDriver, RefusesAHeaderListingBlocksBeyondTheLastBlockNumber) {
  Disk a = make_disk("c1t0d0");
  write_area(a, 16, 1034, 0);
  // An extent from the largest block number on: its second block has no
  // number, so the header is damaged.
  int fd = dsk_open(disksim::raw_path(a.name, 7).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  mddb_mb_t mb;
  ASSERT_EQ(dsk_pread(fd, &mb, sizeof mb, 16 * DEV_BSIZE), DEV_BSIZE);
  mb.mb_blkcnt = 2;
  mb.mb_ext[0].first = INT32_MAX;
  mb.mb_ext[0].count = 2;
  crcfunc(0, &mb, &mb.mb_checksum, sizeof mb, nullptr, 0);
  ASSERT_EQ(dsk_pwrite(fd, &mb, sizeof mb, 16 * DEV_BSIZE), DEV_BSIZE);
  dsk_close(fd);
  mddb_cfg_req c = locator(a, 16);
  EXPECT_EQ(send(MD_DB_ATTACH_DEV, c), MDE_DB_BAD_MASTER);
}

TEST(MddbDriver, FiftyReplicasAtMost) {
  Disk a = make_disk("c1t0d0");
  for (int i = 0; i < 50; ++i) {
    write_area(a, 16 + i * 20, 20, 0);
    mddb_cfg_req c = locator(a, 16 + i * 20);
    ASSERT_EQ(send(MD_DB_ATTACH_DEV, c), 0) << i;
  }
  write_area(a, 16 + 50 * 20, 20, 0);
  mddb_cfg_req c = locator(a, 16 + 50 * 20);
  ASSERT_EQ(metaioctl(MD_DB_ATTACH_DEV, &c, &c.c_mde, nullptr), -1);
  EXPECT_TRUE(mdiserror(&c.c_mde, MDEC_MDDB, MDE_DB_TOO_MANY));
  EXPECT_EQ(c.c_mde.info.mddb_error.size, 51u);
  mdclrerror(&c.c_mde);
}

TEST(MddbDriver, DatabaseIsFoundAgainOnDisk) {
  Disk a = make_disk("c1t0d0"), b = make_disk("c1t1d0"), d3 = make_disk("c1t2d0");
  ASSERT_EQ(attach(a, 16), 0);
  ASSERT_EQ(attach(b, 16), 0);
  ASSERT_EQ(attach(d3, 16), 0);
  mddb_cfg_req s = locator(b, 16);
  s.c_sideno = 0;
  ASSERT_EQ(send(MD_DB_ADD_SIDENAME, s), 0);
  ASSERT_EQ(mddrv::mddb_write_section(0, "records", {"one", "two words"}), 0);

  // After a restart only the first location is handed over; the others
  // come from the database on disk.
  ASSERT_EQ(mddrv::mddb_restart(), 0);
  mddb_cfg_req c = request(0);
  EXPECT_EQ(send(MD_DB_GET_DEV, c), MDE_DB_NONE);
  mddb_cfg_req loc = locator(a, 16);
  std::memset(&loc.c_devname, 0, sizeof loc.c_devname);  // as the location file gives it
  loc.c_devt = MD_MAKEDEV(0, a.minor7());
  ASSERT_EQ(send(MD_DB_SET_LOCATION, loc), 0);
  c = enddev(0, 2);
  EXPECT_EQ(c.c_dbcnt, 3);
  EXPECT_EQ(path_of(c), d3.slice7());
  EXPECT_EQ(c.c_flags, 0u);
  std::vector<std::string> lines;
  ASSERT_EQ(mddrv::mddb_read_section(0, "records", lines), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two words"}));
  // The side name came back too: deleting it works once, then not again.
  mddb_cfg_req del = locator(b, 16);
  EXPECT_EQ(send(MD_DB_DEL_SIDENAME, del), 0);
  del = locator(b, 16);
  EXPECT_EQ(send(MD_DB_DEL_SIDENAME, del), MDE_DB_NO_LOCNAMES);

  // One failed disk of three shows in its replica's flags.
  ASSERT_EQ(disksim::set_fail(b.id, disksim::Fail::Io), 0);
  ASSERT_EQ(mddrv::mddb_restart(), 0);
  ASSERT_EQ(send(MD_DB_SET_LOCATION, loc), 0);
  c = enddev(0, 1);
  EXPECT_EQ(c.c_dbcnt, 3);
  EXPECT_TRUE(c.c_locflags & MDDB_F_ERRMASK);
  EXPECT_EQ(c.c_flags, 0u);
  EXPECT_FALSE(enddev(0, 0).c_locflags & MDDB_F_ERRMASK);

  // Two of three: the database is stale.
  ASSERT_EQ(disksim::set_fail(d3.id, disksim::Fail::Io), 0);
  ASSERT_EQ(mddrv::mddb_restart(), 0);
  ASSERT_EQ(send(MD_DB_SET_LOCATION, loc), 0);
  c = enddev(0, 0);
  EXPECT_EQ(c.c_flags, MDDB_STAT_STALE);
}

TEST(MddbDriver, AFailingDiskShowsAtTheNextLook) {
  Disk a = make_disk("c1t0d0"), b = make_disk("c1t1d0");
  ASSERT_EQ(attach(a, 16), 0);
  ASSERT_EQ(attach(b, 16), 0);
  EXPECT_FALSE(enddev(0, 1).c_locflags & MDDB_F_ERRMASK);
  ASSERT_EQ(disksim::set_fail(b.id, disksim::Fail::Io), 0);
  EXPECT_TRUE(enddev(0, 1).c_locflags & MDDB_F_EREAD);
  EXPECT_FALSE(enddev(0, 0).c_locflags & MDDB_F_ERRMASK);
}

TEST(MddbDriver, OptimalLocationsOfARecord) {
  Disk a = make_disk("c1t0d0");
  mddb_optloc_t o{7, {0, 0}};
  md_error_t e = mdnullerror;
  ASSERT_EQ(metaioctl(MD_DB_GETOPTLOC, &o, &e, nullptr), 0);
  EXPECT_EQ(o.li[0], -1);
  EXPECT_EQ(o.li[1], -1);
  ASSERT_EQ(attach(a, 16), 0);
  ASSERT_EQ(attach(a, 1050), 0);
  ASSERT_EQ(metaioctl(MD_DB_GETOPTLOC, &o, &e, nullptr), 0);
  EXPECT_EQ(o.li[0], 0);
  EXPECT_EQ(o.li[1], 1);
}

}  // namespace
