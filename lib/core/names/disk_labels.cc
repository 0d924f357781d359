// Disk labels and geometry: the label a drive record holds, the per-slice
// values derived from it, controller information, the physical path and
// driver support libraries, and the module name of a metadevice.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include <disk_services.h>
#include "meta_replicas.h"
#include "name_records.h"
#include "name_syntax.h"

using namespace mdnames;

namespace {

// Opens a raw device read-only without waiting for it; -1 with ep filled.
int open_raw(const char* rname, md_error_t* ep) {
  int fd = dsk_open(rname, O_RDONLY | O_NONBLOCK);
  if (fd < 0) mdsyserror(ep, errno, rname);
  return fd;
}

// A request the device does not answer makes it no disk.
int request_error(int err, const char* rname, md_error_t* ep) {
  if (err == ENOTTY || err == EINVAL) return mddeverror(ep, MDE_DEV_NOT_DISK, MD_NODEV, rname);
  return mdsyserror(ep, err, rname);
}

// The field is zeroed first and at most sizeof field - 1 bytes are copied, so the result ends in a
// NUL even when the source fills its array without one. textlen keeps the scan inside the source.
void copy_field(char (&field)[MD_CTLR_NAMELEN], const char* text, size_t textlen) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text, strnlen(text, std::min(textlen, sizeof field - 1)));
}

// The label's disk type: the first word of its text.
char* type_name_of(const char* text) {
  std::string t(text, strnlen(text, DSK_TEXT_LEN));
  // With no blank in the text, find_first_of gives npos and the minimum falls back to
  // MD_TYPENAME_MAX. "DISK9G cyl 4924" yields "DISK9G"; a text that starts with a blank yields an
  // empty name.
  t = t.substr(0, std::min<size_t>(t.find_first_of(" \t"), MD_TYPENAME_MAX));
  return Strdup(t.c_str());
}

// Letters, digits and _ - . + pass, up to 64 characters and without a leading dot. A slash is
// refused, so the name cannot lead out of the directory it is appended to.
bool is_plain_file_name(const std::string& s) {
  if (s.empty() || s.size() > 64 || s[0] == '.') return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.' && c != '+') return false;
  return true;
}

// The driver support library of the slice's driver, or none.
void* open_support_library(mdname_t* np) {
  // Errors stay in a local record: a slice whose driver cannot be told simply has no library,
  // which is no failure for the caller. A handle that is returned is the caller's to dlclose.
  md_error_t e = mdnullerror;
  char* node = getdrvnode(np, &e);
  mdclrerror(&e);
  if (node == nullptr) return nullptr;
  std::string drv = node;
  Free(node);
  // The node name comes from the device tree; only a plain file name may
  // pick a library, and the search directory is ignored in privileged
  // programs started by others.
  if (!is_plain_file_name(drv)) return nullptr;
  std::string lib = "lib" + drv + ".so.1";
  // A bare file name makes dlopen use the loader's own search path; the directory below is tried
  // only after that fails.
  if (void* h = dlopen(lib.c_str(), RTLD_NOW)) return h;
  // A METALDPATH that is not an absolute path counts as unset, and /usr/lib/lvm is used.
  const char* dir = secure_getenv("METALDPATH");
  std::string path = std::string(dir != nullptr && *dir == '/' ? dir : "/usr/lib/lvm") + "/" + lib;
  return dlopen(path.c_str(), RTLD_NOW);
}

// Signatures of the functions looked up by name in a support library. dlsym checks no types, so a
// change here must match what the libraries export.
typedef int (*convert_path_fn)(mdname_t*, struct dsk_cinfo*, mdcinfo_t*, md_error_t*);
typedef int (*get_enclosure_fn)(mdname_t*, mdcinfo_t*, md_error_t*);

// Whether every partition the label counts lies on the disk the geometry
// describes, in block numbers the name records can hold. A label reaching
// past the disk is damaged whatever its checksum says.
bool label_within_disk(const dsk_vtoc& vt, const dsk_geom& g) {
  // The sums are made in 64 bits, so a large start plus size cannot wrap into range, and a
  // geometry whose product overflows is refused. With 100 cylinders of 16 heads and 63 sectors the
  // disk has 100800 blocks: a partition at 1008 of 99792 blocks ends exactly there and passes, one
  // block more fails.
  uint64_t disk_blocks = 0;
  if (__builtin_mul_overflow(uint64_t{g.g_nhead} * g.g_nsect, uint64_t{g.g_ncyl}, &disk_blocks)) return false;
  uint32_t nparts = std::min<uint32_t>(vt.v_nparts, DSK_NPARTS);
  for (uint32_t i = 0; i < nparts; ++i) {
    uint64_t end = uint64_t{vt.v_part[i].p_start} + vt.v_part[i].p_size;
    if (end > disk_blocks || end > static_cast<uint64_t>(INT32_MAX)) return false;
  }
  return true;
}

// Rounds up to a whole cylinder: with 1008 blocks per cylinder, 1 becomes 1008, while 0 and 1008
// stay as they are. cylinder must not be 0 and blocks must not be negative.
md_daddr_t round_to_cylinder(md_daddr_t blocks, uint32_t cylinder) {
  uint64_t b = static_cast<uint64_t>(blocks);
  return static_cast<md_daddr_t>((b + cylinder - 1) / cylinder * cylinder);
}

// The controller cache: a list in creation order with an index by name.
ctlr_cache_t* ctlr_head = nullptr;
// Points at the link the next record goes into, which is ctlr_head itself while the list is empty,
// so appending needs no special case.
ctlr_cache_t** ctlr_tail = &ctlr_head;
std::unordered_map<std::string, ctlr_cache_t*> ctlr_index;

}  // namespace

// Opens the device, reads geometry and label, and checks one against the other before anything in
// dnp changes, so a failed read leaves the record as it was. Without force, a drive already
// classed unknown or not accessible is answered from its stored errnum and the device is not
// opened. The result points into dnp and is not the caller's to free.
mdvtoc_t* mdnames::read_drive_label(mddrivename_t* dnp, const char* rawpath, const char* name, int force,
                                    uint32_t* partnop, md_error_t* ep) {
  if (!force && (dnp->type == MDNM_UNKNOWN || dnp->type == MDNM_NOACCESS)) {
    mdsyserror(ep, dnp->errnum, rawpath);
    return nullptr;
  }
  int fd = open_raw(rawpath, ep);
  if (fd < 0) return nullptr;
  dsk_geom g;
  if (dsk_ioctl(fd, DSK_IOC_GEOM, &g) != 0) {
    // errno is handed over before dsk_close, which could change it.
    request_error(errno, rawpath, ep);
    dsk_close(fd);
    return nullptr;
  }
  dsk_vtoc vt;
  int partno = 0;
  int rc = meta_getvtoc(fd, name, &vt, &partno, ep);
  dsk_close(fd);
  if (rc != 0) return nullptr;
  if (!label_within_disk(vt, g)) {
    mdsyserror(ep, EINVAL, name);
    return nullptr;
  }
  // The slots were laid out while the label could not be read, so the drive becomes a disk only if
  // the label counts as many partitions as there are slots. With 16 slots and a label of 8, type
  // and errnum stay, though the geometry and label below are still taken.
  if (force && dnp->type == MDNM_NOACCESS && dnp->parts.parts_len == vt.v_nparts) {
    dnp->type = MDNM_DISK;
    dnp->errnum = 0;
  }
  // The values are assigned by position, so their order must follow the members of mdgeom_t.
  dnp->geom = {g.g_ncyl, g.g_nhead, g.g_nsect, g.g_rpm, g.g_write_reinstruct, g.g_read_reinstruct};
  Free(dnp->vtoc.type_name);
  dnp->vtoc.type_name = type_name_of(vt.v_text);
  dnp->vtoc.nparts = std::min<uint32_t>(vt.v_nparts, MD_MAX_PARTS);
  std::memset(dnp->vtoc.parts, 0, sizeof dnp->vtoc.parts);
  // nparts may go up to MD_MAX_PARTS, but the platform label has only DSK_NPARTS entries; slices
  // beyond those keep the zeros set above.
  for (uint32_t i = 0; i < dnp->vtoc.nparts && i < DSK_NPARTS; ++i) {
    mdpart_t& p = dnp->vtoc.parts[i];
    p.start = static_cast<md_daddr_t>(vt.v_part[i].p_start);
    p.size = static_cast<md_daddr_t>(vt.v_part[i].p_size);
    p.tag = vt.v_part[i].p_tag;
    p.flag = vt.v_part[i].p_flag;
    // A slice that starts at block 0 holds the disk's label; metagetstart uses this mark to keep
    // data off it.
    p.label = p.start == 0 ? 1 : 0;
  }
  if (partnop != nullptr) *partnop = static_cast<uint32_t>(partno);
  return &dnp->vtoc;
}

extern "C" mdvtoc_t* metagetvtoc(mdname_t* np, int force, uint32_t* partnop, md_error_t* ep) {
  mddrivename_t* dnp = np->drivenamep;
  // A metadevice is one slice, answered by its own special file.
  if (drive_is_meta(dnp)) {
    // A partition count other than 0 marks a label already held; force reads it again.
    if (!force && dnp->vtoc.nparts != 0) {
      if (partnop != nullptr) *partnop = 0;
      return &dnp->vtoc;
    }
    return read_unit_label(dnp, or_empty(np->rname), partnop, ep);
  }
  if (!force && dnp->vtoc.nparts != 0) {
    // The slice number is the slot's index in the drive's array, so np must be one of those slots:
    // the third gives 2.
    if (partnop != nullptr) *partnop = static_cast<uint32_t>(np - dnp->parts.parts_val);
    return &dnp->vtoc;
  }
  return read_drive_label(dnp, or_empty(np->rname), or_empty(np->cname), force, partnop, ep);
}

extern "C" int meta_getvtoc(int fd, const char* name, struct dsk_vtoc* vtocbufp, int* partnop, md_error_t* ep) {
  std::memset(vtocbufp, 0, sizeof *vtocbufp);
  int rc = dsk_read_vtoc(fd, vtocbufp);
  if (rc < 0) {
    // Saved before the reservation query, which may overwrite errno. A reservation wins over the
    // reader's own code, and a code that is neither of the two below leaves errno as the answer.
    int err = errno;
    // A disk another host holds reserved cannot be read by this one.
    if (dsk_ioctl(fd, DSK_IOC_MHSTATUS, nullptr) == 1) err = EACCES;
    else if (rc == DSK_VT_EINVAL) err = EINVAL;
    else if (rc == DSK_VT_EIO) err = EIO;
    return mdsyserror(ep, err, name);
  }
  // A result that is not negative is the slice number the descriptor was opened on; only 0 to 7
  // are accepted.
  if (rc > 7) return mdsyserror(ep, EINVAL, name);
  if (partnop != nullptr) *partnop = rc;
  return 0;
}

extern "C" int meta_setvtoc(int fd, const char* name, struct dsk_vtoc* vtocbufp, md_error_t* ep) {
  int rc = dsk_write_vtoc(fd, vtocbufp);
  if (rc >= 0) return 0;
  int err = rc == DSK_VT_EINVAL ? EINVAL : rc == DSK_VT_EIO ? EIO : errno;
  return mdsyserror(ep, err, name);
}

// Writes the partition table held in the drive record to the disk. The record's label must be
// filled beforehand, since the count and every entry written come from it.
extern "C" int metasetvtoc(mdname_t* np, md_error_t* ep) {
  mddrivename_t* dnp = np->drivenamep;
  const char* rname = or_empty(np->rname);
  // The platform label holds eight partitions.
  if (dnp->vtoc.nparts > DSK_NPARTS) return mdsyserror(ep, EINVAL, np->cname);
  int fd = open_raw(rname, ep);
  if (fd < 0) return -1;
  dsk_vtoc vt;
  int partno = 0;
  // The present label is read first because the record holds only part of it; what is not replaced
  // below goes back unchanged.
  int rc = meta_getvtoc(fd, np->cname, &vt, &partno, ep);
  if (rc == 0) {
    // Cleared so that entries past the new count do not keep their old partitions.
    std::memset(vt.v_part, 0, sizeof vt.v_part);
    for (uint32_t i = 0; i < dnp->vtoc.nparts; ++i) {
      const mdpart_t& p = dnp->vtoc.parts[i];
      vt.v_part[i] = {p.tag, p.flag, static_cast<uint32_t>(p.start), static_cast<uint32_t>(p.size)};
    }
    vt.v_nparts = dnp->vtoc.nparts;
    rc = meta_setvtoc(fd, np->cname, &vt, ep);
  }
  dsk_close(fd);
  return rc;
}

// read_drive_label stores the geometry together with the label, so asking for the label is enough
// to have both. The pointer leads into the drive record.
extern "C" mdgeom_t* metagetgeom(mdname_t* np, md_error_t* ep) {
  if (metagetvtoc(np, 0, nullptr, ep) == nullptr) return nullptr;
  return &np->drivenamep->geom;
}

extern "C" int metagetpartno(mdname_t* np, md_error_t* ep) {
  uint32_t partno = 0;
  if (metagetvtoc(np, 0, &partno, ep) == nullptr) return -1;
  return static_cast<int>(partno);
}

extern "C" md_daddr_t metagetsize(mdname_t* np, md_error_t* ep) {
  uint32_t partno = 0;
  mdvtoc_t* vt = metagetvtoc(np, 0, &partno, ep);
  if (vt == nullptr) return -1;
  // partno indexes a table of fixed length, so it is checked before use.
  if (partno >= MD_MAX_PARTS) return mdsyserror(ep, EINVAL, np->cname);
  return vt->parts[partno].size;
}

// Gives 1 when the slice begins at block 0, 0 when it does not, and -1 on an error.
extern "C" md_daddr_t metagetlabel(mdname_t* np, md_error_t* ep) {
  uint32_t partno = 0;
  mdvtoc_t* vt = metagetvtoc(np, 0, &partno, ep);
  if (vt == nullptr) return -1;
  if (partno >= MD_MAX_PARTS) return mdsyserror(ep, EINVAL, np->cname);
  return vt->parts[partno].label;
}

// The last block replicas use on the slice (0 when none), held in the name
// record.
static md_daddr_t replica_end(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  // A negative end_blk means not yet looked up, while 0 is a known answer of no replicas. Once
  // stored, replicas added or removed later go unnoticed here until the field is negative again.
  if (np->end_blk >= 0) return np->end_blk;
  md_error_t e = mdnullerror;
  mdsetname_t* lsp = sp;
  if (lsp == nullptr && (lsp = metasetname("", ep)) == nullptr) return -1;
  md_replicalist_t* rl = nullptr;
  if (metareplicalist(lsp, MDDB_LIST_NOCHK, &rl, &e) < 0) {
    // The list is asked with a separate error record so that a set without a database can count as
    // no replicas; other errors move to ep.
    if (!mdiserror(&e, MDEC_MDDB, MDE_DB_NONE)) return mdstealerror(ep, &e);
    mdclrerror(&e);
    return np->end_blk = 0;
  }
  md_daddr_t end = 0;
  for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next) {
    const md_replica_t* r = p->rl_repp;
    // Replicas are matched by device number. A name whose number is still MD_NODEV matches none of
    // them.
    if (r->namep == nullptr || r->namep->dev != np->dev || np->dev == MD_NODEV || r->blkno < 0 || r->nblks < 0)
      continue;
    // The end is inclusive: a replica at block 16 of 8192 blocks ends at 8207. The highest end
    // counts when a slice holds several.
    end = std::max(end, r->blkno + r->nblks - 1);
  }
  metafreereplicalist(rl);
  return np->end_blk = end;
}

extern "C" int metahasmddb(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  if (metaismeta(np)) return 0;
  md_daddr_t end = replica_end(sp, np, ep);
  if (end < 0) return -1;
  return end > 0 ? 1 : 0;
}

// Finds the first block free for data and keeps it in start_blk, where a negative value means not
// yet worked out.
extern "C" md_daddr_t metagetstart(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  if (np->start_blk >= 0) return np->start_blk;
  // A metadevice has no label and no replicas of its own.
  if (metaismeta(np)) return np->start_blk = 0;
  md_daddr_t end = replica_end(sp, np, ep);
  if (end < 0) return -1;
  mdgeom_t* g = metagetgeom(np, ep);
  if (g == nullptr) return -1;
  uint32_t cylinder = g->nhead * g->nsect;
  // A zero cylinder size would make round_to_cylinder divide by zero.
  if (cylinder == 0) return mdsyserror(ep, EINVAL, np->cname);
  md_daddr_t start = 0;
  if (end > 0) {
    // end is the last block in use, hence the + 1. With an end of 8207 and 1008 blocks per
    // cylinder, 8208 rounds up to 9072. The result is past block 0 too, so the label needs no
    // separate look here.
    start = round_to_cylinder(end + 1, cylinder);
  } else {
    md_daddr_t label = metagetlabel(np, ep);
    if (label < 0) return -1;
    start = round_to_cylinder(label, cylinder);
  }
  return np->start_blk = start;
}

// Takes the physical path from the link behind the block name: "../../devices/pci@0/sd@1,0:a"
// gives "/pci@0/sd@1,0:a". The string belongs to the name record, and getdrvnode frees it, so do
// not hold it across that call.
extern "C" char* metagetdevicesname(mdname_t* np, md_error_t* ep) {
  if (np->devicesname != nullptr) return np->devicesname;
  const char* bname = or_empty(np->bname);
  char buf[1025];
  // readlink adds no NUL; one byte of the buffer is left for it.
  ssize_t n = readlink(bname, buf, sizeof buf - 1);
  if (n < 0) {
    mdsyserror(ep, errno, bname);
    return nullptr;
  }
  buf[n] = '\0';
  const char* at = std::strstr(buf, "/devices/");
  if (at == nullptr) {
    mddeverror(ep, MDE_DEV_DEVICES_NAME, np->dev, bname);
    return nullptr;
  }
  np->devicesname = Strdup(at + std::strlen("/devices"));
  return np->devicesname;
}

// Cuts the last part of the physical path at its final @, so "/pci@0/sd@1,0:a" gives "sd". The
// copy returned is the caller's to Free.
extern "C" char* getdrvnode(mdname_t* np, md_error_t* ep) {
  char* phys = metagetdevicesname(np, ep);
  if (phys == nullptr) return nullptr;
  std::string leaf = last_component(phys);
  size_t at = leaf.rfind('@');
  if (at != std::string::npos) leaf.erase(at);
  // Read again next time: the device tree may change under the name.
  Free(np->devicesname);
  np->devicesname = nullptr;
  return Strdup(leaf.c_str());
}

// Returns 1 only when the library's get_enclosure answers 0. A slice without a library, or a
// library without that function, gives 0.
extern "C" int meta_match_enclosure(mdname_t* np, mdcinfo_t* cinfop, md_error_t* ep) {
  void* lib = open_support_library(np);
  if (lib == nullptr) return 0;
  auto fn = reinterpret_cast<get_enclosure_fn>(dlsym(lib, "get_enclosure"));
  int answer = fn != nullptr ? fn(np, cinfop, ep) : -1;
  if (answer == 0) return 1;  // the library stays loaded for the caller
  if (answer == 2) return 0;
  dlclose(lib);
  return 0;
}

extern "C" mdcinfo_t* metagetcinfo(mdname_t* np, md_error_t* ep) {
  mddrivename_t* dnp = np->drivenamep;
  // A filled controller name marks the record as held. It is stored only at the very end, so a
  // call that fails earlier leaves the next one to ask again.
  if (dnp->cinfo.cname[0] != '\0') return &dnp->cinfo;
  const char* rname = or_empty(np->rname);
  dsk_cinfo ci;
  // For a metadevice rc stays 0, since read_unit_cinfo reports its own errors and the check below
  // concerns the disk request alone.
  int rc = 0, err = 0;
  if (drive_is_meta(dnp)) {
    // A metadevice's own special file answers for it.
    if (read_unit_cinfo(rname, &ci, ep) != 0) return nullptr;
  } else {
    int fd = open_raw(rname, ep);
    if (fd < 0) return nullptr;
    rc = dsk_ioctl(fd, DSK_IOC_CINFO, &ci);
    err = errno;
    dsk_close(fd);
  }
  if (rc != 0) {
    request_error(err, rname, ep);
    return nullptr;
  }
  mdcinfo_t rec;
  std::memset(&rec, 0, sizeof rec);
  copy_field(rec.cname, ci.ci_cname, sizeof ci.ci_cname);
  rec.ctype = MHD_CTLR_GENERIC;
  rec.cnum = ci.ci_cnum;
  copy_field(rec.dname, ci.ci_dname, sizeof ci.ci_dname);
  rec.unit = ci.ci_unit;
  rec.maxtransfer = ci.ci_maxtransfer;
  // convert_path gets the raw answer as well as the generic record and may adjust the latter
  // before it is stored. The library can be closed at once, because meta_match_enclosure opens it
  // for itself.
  if (void* lib = drive_is_meta(dnp) ? nullptr : open_support_library(np)) {
    if (auto fn = reinterpret_cast<convert_path_fn>(dlsym(lib, "convert_path"))) fn(np, &ci, &rec, ep);
    dlclose(lib);
  }
  if (meta_match_enclosure(np, &rec, ep) == 1) return nullptr;
  dnp->cinfo = rec;
  return &dnp->cinfo;
}

// The module name is asked of the driver once and then kept in the drive record, which owns the
// string.
extern "C" char* metagetmiscname(mdname_t* np, md_error_t* ep) {
  mddrivename_t* dnp = np->drivenamep;
  if (dnp->miscname != nullptr) return dnp->miscname;
  if (metachkmeta(np, ep) != 0) return nullptr;
  md_i_get_module_t req;
  std::memset(&req, 0, sizeof req);
  if (np->dev != MD_NODEV) {
    req.mnum = MD_DEV_MINOR(np->dev);
  } else {
    // A fast-path name has no device number yet; its name tells the unit.
    MetaName m;
    md_error_t e = mdnullerror;
    mdsetname_t* sp = parse_metaname(or_empty(np->cname), m) ? metasetname(m.set.c_str(), &e) : nullptr;
    if (sp == nullptr) {
      mdclrerror(&e);
      mdmderror(ep, MDE_MD_BAD_UNIT, 0, np->cname);
      return nullptr;
    }
    req.mnum = MD_MKMIN(sp->setno, m.unit);
  }
  // The set is taken back out of the unit number, so both ways of finding that number fill the
  // header alike.
  req.md_driver.setno = MD_MIN2SET(req.mnum);
  if (metaioctl(MD_IOC_GET_MODULE, &req, &req.mde, np->cname) != 0) {
    mdstealerror(ep, &req.mde);
    return nullptr;
  }
  // The length is bounded because the name may fill its field without a NUL.
  dnp->miscname = Strdup(std::string(req.md_driver.md_driver, strnlen(req.md_driver.md_driver, MD_DRIVERNAMELEN)).c_str());
  return dnp->miscname;
}

// The first value stays: adding a known name with another value returns the existing record
// unchanged. Records belong to the cache and are gone after metaflushctlrcache.
extern "C" ctlr_cache_t* ctlr_cache_add(const char* name, int value) {
  auto it = ctlr_index.find(name);
  if (it != ctlr_index.end()) return it->second;
  auto* e = static_cast<ctlr_cache_t*>(Zalloc(sizeof(ctlr_cache_t)));
  e->name = Strdup(name);
  e->value = value;
  *ctlr_tail = e;
  ctlr_tail = &e->next;
  ctlr_index.emplace(name, e);
  return e;
}

extern "C" int ctlr_cache_look(const char* name) {
  auto it = ctlr_index.find(name);
  // -1 stands for an unknown name, so a stored value of -1 could not be told from it.
  return it == ctlr_index.end() ? -1 : it->second->value;
}

extern "C" void metaflushctlrcache(void) {
  while (ctlr_head != nullptr) {
    ctlr_cache_t* e = ctlr_head;
    ctlr_head = e->next;
    Free(e->name);
    Free(e);
  }
  // Without this reset the next record would be linked through one already freed; the index
  // likewise still points at freed records until it is cleared.
  ctlr_tail = &ctlr_head;
  ctlr_index.clear();
}
