// In-use and overlap checks a device passes before it becomes a component
// or a hot spare: mounted, swapped on, in another set, or sharing blocks
// with a replica, a unit or a pool of the set; and the two primitives under
// them, one physical drive and overlapping block ranges.
//
// Mirrors, trans devices, RAID devices and soft partitions add their own
// scans to meta_check_inmeta when their modules land; the scans here cover
// every unit this library can build today.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <disk_services.h>

#include "meta_base.h"
#include "meta_sp.h"
#include "meta_replicas.h"
#include "name_syntax.h"
#include "units_internal.h"

namespace {

// A file system type whose special device is no local disk.
bool remote_or_virtual(const char* fstype) {
  static const char* const kSkip[] = {"nfs", "autofs", "proc", "tmpfs", "cachefs", "lofs", "rfs", "fd"};
  for (const char* s : kSkip)
    if (std::strcmp(fstype, s) == 0) return true;
  return false;
}

// Walks the mount table; hit(special) says whether an entry is the device.
// Without a mount table (this platform keeps none for the disk stand-in's
// devices) nothing is mounted.
int scan_mounts(mdsetname_t* sp, md_error_t* ep, bool (*hit)(mdname_t*, const void*), const void* what,
                std::string* mountp) {
  FILE* fp = std::fopen("/etc/mnttab", "r");
  if (fp == nullptr) return errno == ENOENT ? 0 : mdsyserror(ep, errno, "/etc/mnttab");
  char special[1024], mountpt[1024], fstype[64];
  char line[4096];
  int found = 0;
  while (found == 0 && std::fgets(line, sizeof line, fp) != nullptr) {
    if (std::sscanf(line, "%1023s %1023s %63s", special, mountpt, fstype) != 3) continue;
    if (mountpt[0] != '/' || remote_or_virtual(fstype)) continue;
    mdsetname_t* tsp = sp;
    md_error_t e = mdnullerror;
    mdname_t* np = metaname(&tsp, special, &e);
    if (np == nullptr) {
      mdclrerror(&e);
      continue;
    }
    if (hit(np, what)) {
      *mountp = mountpt;
      found = 1;
    }
  }
  std::fclose(fp);
  return found;
}

bool same_dev(mdname_t* np, const void* what) { return np->dev == static_cast<const mdname_t*>(what)->dev; }
bool same_drive(mdname_t* np, const void* what) {
  return std::strcmp(np->drivenamep->cname, static_cast<const mddrivename_t*>(what)->cname) == 0;
}

// Swap areas by path; the same table the system's swap list gives.
int scan_swaps(mdsetname_t* sp, bool (*hit)(mdname_t*, const void*), const void* what) {
  FILE* fp = std::fopen("/proc/swaps", "r");
  if (fp == nullptr) return 0;
  char line[4096], path[1024];
  int found = 0;
  while (found == 0 && std::fgets(line, sizeof line, fp) != nullptr) {
    if (std::sscanf(line, "%1023s", path) != 1 || path[0] != '/') continue;
    mdsetname_t* tsp = sp;
    md_error_t e = mdnullerror;
    mdname_t* np = metaname(&tsp, path, &e);
    if (np == nullptr) {
      mdclrerror(&e);
      continue;
    }
    if (hit(np, what)) found = 1;
  }
  std::fclose(fp);
  return found;
}

std::string devid_of(const char* path, bool* ok) {
  *ok = false;
  int fd = dsk_open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return {};
  dsk_devid id{};
  *ok = dsk_ioctl(fd, DSK_IOC_DEVID, &id) == 0;
  dsk_close(fd);
  return *ok ? std::string(id.id, strnlen(id.id, sizeof id.id)) : std::string();
}


}  // namespace

extern "C" int meta_check_mounted(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  std::string where;
  int found = scan_mounts(sp, ep, same_dev, np, &where);
  if (found < 0) return -1;
  if (found) return mduseerror(ep, MDE_USE_MOUNTED, np->dev, where.c_str(), np->cname);
  return 0;
}

extern "C" int meta_check_drivemounted(mdsetname_t* sp, mddrivename_t* dnp, md_error_t* ep) {
  std::string where;
  int found = scan_mounts(sp, ep, same_drive, dnp, &where);
  if (found < 0) return -1;
  if (found) return mduseerror(ep, MDE_USE_MOUNTED, MD_NODEV, where.c_str(), dnp->cname);
  return 0;
}

extern "C" int meta_check_swapped(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  if (scan_swaps(sp, same_dev, np)) return mddeverror(ep, MDE_DEV_SWAPPED, np->dev, np->cname);
  return 0;
}

extern "C" int meta_check_driveswapped(mdsetname_t* sp, mddrivename_t* dnp, md_error_t* ep) {
  if (scan_swaps(sp, same_drive, dnp)) return mddeverror(ep, MDE_DEV_SWAPPED, MD_NODEV, dnp->cname);
  return 0;
}

extern "C" int meta_check_samedrive(mdname_t* np1, mdname_t* np2, md_error_t* ep) {
  if (np1 == nullptr || np2 == nullptr || np1->bname == nullptr || np2->bname == nullptr || *np1->bname == '\0' ||
      *np2->bname == '\0')
    return 0;
  int fd1 = dsk_open(np1->bname, O_RDONLY | O_NONBLOCK);
  if (fd1 < 0) return 0;
  dsk_close(fd1);
  int fd2 = dsk_open(np2->bname, O_RDONLY | O_NONBLOCK);
  if (fd2 < 0) return 0;
  dsk_close(fd2);
  bool ok1 = false, ok2 = false;
  std::string id1 = devid_of(np1->bname, &ok1);
  std::string id2 = devid_of(np2->bname, &ok2);
  if (ok1 && ok2) return id1 == id2 ? 1 : 0;
  if (std::strcmp(np1->bname, np2->bname) == 0) return 1;
  mdnmtype_t t1 = np1->drivenamep->type, t2 = np2->drivenamep->type;
  mdnames::OldStyle os;
  bool old1 = mdnames::parse_old_style(np1->bname, os), old2 = mdnames::parse_old_style(np2->bname, os);
  if (!old1 && !old2 && (t1 == MDNM_DISK || t1 == MDNM_META) && (t2 == MDNM_DISK || t2 == MDNM_META))
    return np1->drivenamep == np2->drivenamep ? 1 : 0;
  if (MD_DEV_MAJOR(np1->dev) != MD_DEV_MAJOR(np2->dev)) return 0;
  md_error_t e = mdnullerror;
  mdcinfo_t* c1 = metagetcinfo(np1, &e);
  mdcinfo_t* c2 = c1 != nullptr ? metagetcinfo(np2, &e) : nullptr;
  if (c1 != nullptr && c2 != nullptr)
    return std::strncmp(c1->cname, c2->cname, MD_CTLR_NAMELEN) == 0 && c1->cnum == c2->cnum && c1->unit == c2->unit
               ? 1
               : 0;
  if (std::strcmp(np1->drivenamep->cname, np2->drivenamep->cname) == 0 ||
      std::strcmp(np1->drivenamep->rname, np2->drivenamep->rname) == 0)
    return mdstealerror(ep, &e), -1;
  mdclrerror(&e);
  return 0;
}

namespace {

// The absolute first block and block count of a range on np's disk.
int absolute(mdname_t* np, md_daddr_t slblk, md_daddr_t nblks, int64_t* start, int64_t* count, md_error_t* ep) {
  uint32_t partno = 0;
  mdvtoc_t* vt = metagetvtoc(np, 0, &partno, ep);
  if (vt == nullptr) return -1;
  if (partno >= MD_MAX_PARTS) return mdsyserror(ep, EINVAL, np->cname);
  *start = static_cast<int64_t>(vt->parts[partno].start) + slblk;
  *count = nblks == -1 ? static_cast<int64_t>(vt->parts[partno].size) - slblk : nblks;
  return 0;
}

}  // namespace

extern "C" int meta_check_overlap(const char* where, mdname_t* np1, md_daddr_t slblk1, md_daddr_t nblks1,
                                  mdname_t* np2, md_daddr_t slblk2, md_daddr_t nblks2, md_error_t* ep) {
  if (slblk1 < 0) return mdsyserror(ep, EINVAL, np1->cname);
  if (slblk2 < 0) return mdsyserror(ep, EINVAL, np2->cname);
  int same = meta_check_samedrive(np1, np2, ep);
  if (same <= 0) return same;
  int64_t s1 = 0, c1 = 0, s2 = 0, c2 = 0;
  if (absolute(np1, slblk1, nblks1, &s1, &c1, ep) != 0 || absolute(np2, slblk2, nblks2, &s2, &c2, ep) != 0) return -1;
  bool meet = (s1 >= s2 && s1 < s2 + c2) || (s2 >= s1 && s2 < s1 + c1);
  if (!meet) return 0;
  md_use_errno_t code = np1->dev == np2->dev ? MDE_USE_REPEATED : MDE_USE_OVERLAP;
  return mduseerror(ep, code, np1->dev, where, np1->cname);
}

extern "C" int meta_check_inset(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  mdsetname_t* dsp = nullptr;
  if (metaismeta(np)) {
    minor_t mnum = 0;
    if (mdunits::unit_number(np, &mnum, ep) != 0) return -1;
    dsp = metasetnosetname(MD_MIN2SET(mnum), ep);
    if (dsp == nullptr) return -1;
  } else {
    md_error_t e = mdnullerror;
    dsp = metagetset(np, metaislocalset(sp), &e);
    // Without replicas a device is in no set: it is taken for the set asked
    // about when that is the local set.
    if (dsp == nullptr && metaislocalset(sp) && mdiserror(&e, MDEC_MDDB, MDE_DB_NONE)) {
      mdclrerror(&e);
      dsp = sp;
    }
    if (dsp == nullptr) return mdstealerror(ep, &e), -1;
  }
  if (metaissameset(sp, dsp)) return 0;
  return mddeverror(ep, metaislocalset(sp) ? MDE_DEV_IN_SHARED_SET : MDE_DEV_NOT_IN_SET, np->dev, np->cname);
}

extern "C" int meta_check_inmeta(mdsetname_t* sp, mdname_t* np, mdcmdopts_t flags, md_daddr_t slblk,
                                 md_daddr_t nblks, md_error_t* ep) {
  if ((flags & 0x8) == 0 && !metaislocalset(sp) && !metaismeta(np)) {
    int partno = metagetpartno(np, ep);
    if (partno < 0) return -1;
    if (partno == 7) return mddeverror(ep, MDE_DEV_SLICE7_COMP, np->dev, np->cname);
  }
  if (!metaismeta(np) && meta_check_inreplica(sp, np, slblk, nblks, ep) != 0) {
    if (!mdiserror(ep, MDEC_USE, MDE_USE_REPEATED)) return -1;
    mdclrerror(ep);
    if ((flags & 0x1) == 0) return mddeverror(ep, MDE_DEV_HAS_DB, np->dev, np->cname);
  }
  if (meta_check_instripe(sp, np, slblk, nblks, ep) != 0) return -1;
  if (meta_check_inmirror(sp, np, slblk, nblks, ep) != 0) return -1;
  if (meta_check_intrans(sp, np, flags, slblk, nblks, ep) != 0) return -1;
  if (meta_check_insp(sp, np, slblk, nblks, ep) != 0) return -1;
  if (meta_check_inraid(sp, np, slblk, nblks, ep) != 0) return -1;
  if ((flags & 0x2) == 0 && meta_check_inhsp(sp, np, slblk, nblks, ep) != 0) return -1;
  return 0;
}
