// Replicas of the state database: the split form of device paths, the
// replica location file that tells the driver at start-up where the local
// set's replicas are, and listing, adding and removing replicas.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <disk_services.h>

#include "location_lines.h"
#include "meta_base.h"
#include "meta_replicas.h"
#include "meta_sets.h"
#include "meta_units.h"
#include "replica_files.h"

extern "C" int splitname(const char* path, md_splitname* split) {
  std::memset(split, 0, sizeof *split);
  const char* slash = std::strrchr(path, '/');
  const char* suffix = slash != nullptr ? slash + 1 : path;
  size_t prefixlen = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
  size_t suffixlen = std::strlen(suffix);
  if (prefixlen > MD_PREFIXLEN || suffixlen > MD_SUFFIXLEN) return 1;
  split->sn_prefixlen = static_cast<uint8_t>(prefixlen);
  std::memcpy(split->sn_prefix, path, prefixlen);
  split->sn_suffixlen = static_cast<uint8_t>(suffixlen);
  std::memcpy(split->sn_suffix, suffix, suffixlen);
  return 0;
}

extern "C" char* splicename(const md_splitname* split) {
  // Lengths from the driver are bounded by their fields.
  size_t plen = split->sn_prefixlen < MD_PREFIXLEN ? split->sn_prefixlen : MD_PREFIXLEN;
  size_t slen = split->sn_suffixlen < MD_SUFFIXLEN ? split->sn_suffixlen : MD_SUFFIXLEN;
  std::string s(split->sn_prefix, plen);
  s += '/';
  s.append(split->sn_suffix, slen);
  return Strdup(s.c_str());
}

extern "C" int meta_db_loc_cksum(const char* drvnm, unsigned long mnum, long blkno) {
  uint32_t sum = MDDB_LOC_CKSUM_BASE;
  for (size_t i = 0; i < MD_DRIVERNAMELEN && drvnm[i] != '\0'; ++i)
    sum -= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(drvnm[i])));
  sum -= static_cast<uint32_t>(mnum);
  sum -= static_cast<uint32_t>(blkno);
  return static_cast<int>(static_cast<int32_t>(sum));
}

namespace {

// Minor numbers of the disk slices this node has: the block special files
// of its disk directories.
std::set<minor_t> slice_minors() {
  std::set<minor_t> found;
  for (const char* dir : {"/dev/dsk", "/dev/ap/dsk", "/dev/did/dsk"}) {
    DIR* d = opendir(dir);
    if (d == nullptr) continue;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      std::string path = std::string(dir) + "/" + e->d_name;
      if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) found.insert(static_cast<minor_t>(minor(st.st_rdev)));
    }
    closedir(d);
  }
  return found;
}

// The local set's replica locations the driver has already (from the boot),
// as minor number and first block; empty when it has none.
std::set<std::pair<minor_t, int32_t>> driver_locations() {
  std::set<std::pair<minor_t, int32_t>> known;
  for (int32_t i = 0;; ++i) {
    mddb_cfg_req c;
    std::memset(&c, 0, sizeof c);
    c.c_mde = mdnullerror;
    c.c_id = i;
    c.c_setno = 0;
    if (metaioctl(MD_DB_GET_DEV, &c, &c.c_mde, nullptr) != 0) {
      mdclrerror(&c.c_mde);
      break;
    }
    if (c.c_dbcnt > 0) known.emplace(c.c_mnum, c.c_blk);
    if (i + 1 >= c.c_dbcnt) break;
  }
  return known;
}

// Hands one location of the local set to the driver.
int set_location(const mddb_locline_t& l, md_error_t* ep) {
  mddb_cfg_req c;
  std::memset(&c, 0, sizeof c);
  c.c_mde = mdnullerror;
  std::memcpy(c.c_drvnm, l.drvnm, MD_DRIVERNAMELEN);
  c.c_devt = MD_MAKEDEV(0, l.mnum);
  c.c_mnum = l.mnum;
  c.c_blk = l.blkno;
  c.c_setno = 0;
  if (metaioctl(MD_DB_SET_LOCATION, &c, &c.c_mde, nullptr) != 0) return mdstealerror(ep, &c.c_mde);
  return 0;
}

}  // namespace

extern "C" int meta_setup_db_locations(md_error_t* ep) {
  md_error_t line_error = mdnullerror;
  auto note = [&](md_void_errno_t code) {
    if (mdisok(&line_error)) mderror(&line_error, code, META_DBCONF);
  };
  FILE* fp = fopen(META_DBCONF, "r");
  if (fp == nullptr && errno != ENOENT) return mdsyserror(ep, errno, META_DBCONF);
  if (fp != nullptr) {
    std::string line;
    std::set<minor_t> minors = slice_minors();
    std::set<std::pair<minor_t, int32_t>> known = driver_locations();
    // A damaged line is reported, and the others still handed over.
    while (mdreplicas::read_loc_line(fp, line)) {
      mddb_locline_t l;
      switch (meta_db_parse_locline(line.data(), line.size(), &l)) {
        case MDDB_LOCLINE_SKIP: continue;
        case MDDB_LOCLINE_MALFORMED: note(MDE_LOC_FILE); continue;
        case MDDB_LOCLINE_BADSUM: note(MDE_LOC_FILE_CKSUM); continue;
        case MDDB_LOCLINE_VALID: break;
      }
      // A location on no slice of this node has no device path; the driver
      // can list it only if it had it already, a replica whose disk has gone
      // since the boot. Any other would leave it a replica it cannot name.
      if (!minors.count(l.mnum) && !known.count({l.mnum, l.blkno})) {
        note(MDE_LOC_FILE);
        continue;
      }
      if (set_location(l, ep) != 0) {
        fclose(fp);
        mdclrerror(&line_error);
        return -1;
      }
    }
    bool read_failed = ferror(fp) != 0;
    int err = errno;
    if (fclose(fp) != 0 || read_failed) {
      mdclrerror(&line_error);
      return mdsyserror(ep, read_failed ? (err != 0 ? err : EIO) : errno, META_DBCONF);
    }
  }

  mddb_cfg_req c;
  std::memset(&c, 0, sizeof c);
  c.c_mde = mdnullerror;
  c.c_id = 0;
  c.c_setno = 0;
  if (metaioctl(MD_DB_GET_DEV, &c, &c.c_mde, nullptr) != 0) {
    if (!mdiserror(&c.c_mde, MDEC_MDDB, MDE_DB_BAD_ARG)) {
      mdclrerror(&line_error);
      return mdstealerror(ep, &c.c_mde);
    }
    mdclrerror(&c.c_mde);
  }
  if (c.c_flags & MDDB_STAT_STALE) {
    mdclrerror(&line_error);
    return mdmddberror(ep, MDE_DB_STALE, static_cast<minor_t>(-1), 0, 0, nullptr);
  }
  if (!mdisok(&line_error)) return mdstealerror(ep, &line_error);
  return 0;
}

// ---- Listing, adding and removing replicas ----

namespace {

// A replica request for the set, cleared.
mddb_cfg_req new_request(mdsetname_t* sp) {
  mddb_cfg_req c;
  std::memset(&c, 0, sizeof c);
  c.c_mde = mdnullerror;
  c.c_setno = sp->setno;
  std::snprintf(c.c_setname, sizeof c.c_setname, "%s", sp->setname != nullptr ? sp->setname : "");
  return c;
}

int db_ioctl(int cmd, mddb_cfg_req& c, md_error_t* ep) {
  if (metaioctl(cmd, &c, &c.c_mde, nullptr) != 0) return mdstealerror(ep, &c.c_mde);
  return 0;
}

void append_replica(md_replicalist_t**& tail, md_replica_t* rp) {
  auto* rl = static_cast<md_replicalist_t*>(Zalloc(sizeof(md_replicalist_t)));
  rl->rl_repp = rp;
  *tail = rl;
  tail = &rl->rl_next;
}

// A slice named twice: MDE_DUP_DRIVE with its name.
int check_namelist(mdnamelist_t* nlp, md_error_t* ep) {
  if (nlp == nullptr) return mdsyserror(ep, EINVAL, nullptr);
  for (mdnamelist_t* a = nlp; a != nullptr; a = a->next)
    for (mdnamelist_t* b = a->next; b != nullptr; b = b->next)
      if (std::strcmp(a->namep->cname, b->namep->cname) == 0) return mderror(ep, MDE_DUP_DRIVE, a->namep->cname);
  return 0;
}

// Forgets what the name records cached about the replicas on their slices.
void forget_replica_blocks(mdnamelist_t* nlp) {
  for (mdnamelist_t* p = nlp; p != nullptr; p = p->next) {
    p->namep->end_blk = -1;
    p->namep->start_blk = -1;
  }
}

// Fills the split path of a request; the device-class error names a path
// the driver's fields cannot hold.
int split_into(const char* path, md_splitname* split, md_error_t* ep) {
  if (splitname(path, split) != 0) return mdsyserror(ep, ENAMETOOLONG, path);
  return 0;
}

// The driver name field need not be terminated.
void copy_drvnm(char (&field)[MD_DRIVERNAMELEN], const char* drvnm) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, drvnm, strnlen(drvnm, sizeof field));
}

// ---- Preparing a replica area ----

constexpr int kZeroRun = 100;  // blocks zeroed per write

bool write_at(int fd, const void* buf, size_t n, md_daddr_t blk) {
  return dsk_pwrite(fd, buf, n, static_cast<off_t>(blk) * DEV_BSIZE) == static_cast<ssize_t>(n);
}
bool read_at(int fd, void* buf, size_t n, md_daddr_t blk) {
  return dsk_pread(fd, buf, n, static_cast<off_t>(blk) * DEV_BSIZE) == static_cast<ssize_t>(n);
}
int io_error(md_error_t* ep, const char* rname) { return mdsyserror(ep, errno != 0 ? errno : EIO, rname); }

// Zeroes the blocks of the list run by run, each run read back.
int zero_blocks(int fd, const std::vector<md_daddr_t>& blocks, mdname_t* np, set_t setno, md_error_t* ep) {
  std::vector<unsigned char> zero(kZeroRun * DEV_BSIZE, 0), back(kZeroRun * DEV_BSIZE);
  for (size_t i = 0; i < blocks.size();) {
    size_t run = 1;
    while (i + run < blocks.size() && run < kZeroRun && blocks[i + run] == blocks[i] + static_cast<md_daddr_t>(run))
      ++run;
    size_t n = run * DEV_BSIZE;
    errno = 0;
    if (!write_at(fd, zero.data(), n, blocks[i])) return io_error(ep, np->rname);
    if (!read_at(fd, back.data(), n, blocks[i])) return io_error(ep, np->rname);
    if (std::memcmp(zero.data(), back.data(), n) != 0)
      return mdmddberror(ep, MDE_DB_BAD_DATA, MD_DEV_MINOR(np->dev), setno, 0, np->rname);
    i += run;
  }
  return 0;
}

// Writes the header blocks over the list: each header lists the following
// blocks as up to 54 extents of consecutive numbers and points at the next
// header. Every header is read back and its checksum verified.
int write_headers(int fd, const std::vector<md_daddr_t>& blocks, mdname_t* np, set_t setno, md_error_t* ep) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return mdsyserror(ep, errno, np->rname);
  size_t i = 0;
  while (i < blocks.size()) {
    mddb_mb_t mb;
    std::memset(&mb, 0, sizeof mb);
    mb.mb_magic = MDDB_MAGIC_MB;
    mb.mb_revision = MDDB_REV_MB;
    mb.mb_blkno = blocks[i];
    mb.mb_setno = setno;
    mb.mb_timestamp[0] = static_cast<int32_t>(tv.tv_sec);
    mb.mb_timestamp[1] = static_cast<int32_t>(tv.tv_usec);
    size_t j = i + 1;
    int next = 0;
    for (int x = 0; x < MDDB_MAX_EXTENTS && j < blocks.size(); ++x) {
      mb.mb_ext[x].first = blocks[j];
      int32_t count = 0;
      while (j < blocks.size() && blocks[j] == mb.mb_ext[x].first + count) {
        ++count;
        ++j;
      }
      mb.mb_ext[x].count = count;
      mb.mb_blkcnt += count;
    }
    if (j < blocks.size()) next = blocks[j];
    mb.mb_next = next;
    crcfunc(0, &mb, &mb.mb_checksum, sizeof mb, nullptr, 0);
    mddb_mb_t back;
    errno = 0;
    if (!write_at(fd, &mb, sizeof mb, blocks[i])) return io_error(ep, np->rname);
    if (!read_at(fd, &back, sizeof back, blocks[i])) return io_error(ep, np->rname);
    if (crcfunc(1, &back, &back.mb_checksum, sizeof back, nullptr, 0) != 0)
      return mdmddberror(ep, MDE_DB_BAD_DATA, MD_DEV_MINOR(np->dev), setno, 0, np->rname);
    i = j;
  }
  return 0;
}

int prepare_area(int fd, mdname_t* np, set_t setno, md_daddr_t first, int dbsize, md_error_t* ep) {
  std::vector<md_daddr_t> blocks;
  for (int b = 0; b < dbsize; ++b) blocks.push_back(first + b);
  if (zero_blocks(fd, blocks, np, setno, ep) != 0) return -1;
  return write_headers(fd, blocks, np, setno, ep);
}

// ---- Keeping the location file and the drive records in step ----

// Rewrites the location file from the driver's list of the local set's
// replicas. The new file lands by rename, so the old one stays in place
// until the new one is complete on disk.
int write_location_file(md_error_t* ep) {
  mdsetname_t* lsp = metasetname("", ep);
  if (lsp == nullptr) return -1;
  // Listed under the lock: the writer that renames last saw the driver last.
  mdreplicas::ChangeLock lock(ep);
  if (lock.failed()) return -1;
  md_replicalist_t* rl = nullptr;
  if (metareplicalist(lsp, MDDB_LIST_NOCHK, &rl, ep) < 0) return -1;
  char* tmpname = nullptr;
  FILE* fp = mdreplicas::create_temp_beside(META_DBCONF, ".new.", &tmpname, ep);
  auto fail = [&](int err) {
    if (fp != nullptr) fclose(fp);
    if (tmpname != nullptr) {
      unlink(tmpname);
      if (err != 0) mdsyserror(ep, err, tmpname);
      Free(tmpname);
    }
    metafreereplicalist(rl);
    return -1;
  };
  if (fp == nullptr) return fail(0);
  struct stat st;
  if (stat(META_DBCONF, &st) == 0) {
    if (fchmod(fileno(fp), st.st_mode & 0666) != 0) return fail(errno);
    if (fchown(fileno(fp), st.st_uid, st.st_gid) != 0) return fail(errno);
  }
  if (std::fprintf(fp, "#metadevice database location file do not hand edit\n") < 0 ||
      std::fprintf(fp, "#driver\tminor_t\tdaddr_t\tchecksum\n") < 0)
    return fail(errno);
  for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next) {
    md_replica_t* r = p->rl_repp;
    mdcinfo_t* cinfo = metagetcinfo(r->namep, ep);
    if (cinfo == nullptr) return fail(0);
    unsigned long mnum = MD_DEV_MINOR(r->namep->dev);
    long blk = r->blkno;
    if (std::fprintf(fp, "%s\t%lu\t%ld\t%d\n", cinfo->dname, mnum, blk, meta_db_loc_cksum(cinfo->dname, mnum, blk)) <
        0)
      return fail(errno);
  }
  if (fflush(fp) != 0 || fsync(fileno(fp)) != 0) return fail(errno);
  FILE* done = fp;
  fp = nullptr;
  if (fclose(done) != 0) return fail(errno);
  if (rename(tmpname, META_DBCONF) != 0) return fail(errno);
  mdreplicas::sync_parent_dir(META_DBCONF);
  Free(tmpname);
  metafreereplicalist(rl);
  return 0;
}

// Sends the drive descriptors with their replica counts and sizes to the
// set's hosts (or only to this one), under the set lock unless the caller
// holds it.
int update_drive_records(mdsetname_t* sp, md_set_desc* sd, md_drive_desc* dd, bool locked, bool this_host_only,
                         md_error_t* ep) {
  std::vector<std::string> hosts;
  if (this_host_only) {
    hosts.push_back(mynode());
  } else {
    for (int i = 0; i < MD_MAX_SIDES; ++i)
      if (sd->sd_nodes[i][0] != '\0') hosts.push_back(std::string(sd->sd_nodes[i], strnlen(sd->sd_nodes[i], MD_MAX_NODENAME)));
  }
  size_t nlocked = 0;
  auto unlock_all = [&](size_t count, md_error_t* uep) {
    int rc = 0;
    md_setkey_t* key = cl_get_setkey(sp->setno, sp->setname);
    for (size_t i = 0; i < count; ++i) {
      if (clnt_unlock_set(hosts[i].c_str(), key, uep) != 0) {
        rc = -1;
        break;
      }
    }
    cl_set_setkey(nullptr);
    return rc;
  };
  if (!locked) {
    for (; nlocked < hosts.size(); ++nlocked) {
      if (clnt_lock_set(hosts[nlocked].c_str(), sp, ep) != 0) {
        // Hosts locked so far are not left locked.
        md_error_t scratch = mdnullerror;
        unlock_all(nlocked, &scratch);
        mdclrerror(&scratch);
        return -1;
      }
    }
  }
  int rc = 0;
  for (const std::string& h : hosts) {
    if (clnt_upd_dr_dbinfo(h.c_str(), sp, dd, ep) != 0) {
      rc = -1;
      break;
    }
  }
  if (!locked) {
    md_error_t uerr = mdnullerror;
    if (unlock_all(hosts.size(), &uerr) != 0) {
      if (rc == 0) mdstealerror(ep, &uerr);
      rc = -1;
    }
    mdclrerror(&uerr);
  }
  return rc;
}

md_drive_desc* drive_desc_of(md_drive_desc* dd, mdname_t* np) {
  for (; dd != nullptr; dd = dd->dd_next)
    if (dd->dd_drive == np->drivenamep) return dd;
  return nullptr;
}

// Brings the location file and system file (local set) or the drive
// records (shared set) in line with the driver, after a change that may
// have stopped half-way.
int finish_change(mdsetname_t* sp, md_set_desc* sd, md_drive_desc* dd, bool locked, bool this_host_only,
                  const char* sysfile, md_error_t* ep) {
  if (metaislocalset(sp)) {
    if (write_location_file(ep) != 0) return -1;
    return meta_db_patch(sysfile, nullptr, 0, ep);
  }
  if (sd == nullptr && (sd = metaget_setdesc(sp, ep)) == nullptr) return -1;
  return update_drive_records(sp, sd, dd, locked, this_host_only, ep);
}

}  // namespace

extern "C" int metareplicalist(mdsetname_t* sp, int flags, md_replicalist_t** rlpp, md_error_t* ep) {
  *rlpp = nullptr;
  md_replicalist_t** tail = rlpp;
  int count = 0;
  for (int i = 0;; ++i) {
    mddb_cfg_req c = new_request(sp);
    c.c_id = i;
    if (metaioctl(MD_DB_ENDDEV, &c, &c.c_mde, nullptr) != 0) {
      if (mdiserror(&c.c_mde, MDEC_MDDB, MDE_DB_BAD_ARG)) {
        mdclrerror(&c.c_mde);
        break;
      }
      mdstealerror(ep, &c.c_mde);
      metafreereplicalist(*rlpp);
      *rlpp = nullptr;
      return -1;
    }
    if (c.c_dbcnt == 0) break;
    char* path = splicename(&c.c_devname);
    mdsetname_t* tsp = sp;
    mdname_t* np = (flags & MDDB_LIST_FAST) ? metaname_fast(&tsp, path, ep) : metaname(&tsp, path, ep);
    Free(path);
    if (np == nullptr || (!(flags & MDDB_LIST_NOCHK) && metachkcomp(np, ep) != 0)) {
      metafreereplicalist(*rlpp);
      *rlpp = nullptr;
      return -1;
    }
    auto* rp = static_cast<md_replica_t*>(Zalloc(sizeof(md_replica_t)));
    rp->namep = np;
    rp->flags = c.c_locflags;
    rp->blkno = -1;
    rp->nblks = -1;
    if (!(c.c_locflags & MDDB_F_NOLOC)) {
      rp->blkno = c.c_blk;
      if (c.c_dbend != 0) rp->nblks = c.c_dbend - c.c_blk + 1;
    }
    append_replica(tail, rp);
    ++count;
    if (i + 1 >= c.c_dbcnt) break;
  }
  return count;
}

extern "C" void metafreereplicalist(md_replicalist_t* rlp) {
  while (rlp != nullptr) {
    md_replicalist_t* next = rlp->rl_next;
    Free(rlp->rl_repp);
    Free(rlp);
    rlp = next;
  }
}

extern "C" md_daddr_t meta_db_minreplica(mdsetname_t* sp, md_error_t* ep) {
  md_replicalist_t* rl = nullptr;
  if (metareplicalist(sp, MDDB_LIST_NOCHK | MDDB_LIST_FAST, &rl, ep) <= 0) return -1;
  md_daddr_t smallest = -1;
  for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next) {
    md_daddr_t n = p->rl_repp->nblks;
    if (n >= 0 && (smallest < 0 || n < smallest)) smallest = n;
  }
  metafreereplicalist(rl);
  return smallest;
}

extern "C" int meta_get_replica_names(mdsetname_t* sp, mdnamelist_t** nlpp, int /*options*/, md_error_t* ep) {
  if (!metaislocalset(sp)) return 0;
  md_replicalist_t* rl = nullptr;
  if (metareplicalist(sp, MDDB_LIST_NOCHK, &rl, ep) < 0) return -1;
  int count = 0;
  for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next, ++count) metanamelist_append(nlpp, p->rl_repp->namep);
  metafreereplicalist(rl);
  return count;
}

extern "C" int meta_check_replica(mdsetname_t* sp, mdname_t* np, int options, md_daddr_t slblk, md_daddr_t nblks,
                                  md_error_t* ep) {
  // A replica goes on a disk slice, never on a metadevice, and on one that
  // nothing else uses: preparing its area overwrites the blocks.
  if (metachkcomp(np, ep) != 0 || meta_check_mounted(sp, np, ep) != 0 || meta_check_swapped(sp, np, ep) != 0)
    return -1;
  if ((options & (MDDB_ATT_ALLOW_NODBS | MDDB_ATT_NOINUSE)) != 0) return 0;
  if (meta_check_inset(sp, np, ep) != 0) return -1;
  // Replicas on the slice are the attach's own concern (it tells them from
  // overlaps), and a shared set's replicas are on slice 7 by rule.
  if (meta_check_inmeta(sp, np, 0x1 | 0x8, slblk, nblks, ep) == 0) return 0;
  // A shared set that has no database here yet, as before its first
  // replicas, has no metadevice that could use the slice.
  if (!metaislocalset(sp) && (mdiserror(ep, MDEC_MDDB, MDE_DB_NOT_OWNER) || mdiserror(ep, MDEC_MDDB, MDE_DB_NONE))) {
    mdclrerror(ep);
    return 0;
  }
  return -1;
}

extern "C" int meta_db_addsidenms(mdsetname_t* sp, mdname_t* np, md_daddr_t blkno, md_error_t* ep) {
  side_t side = MD_ANY_SIDE;
  for (;;) {
    char* devname = nullptr;
    char* drvnm = nullptr;
    minor_t mnum = 0;
    int more = meta_getnextside_devinfo(sp, np->bname, &side, &devname, &drvnm, &mnum, ep);
    if (more <= 0) return more;
    mddb_cfg_req c = new_request(sp);
    c.c_devt = np->dev;
    c.c_blk = blkno;
    copy_drvnm(c.c_drvnm, drvnm != nullptr ? drvnm : "");
    c.c_mnum = mnum;
    c.c_sideno = side;
    int rc = split_into(devname != nullptr ? devname : "", &c.c_devname, ep);
    Free(devname);
    Free(drvnm);
    if (rc != 0 || db_ioctl(MD_DB_ADD_SIDENAME, c, ep) != 0) return -1;
  }
}

extern "C" int meta_db_delsidenm(mdsetname_t* sp, side_t sideno, mdname_t* np, md_daddr_t blkno, md_error_t* ep) {
  mddb_cfg_req c = new_request(sp);
  c.c_devt = np->dev;
  c.c_blk = blkno;
  c.c_sideno = sideno;
  return db_ioctl(MD_DB_DEL_SIDENAME, c, ep);
}

namespace {

// Absolute first block and length of a range on np's slice; a length of -1
// runs to the end of the slice. False when the label cannot be read.
bool absolute_range(mdname_t* np, md_daddr_t slblk, md_daddr_t nblks, int64_t& start, int64_t& count,
                    md_error_t* ep) {
  uint32_t partno = 0;
  mdvtoc_t* vt = metagetvtoc(np, 0, &partno, ep);
  if (vt == nullptr) return false;
  if (partno >= MD_MAX_PARTS) {
    mdsyserror(ep, EINVAL, np->cname);
    return false;
  }
  const mdpart_t& part = vt->parts[partno];
  start = static_cast<int64_t>(part.start) + slblk;
  count = nblks < 0 ? static_cast<int64_t>(part.size) - slblk : nblks;
  return true;
}

// The device identity of np's disk; empty when the disk does not tell.
std::string disk_identity(mdname_t* np) {
  int fd = dsk_open(np->rname, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return {};
  dsk_devid id{};
  bool ok = dsk_ioctl(fd, DSK_IOC_DEVID, &id) == 0;
  dsk_close(fd);
  return ok ? std::string(id.id, strnlen(id.id, sizeof id.id)) : std::string();
}

// Two slices lie on one disk when they are named on one drive, or when
// their disks have one identity (a disk under its ctd and its did name).
bool same_disk(mdname_t* a, mdname_t* b) {
  if (a->drivenamep == b->drivenamep) return true;
  std::string ia = disk_identity(a);
  return !ia.empty() && ia == disk_identity(b);
}

bool ranges_meet(int64_t s1, int64_t c1, int64_t s2, int64_t c2) {
  return (s1 >= s2 && s1 < s2 + c2) || (s2 >= s1 && s2 < s1 + c1);
}

// What attaching needs of one slice, found out before anything is written.
struct AttachSlice {
  mdname_t* np;
  std::string drvnm;
  md_splitname split;
  int64_t area_start;  // absolute block of the first replica area
  std::vector<bool> in_place;  // per area: a live replica of the set is already there
};

// The replicas already on the set may not share a block with the new areas:
// preparing an area zeroes it, and the driver's refusal would come too late.
int check_existing_replicas(mdsetname_t* sp, mdname_t* np, md_daddr_t need, md_error_t* ep) {
  if (meta_check_inreplica(sp, np, MDDB_START_BLK, need, ep) == 0) return 0;
  if (mdiserror(ep, MDEC_USE, MDE_USE_REPEATED)) {
    // On the slice itself: the driver's words for it.
    mdclrerror(ep);
    return mdmddberror(ep, MDE_DB_EXISTS, static_cast<minor_t>(-1), sp->setno, 0, np->cname);
  }
  return -1;
}

// Without the in-use checks: a new area that is exactly a live replica of
// the set under another name of its disk (a ctd and a did name reach the
// same blocks) is that replica, taken as it is; preparing it would zero a
// copy of the database. Any other overlap is still refused.
int find_replicas_in_place(mdsetname_t* sp, AttachSlice& a, int dbcnt, int dbsize, md_error_t* ep) {
  md_replicalist_t* rl = nullptr;
  if (metareplicalist(sp, MDDB_LIST_NOCHK, &rl, ep) < 0) return -1;
  int rc = 0;
  for (md_replicalist_t* p = rl; p != nullptr && rc == 0; p = p->rl_next) {
    md_replica_t* r = p->rl_repp;
    if (!same_disk(r->namep, a.np)) continue;
    md_daddr_t rblk = r->blkno < 0 ? 0 : r->blkno;
    md_daddr_t rcnt = r->blkno < 0 || r->nblks < 0 ? -1 : r->nblks;
    int64_t rs = 0, rlen = 0;
    if (!absolute_range(r->namep, rblk, rcnt, rs, rlen, ep)) {
      rc = -1;
      break;
    }
    for (int i = 0; i < dbcnt && rc == 0; ++i) {
      int64_t s = a.area_start + static_cast<int64_t>(i) * dbsize;
      if (!ranges_meet(s, dbsize, rs, rlen)) continue;
      if (r->namep->dev == a.np->dev) {
        rc = mdmddberror(ep, MDE_DB_EXISTS, static_cast<minor_t>(-1), sp->setno, 0, a.np->cname);
      } else if (s == rs && rcnt == dbsize && (r->flags & MDDB_F_ACTIVE)) {
        a.in_place[static_cast<size_t>(i)] = true;
      } else {
        rc = mduseerror(ep, MDE_USE_OVERLAP, a.np->dev, "metadevice state database", a.np->cname);
      }
    }
  }
  metafreereplicalist(rl);
  return rc;
}

// Every check that can refuse the attach, in the order they are reported;
// fills plan. Nothing is written to any disk.
int plan_attach(mdsetname_t* sp, mdnamelist_t* db_nlp, int options, bool have_replicas, int dbcnt, int dbsize,
                std::vector<AttachSlice>& plan, md_error_t* ep) {
  bool local = metaislocalset(sp) != 0;
  auto need = static_cast<md_daddr_t>(static_cast<long>(dbcnt) * dbsize);
  for (mdnamelist_t* p = db_nlp; p != nullptr; p = p->next) {
    mdname_t* np = p->namep;
    if (!local) {
      uint32_t partno = 0;
      if (metagetvtoc(np, 0, &partno, ep) == nullptr) return -1;
      if (partno != 7) return mddeverror(ep, MDE_DEV_SLICE7_ONLY, np->dev, np->cname);
    }
    if (meta_check_replica(sp, np, options, 0, need, ep) != 0) return -1;
    md_daddr_t size = metagetsize(np, ep);
    if (size < 0) return -1;
    if (static_cast<long>(size) < static_cast<long>(need) + MDDB_START_BLK)
      return mdmddberror(ep, MDE_DB_TOO_SMALL, MD_DEV_MINOR(np->dev), sp->setno, static_cast<uint32_t>(size), np->cname);
    bool noinuse = (options & MDDB_ATT_NOINUSE) != 0;
    if (have_replicas && !noinuse && check_existing_replicas(sp, np, need, ep) != 0) return -1;

    AttachSlice a{np, {}, {}, 0, std::vector<bool>(static_cast<size_t>(dbcnt), false)};
    int64_t count = 0;
    if (!absolute_range(np, MDDB_START_BLK, need, a.area_start, count, ep)) return -1;
    if (have_replicas && noinuse && find_replicas_in_place(sp, a, dbcnt, dbsize, ep) != 0) return -1;
    for (const AttachSlice& o : plan)
      if (ranges_meet(a.area_start, need, o.area_start, need) && same_disk(o.np, np))
        return mduseerror(ep, MDE_USE_OVERLAP, np->dev, "metadevice state database", np->cname);
    mdcinfo_t* cinfo = metagetcinfo(np, ep);
    if (cinfo == nullptr) return -1;
    a.drvnm = cinfo->dname;
    if (split_into(np->bname, &a.split, ep) != 0) return -1;
    plan.push_back(a);
  }
  return 0;
}

// A count or size the replica area cannot have.
int check_area_shape(int dbcnt, int dbsize, md_error_t* ep) {
  if (dbcnt <= 0) return mdsyserror(ep, EINVAL, ("replica count " + std::to_string(dbcnt)).c_str());
  if (dbsize <= 0) return mdsyserror(ep, EINVAL, ("replica size " + std::to_string(dbsize)).c_str());
  // Block numbers are 32-bit: the last area must end below 2^31.
  if (static_cast<long>(dbcnt) * dbsize > INT32_MAX - MDDB_START_BLK)
    return mdsyserror(ep, EFBIG, ("replica count " + std::to_string(dbcnt) + " of " + std::to_string(dbsize) +
                                  " blocks").c_str());
  return 0;
}

// The replica positions of the set on np's disk, whatever name reaches
// them (a ctd and a did name reach the same blocks): what the drive record
// must count, since a take hands over that many positions on the drive.
// other is a drive name of a replica not on np's slice, size the replicas'
// length. -1 when the replicas cannot be listed.
int replica_positions_on_disk(mdsetname_t* sp, mdname_t* np, mddrivename_t*& other, int& size, md_error_t* ep) {
  md_replicalist_t* rl = nullptr;
  other = nullptr;
  size = 0;
  if (metareplicalist(sp, MDDB_LIST_NOCHK, &rl, ep) < 0) {
    // A set whose last replica went has none anywhere.
    if (!mdiserror(ep, MDEC_MDDB, MDE_DB_NOT_OWNER) && !mdiserror(ep, MDEC_MDDB, MDE_DB_NONE)) return -1;
    mdclrerror(ep);
    return 0;
  }
  std::set<int64_t> starts;
  for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next) {
    md_replica_t* r = p->rl_repp;
    if (r->blkno < 0 || !same_disk(r->namep, np)) continue;
    int64_t start = 0, count = 0;
    md_error_t scratch = mdnullerror;
    if (!absolute_range(r->namep, r->blkno, r->nblks, start, count, &scratch)) {
      mdclrerror(&scratch);
      continue;
    }
    starts.insert(start);
    if (size == 0 && r->nblks > 0) size = static_cast<int>(r->nblks);
    if (other == nullptr && r->namep->dev != np->dev) other = r->namep->drivenamep;
  }
  metafreereplicalist(rl);
  return static_cast<int>(starts.size());
}

void drop_drive_desc(md_drive_desc** ddpp, md_drive_desc* gone) {
  for (; *ddpp != nullptr; ddpp = &(*ddpp)->dd_next) {
    if (*ddpp != gone) continue;
    *ddpp = gone->dd_next;
    Free(gone);
    return;
  }
}

}  // namespace

extern "C" int meta_db_attach(mdsetname_t* sp, mdnamelist_t* db_nlp, int options, md_set_desc* sd, int dbcnt,
                              int dbsize, const char* sysfile, md_error_t* ep) {
  if (check_namelist(db_nlp, ep) != 0) return -1;
  if (check_area_shape(dbcnt, dbsize, ep) != 0) return -1;
  bool local = metaislocalset(sp) != 0;
  // Held from the checks to the rewritten files: another attach on this
  // host could otherwise prepare an area over the replica this one adds.
  // Shared sets have the set lock of their hosts for that.
  std::optional<mdreplicas::ChangeLock> lock;
  if (local && lock.emplace(ep).failed()) return -1;
  if (local && mdreplicas::check_boot_files(sysfile, ep) != 0) return -1;

  mddb_cfg_req c = new_request(sp);
  int existing = 0, max = MDDB_MAX_REPLICAS;
  bool have_replicas = false;
  if (metaioctl(MD_DB_GET_DEV, &c, &c.c_mde, nullptr) != 0) {
    bool tolerated = local ? (mdiserror(&c.c_mde, MDEC_MDDB, MDE_DB_BAD_ARG) ||
                              ((options & MDDB_ATT_ALLOW_NODBS) && mdiserror(&c.c_mde, MDEC_MDDB, MDE_DB_NONE)))
                           : mdiserror(&c.c_mde, MDEC_MDDB, MDE_DB_NOT_OWNER);
    if (!tolerated) return mdstealerror(ep, &c.c_mde);
    mdclrerror(&c.c_mde);
  } else {
    existing = c.c_dbcnt;
    have_replicas = existing > 0;
    if (c.c_dbmax > 0) max = c.c_dbmax;
  }
  long slices = 0;
  for (mdnamelist_t* p = db_nlp; p != nullptr; p = p->next) ++slices;
  long total = existing + static_cast<long>(dbcnt) * slices;
  if (total > max) return mdmddberror(ep, MDE_DB_TOO_MANY, static_cast<minor_t>(-1), sp->setno, static_cast<uint32_t>(total), nullptr);

  std::vector<AttachSlice> plan;
  if (plan_attach(sp, db_nlp, options, have_replicas, dbcnt, dbsize, plan, ep) != 0) return -1;
  auto side = getmyside(sp, ep);
  if (side == static_cast<decltype(side)>(-1)) return -1;
  md_drive_desc* dd = nullptr;
  if (!local && (dd = metaget_drivedesc_fromnamelist(sp, db_nlp, ep)) == nullptr && !mdisok(ep)) return -1;

  // Every check has passed: from here on the disks are written.
  for (const AttachSlice& a : plan) {
    int fd = dsk_open(a.np->rname, O_RDWR);
    int rc = fd < 0 ? mdsyserror(ep, errno, a.np->rname) : 0;
    for (int i = 0; i < dbcnt && rc == 0; ++i)
      if (!a.in_place[static_cast<size_t>(i)])
        rc = prepare_area(fd, a.np, sp->setno, MDDB_START_BLK + i * dbsize, dbsize, ep);
    if (fd >= 0) dsk_close(fd);
    if (rc != 0) {
      if (dd != nullptr) metafreedrivedesc(&dd);
      return -1;
    }
  }

  // The first failure stops adding; what was added is still recorded.
  int rval = 0;
  md_error_t status = mdnullerror;
  for (const AttachSlice& s : plan) {
    if (rval != 0) break;
    mdname_t* np = s.np;
    for (int i = 0; i < dbcnt && rval == 0; ++i) {
      mddb_cfg_req a = new_request(sp);
      a.c_devt = np->dev;
      a.c_blk = MDDB_START_BLK + i * dbsize;
      copy_drvnm(a.c_drvnm, s.drvnm.c_str());
      a.c_mnum = MD_DEV_MINOR(np->dev);
      a.c_devname = s.split;
      a.c_sideno = static_cast<side_t>(side);
      if (sd != nullptr) {
        a.c_timestamp[0] = sd->sd_ctime.tv_sec;
        a.c_timestamp[1] = sd->sd_ctime.tv_usec;
      }
      // What the driver says of the new replica is said of its slice.
      if (setup_med_cfg(sp, &a, (options & MDDB_ATT_THISHOST) != 0, &status) != 0) {
        rval = -1;
      } else if (metaioctl(MD_DB_ATTACH_DEV, &a, &a.c_mde, np->cname) != 0) {
        mdstealerror(&status, &a.c_mde);
        rval = -1;
      } else if (meta_db_addsidenms(sp, np, a.c_blk, &status) != 0) {
        rval = -1;
      }
    }
  }
  // The drive records count what the driver has now, also after a failure
  // part-way: a slice not reached may already carry the set's replicas
  // under another name of its disk.
  for (const AttachSlice& s : plan) {
    md_drive_desc* d = drive_desc_of(dd, s.np);
    if (d == nullptr) continue;
    mddrivename_t* other = nullptr;
    int size = 0;
    md_error_t count_error = mdnullerror;
    int have = replica_positions_on_disk(sp, s.np, other, size, &count_error);
    mdclrerror(&count_error);
    if (have < 0) have = rval == 0 ? dbcnt : 0;
    d->dd_dbcnt = have;
    d->dd_dbsize = have > 0 ? dbsize : 0;
  }

  md_error_t finish = mdnullerror;
  int frc = finish_change(sp, sd, dd, (options & MDDB_ATT_LOCKED) != 0, (options & MDDB_ATT_THISHOST) != 0, sysfile,
                          &finish);
  if (dd != nullptr) metafreedrivedesc(&dd);
  forget_replica_blocks(db_nlp);
  if (rval != 0) {
    mdclrerror(&finish);
    return mdstealerror(ep, &status);
  }
  if (frc != 0) return mdstealerror(ep, &finish);
  return 0;
}

extern "C" int meta_db_detach(mdsetname_t* sp, mdnamelist_t* db_nlp, int options, const char* sysfile,
                              md_error_t* ep) {
  if (check_namelist(db_nlp, ep) != 0) return -1;
  bool local = metaislocalset(sp) != 0;
  std::optional<mdreplicas::ChangeLock> lock;
  if (local && lock.emplace(ep).failed()) return -1;
  if (local && mdreplicas::check_boot_files(sysfile, ep) != 0) return -1;

  // Count the replicas on the listed slices.
  mddb_cfg_req c = new_request(sp);
  if (db_ioctl(MD_DB_GET_DEV, c, ep) != 0) return -1;
  int count = c.c_dbcnt;
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    mddb_cfg_req q = new_request(sp);
    q.c_id = i;
    if (db_ioctl(MD_DB_GET_DEV, q, ep) != 0) return -1;
    char* path = splicename(&q.c_devname);
    paths.push_back(path);
    Free(path);
  }
  int removing = 0;
  for (mdnamelist_t* p = db_nlp; p != nullptr; p = p->next) {
    int on_slice = 0;
    for (const auto& path : paths) on_slice += path == p->namep->bname;
    if (on_slice == 0) return mddeverror(ep, MDE_DEV_NO_DB, p->namep->dev, p->namep->cname);
    removing += on_slice;
  }
  if (count - removing <= 0) {
    if (options & MDDB_DET_KEEPONE) return mderror(ep, MDE_TOO_FEW_DBS, sp->setname);
    if (!local && !(options & MDDB_DET_FORCE_DS)) return mderror(ep, MDE_LAST_SET_DB, sp->setname);
  }

  md_drive_desc* dd = nullptr;
  if (!local && (dd = metaget_drivedesc_fromnamelist(sp, db_nlp, ep)) == nullptr && !mdisok(ep)) return -1;

  int rval = 0;
  md_error_t status = mdnullerror;
  for (mdnamelist_t* p = db_nlp; p != nullptr && rval == 0; p = p->next) {
    for (int i = 0; rval == 0;) {
      mddb_cfg_req q = new_request(sp);
      q.c_id = i;
      if (metaioctl(MD_DB_GET_DEV, &q, &q.c_mde, nullptr) != 0) {
        if (mdiserror(&q.c_mde, MDEC_MDDB, MDE_DB_BAD_ARG) || mdiserror(&q.c_mde, MDEC_MDDB, MDE_DB_NONE) ||
            mdiserror(&q.c_mde, MDEC_MDDB, MDE_DB_NOT_OWNER)) {
          mdclrerror(&q.c_mde);
          break;
        }
        mdstealerror(&status, &q.c_mde);
        rval = -1;
        break;
      }
      char* path = splicename(&q.c_devname);
      bool here = std::strcmp(path, p->namep->bname) == 0;
      Free(path);
      if (!here) {
        ++i;
        continue;
      }
      // The driver closes the gap: the same index names the next replica.
      mddb_cfg_req d = new_request(sp);
      d.c_id = i;
      if (db_ioctl(MD_DB_DETACH_DEV, d, &status) != 0) rval = -1;
    }
    if (md_drive_desc* d = drive_desc_of(dd, p->namep)) {
      mddrivename_t* other = nullptr;
      int size = 0;
      md_error_t count_error = mdnullerror;
      int left = replica_positions_on_disk(sp, p->namep, other, size, &count_error);
      if (left < 0) {
        // Not known what the disk still holds: its record stays as it is.
        drop_drive_desc(&dd, d);
        if (rval == 0) mdstealerror(&status, &count_error);
        mdclrerror(&count_error);
        rval = -1;
      } else {
        if (left > 0) d->dd_drive = other;
        d->dd_dbcnt = left;
        d->dd_dbsize = left > 0 ? size : 0;
      }
    }
  }

  md_error_t finish = mdnullerror;
  bool this_host = (options & (MDDB_DET_THISHOST | MDDB_DET_FORCE_DS)) != 0;
  int frc = finish_change(sp, nullptr, dd, (options & MDDB_DET_LOCKED) != 0, this_host, sysfile, &finish);
  if (dd != nullptr) metafreedrivedesc(&dd);
  forget_replica_blocks(db_nlp);
  if (rval != 0) {
    mdclrerror(&finish);
    return mdstealerror(ep, &status);
  }
  if (frc != 0) return mdstealerror(ep, &finish);
  return 0;
}


extern "C" int meta_check_inreplica(mdsetname_t* sp, mdname_t* np, md_daddr_t slblk, md_daddr_t nblks,
                                    md_error_t* ep) {
  if (slblk < 0) return mdsyserror(ep, EINVAL, np->cname);
  md_replicalist_t* rl = nullptr;
  if (metareplicalist(sp, MDDB_LIST_NOCHK, &rl, ep) < 0) return -1;
  int rc = 0;
  for (md_replicalist_t* p = rl; p != nullptr && rc == 0; p = p->rl_next) {
    md_replica_t* r = p->rl_repp;
    if (!same_disk(r->namep, np)) continue;
    // A replica of unknown location counts as the whole slice.
    md_daddr_t rblk = r->blkno < 0 ? 0 : r->blkno;
    md_daddr_t rcnt = r->blkno < 0 ? -1 : r->nblks;
    int64_t s1 = 0, c1 = 0, s2 = 0, c2 = 0;
    if (!absolute_range(np, slblk, nblks, s1, c1, ep) || !absolute_range(r->namep, rblk, rcnt, s2, c2, ep)) {
      rc = -1;
      break;
    }
    if (ranges_meet(s1, c1, s2, c2)) {
      md_use_errno_t code = r->namep->dev == np->dev ? MDE_USE_REPEATED : MDE_USE_OVERLAP;
      rc = mduseerror(ep, code, np->dev, "metadevice state database", np->cname);
    }
  }
  metafreereplicalist(rl);
  return rc;
}
