// In-use and overlap checks a device passes before it becomes a component
// or a hot spare: in another set, or sharing blocks with a replica, a unit
// or a pool of the set; and the two primitives under them, one physical
// drive and overlapping block ranges. Mounts and swap areas are checked in
// inuse_mounts.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <disk_services.h>

#include "meta_base.h"
#include "meta_sp.h"
#include "meta_replicas.h"
#include "name_syntax.h"
#include "units_internal.h"

namespace {

// A drive's device id by its block path, or false when it cannot be
// opened or has none. The in-use scans ask for every component of every
// unit of the set on each check, and opening a disk costs far more than a
// stat: an id read is kept while the path names the same device node.
struct KnownId {
  dev_t dev;
  ino_t ino;
  dev_t rdev;
  struct timespec ctime;
  std::string id;
};

bool drive_id(const char* path, std::string& id) {
  static auto* known = new std::map<std::string, KnownId>;
  struct stat st;
  bool have_stat = stat(path, &st) == 0;
  if (have_stat) {
    auto it = known->find(path);
    if (it != known->end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.rdev == st.st_rdev && it->second.ctime.tv_sec == st.st_ctim.tv_sec &&
        it->second.ctime.tv_nsec == st.st_ctim.tv_nsec) {
      id = it->second.id;
      return true;
    }
  }
  known->erase(path);
  int fd = dsk_open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  dsk_devid d{};
  bool ok = dsk_ioctl(fd, DSK_IOC_DEVID, &d) == 0;
  dsk_close(fd);
  if (!ok) return false;
  id.assign(d.id, strnlen(d.id, sizeof d.id));
  if (have_stat) (*known)[path] = KnownId{st.st_dev, st.st_ino, st.st_rdev, st.st_ctim, id};
  return true;
}

// Whether the device at path opens at all, and its drive's identity when it
// has one; asked once per path in an open scan scope.
mdunits::ScanDriveId probe(const char* path) {
  mdunits::ScanDriveId known = mdunits::scan_drive_id(path);
  if (known.found) return known;
  known.ok = drive_id(path, known.id);
  known.opens = known.ok;
  if (!known.ok) {
    int fd = dsk_open(path, O_RDONLY | O_NONBLOCK);
    known.opens = fd >= 0;
    if (fd >= 0) dsk_close(fd);
  }
  mdunits::scan_keep_drive_id(path, known);
  return known;
}

}  // namespace

extern "C" int meta_check_samedrive(mdname_t* np1, mdname_t* np2, md_error_t* ep) {
  if (np1 == nullptr || np2 == nullptr || np1->bname == nullptr || np2->bname == nullptr || *np1->bname == '\0' ||
      *np2->bname == '\0')
    return 0;
  mdunits::ScanDriveId d1 = probe(np1->bname), d2 = probe(np2->bname);
  if (!d1.opens || !d2.opens) return 0;
  if (d1.ok && d2.ok) return d1.id == d2.id ? 1 : 0;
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
  mdunits::ScanScope scope;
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
  if ((flags & 0x2) == 0 && meta_check_inhsp(sp, np, slblk, nblks, ep) != 0) return -1;
  if (meta_check_inraid(sp, np, slblk, nblks, ep) != 0) return -1;
  return 0;
}
