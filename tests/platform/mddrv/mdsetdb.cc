// Test helper run inside cluster nodes: a shared set's replica through the
// driver's replica requests, as the set administration makes or takes one.
//
//   mdsetdb attach SETNO SLICE   prepare a replica area at block 16 of the
//                                slice and give it to the set (its first
//                                replica makes the set on this node)
//   mdsetdb take SETNO SLICE...  hand the replicas' locations over and read
//                                the set in, as taking the set does; prints
//                                "stale" or "current"
//   ... --med HOST               (after either) the set's mediator hosts, one
//                                per option, resolved as the library does
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disksim.h"
#include "meta_base.h"
#include "meta_replicas.h"
#include "meta_sets.h"
#include "userrec.h"

namespace {

constexpr int32_t kFirstBlock = 16;
constexpr int32_t kBlocks = MD_DBSIZE;

int fail(const std::string& what) {
  std::fprintf(stderr, "mdsetdb: %s\n", what.c_str());
  return 1;
}

// The raw path of a block path "/dev/dsk/X".
std::string raw_of(const std::string& block) {
  std::string prefix = "/dev/dsk/";
  return block.compare(0, prefix.size(), prefix) == 0 ? "/dev/rdsk/" + block.substr(prefix.size()) : block;
}

int prepare_area(const std::string& slice, uint32_t setno) {
  mddb_mb_t mb;
  std::memset(&mb, 0, sizeof mb);
  mb.mb_magic = MDDB_MAGIC_MB;
  mb.mb_revision = MDDB_REV_MB;
  mb.mb_blkno = kFirstBlock;
  mb.mb_setno = setno;
  mb.mb_blkcnt = kBlocks - 1;
  mb.mb_ext[0].first = kFirstBlock + 1;
  mb.mb_ext[0].count = kBlocks - 1;
  crcfunc(0, &mb, &mb.mb_checksum, sizeof mb, nullptr, 0);
  int fd = dsk_open(raw_of(slice).c_str(), O_RDWR);
  if (fd < 0) return fail(raw_of(slice) + ": " + std::strerror(errno));
  std::vector<char> zero(static_cast<size_t>(kBlocks) * DEV_BSIZE, 0);
  bool ok = dsk_pwrite(fd, zero.data(), zero.size(), static_cast<off_t>(kFirstBlock) * DEV_BSIZE) ==
                static_cast<ssize_t>(zero.size()) &&
            dsk_pwrite(fd, &mb, sizeof mb, static_cast<off_t>(kFirstBlock) * DEV_BSIZE) == DEV_BSIZE;
  dsk_close(fd);
  return ok ? 0 : fail(slice + ": write failed");
}

md_hi_arr_t meds;

int request(int cmd, const std::string& slice, uint32_t setno) {
  struct stat st;
  if (stat(slice.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return fail(slice + ": not a block device");
  mddb_cfg_req c;
  std::memset(&c, 0, sizeof c);
  c.c_mde = mdnullerror;
  c.c_setno = setno;
  std::snprintf(c.c_setname, sizeof c.c_setname, "%s", "blue");
  std::snprintf(c.c_drvnm, sizeof c.c_drvnm, "%s", DISKSIM_DRIVER);
  c.c_mnum = minor(st.st_rdev);
  c.c_devt = MD_MAKEDEV(major(st.st_rdev), minor(st.st_rdev));
  c.c_blk = kFirstBlock;
  if (splitname(slice.c_str(), &c.c_devname) != 0) return fail(slice + ": name too long");
  c.c_med = meds;
  if (metaioctl(cmd, &c, &c.c_mde, slice.c_str()) != 0) return fail(mde_sperror(&c.c_mde, "%s", slice.c_str()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: mdsetdb attach SETNO SLICE | take SETNO SLICE... [--med HOST]...";
  if (argc < 4) return fail(usage);
  std::string verb = argv[1];
  char* end = nullptr;
  unsigned long setno = std::strtoul(argv[2], &end, 10);
  if (*end != '\0' || setno == 0 || setno > 31) return fail(std::string(argv[2]) + ": not a shared set");
  auto set = static_cast<uint32_t>(setno);
  std::vector<std::string> slices;
  std::memset(&meds, 0, sizeof meds);
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--med") != 0) {
      slices.push_back(argv[i]);
      continue;
    }
    if (++i == argc || meds.n_cnt == MD_MED_MAX_HOSTS || std::strlen(argv[i]) >= MD_MAX_NODENAME) return fail(usage);
    md_hi_t& h = meds.n_lst[meds.n_cnt++];
    h.a_cnt = 1;
    std::memcpy(h.a_nm[0], argv[i], std::strlen(argv[i]));
  }
  md_error_t e = mdnullerror;
  if (meds.n_cnt > 0 && meta_med_hnm2ip(&meds, &e) != 0) return fail(mde_sperror(&e, "mediators"));
  if (verb == "attach" && slices.size() == 1) {
    if (int rc = prepare_area(slices[0], set)) return rc;
    return request(MD_DB_ATTACH_DEV, slices[0], set);
  }
  if (verb == "take" && !slices.empty()) {
    for (const std::string& slice : slices)
      if (int rc = request(MD_DB_SET_LOCATION, slice, set)) return rc;
    // Reading the set's first replica entry reads the set in.
    mddb_cfg_req c;
    std::memset(&c, 0, sizeof c);
    c.c_mde = mdnullerror;
    c.c_setno = set;
    if (metaioctl(MD_DB_ENDDEV, &c, &c.c_mde, "set") != 0) return fail(mde_sperror(&c.c_mde, "set %lu", setno));
    if (int rc = mddrv::set_taken(set, true)) return fail(std::string("owner: ") + std::strerror(rc));
    std::printf("%s\n", (c.c_flags & MDDB_STAT_STALE) != 0 ? "stale" : "current");
    return 0;
  }
  return fail(usage);
}
