// Device names: from any spelling of a slice or metadevice to the one name
// record the process shares for it, grouped under one drive record per disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include <disk_services.h>
#include "meta_sets.h"
#include "name_records.h"
#include "name_syntax.h"

using namespace mdnames;

const char* mdnames::set_name_of(mdsetname_t* sp) { return sp != nullptr ? or_empty(sp->setname) : ""; }

// The set a name implies (check_set_of_name): sname is the set the text
// names, or none. Fills *spp or checks it.
int mdnames::check_set_of_name(mdsetname_t** spp, const char* sname, md_error_t* ep) {
  if (sname == nullptr) {
    if (*spp != nullptr) return 0;
    sname = "";
  }
  if (*spp == nullptr) {
    mdsetname_t* sp = metasetname(sname, ep);
    if (sp == nullptr) return -1;
    *spp = sp;
    return 0;
  }
  if (std::strcmp(set_name_of(*spp), sname) != 0) return mderror(ep, MDE_SET_MISMATCH, sname);
  return 0;
}

// The same for a set given by number.
int mdnames::check_set_of_number(mdsetname_t** spp, set_t setno, md_error_t* ep) {
  mdsetname_t* sp = metasetnosetname(setno, ep);
  if (sp == nullptr) return -1;
  return check_set_of_name(spp, set_name_of(sp), ep);
}

namespace {

bool starts_with(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

// Canonical text of a user's name (canon_name); false with ep filled.
bool canon_name(mdsetname_t** spp, const char* uname, std::string& out, md_error_t* ep) {
  MetaName m;
  if (parse_metaname(uname, m)) {
    if (check_set_of_name(spp, m.set_named ? m.set.c_str() : nullptr, ep) != 0) return false;
    out = meta_canonical(metaislocalset(*spp) ? "" : set_name_of(*spp), m.unit);
    return true;
  }
  if (check_set_of_name(spp, nullptr, ep) != 0) return false;
  out = uname;
  return true;
}

std::string take(char* s) {
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

// The platform's raw name of a path (device-identity block paths turned
// into raw ones first); empty when there is none.
std::string rawname_of(const std::string& path) {
  std::string p = path;
  if (starts_with(p, "/dev/did/dsk/")) p = "/dev/did/rdsk/" + p.substr(13);
  return take(dsk_rawname(p.c_str()));
}

std::string blkname_of(const std::string& path) {
  std::string p = path;
  if (starts_with(p, "/dev/did/rdsk/")) p = "/dev/did/dsk/" + p.substr(14);
  return take(dsk_blkname(p.c_str()));
}

// The raw path of a user's name (rawpath_of) and its drive path.
bool rawpath_of(mdsetname_t* sp, const std::string& name, std::string& raw, std::string& drive, md_error_t* ep) {
  std::string in_set;
  if (metaislocalset(sp)) {
    in_set = "/dev/md/rdsk/" + name;
  } else {
    size_t slash = name.find('/');
    in_set = std::string("/dev/md/") + set_name_of(sp) + "/rdsk/" + (slash == std::string::npos ? name : name.substr(slash + 1));
  }
  raw.clear();
  for (const std::string& candidate : {"/dev/rdsk/" + name, in_set, name}) {
    raw = rawname_of(candidate);
    if (!raw.empty()) break;
  }
  // The driver makes a unit's special files when the unit is created: a
  // metadevice name still names its unit's path before that.
  if (raw.empty() && !name.empty() && name[0] != '/' && is_metaname(name.c_str())) raw = in_set;
  if (raw.empty()) {
    mdsyserror(ep, ENOENT, name.c_str());
    // An absolute name is still taken as a device that does not exist here.
    OldStyle o;
    size_t dsk = name.find("/dsk/");
    if (name.empty() || name[0] != '/') {
      return false;
    } else if (parse_old_style(name, o)) {
      raw = o.raw ? name : "/dev/r" + o.prefix + std::to_string(o.number) + o.letters;
    } else if (dsk != std::string::npos) {
      raw = name.substr(0, dsk + 1) + "r" + name.substr(dsk + 1);
    } else if (name.find("/rdsk/") != std::string::npos) {
      raw = name;
    } else {
      return false;
    }
    mdclrerror(ep);
  }
  drive = drive_of_slice(raw);
  return true;
}

// Canonical short name of a slot from its block path (set_cname).
std::string cname_of(const mddrivename_t* dnp, const std::string& bname, const char* setname) {
  for (const char* dir : {"/dev/dsk/", "/dev/ap/dsk/", "/dev/did/dsk/"}) {
    if (!starts_with(bname, dir)) continue;
    std::string rest = bname.substr(std::strlen(dir));
    if (!rest.empty() && rest.find('/') == std::string::npos) return rest;
  }
  if (drive_is_meta(dnp)) {
    std::string leaf = last_component(bname);
    return *setname != '\0' ? std::string(setname) + "/" + leaf : leaf;
  }
  return bname;
}

void set_slot_names(mdname_t* np, const std::string& rname, const std::string& bname, const std::string& cname) {
  Free(np->rname);
  Free(np->bname);
  Free(np->cname);
  np->rname = Strdup(rname.c_str());
  np->bname = Strdup(bname.c_str());
  np->cname = Strdup(cname.c_str());
}

// Fills a slot from a raw path, examining the device (stat_slice).
int stat_slice(mdname_t* np, const std::string& path, const char* setname, md_error_t* ep) {
  std::string bname = blkname_of(path);
  if (bname.empty()) return mdsyserror(ep, ENOENT, path.c_str());
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return mdsyserror(ep, errno, path.c_str());
  if (!S_ISCHR(st.st_mode)) return mddeverror(ep, MDE_DEV_NOT_DISK, MD_NODEV, path.c_str());
  set_slot_names(np, path, bname, cname_of(np->drivenamep, bname, setname));
  np->dev = MD_MAKEDEV(major(st.st_rdev), minor(st.st_rdev));
  return 0;
}

// Fills a slot from the path alone (fill_slice_unchecked).
void fill_slice_unchecked(mdname_t* np, const std::string& path, const char* setname) {
  std::string bname = path;
  OldStyle o;
  if (parse_old_style(path, o) && o.raw) bname = "/dev/" + o.prefix + std::to_string(o.number) + o.letters;
  size_t at = bname.find("/rdsk/");
  if (at != std::string::npos) bname.replace(at, 6, "/dsk/");
  set_slot_names(np, path, bname, cname_of(np->drivenamep, bname, setname));
  np->dev = MD_NODEV;
}

// Fills a slot (fill_slice); drive is the drive path to fall back on and
// uname the user's text, or none.
int fill_slice(mdname_t* np, const std::string& path, const std::string& drive, const char* uname,
               const char* setname, md_error_t* ep) {
  mddrivename_t* dnp = np->drivenamep;
  if (stat_slice(np, path, setname, ep) == 0) return 0;
  if (dnp->type == MDNM_UNKNOWN || (dnp->type == MDNM_DISK && mdiserror(ep, MDEC_SYS, ENOENT))) {
    if (dnp->type == MDNM_DISK) {
      dnp->type = MDNM_UNKNOWN;
      dnp->errnum = ENOENT;
    }
    mdclrerror(ep);
    slot_clear(np);
    fill_slice_unchecked(np, path, setname);
    return 0;
  }
  if (dnp->type == MDNM_META && mdiserror(ep, MDEC_SYS, ENOENT)) {
    // A unit not made yet has no special files; its number is in its name.
    mdclrerror(ep);
    slot_clear(np);
    fill_slice_unchecked(np, path, setname);
    MetaName m;
    md_error_t e = mdnullerror;
    mdsetname_t* sp = np->cname != nullptr && parse_metaname(np->cname, m) ? metasetname(m.set.c_str(), &e) : nullptr;
    mdclrerror(&e);
    if (sp != nullptr) np->dev = metamakedev(MD_MKMIN(sp->setno, m.unit));
    return 0;
  }
  mdclrerror(ep);
  slot_clear(np);
  if (stat_slice(np, drive, setname, ep) == 0) return 0;
  slot_clear(np);
  if (ep->errclass == MDEC_SYS) {
    int err = ep->info.sys_error.errnum;
    std::string leaf = last_component(uname != nullptr ? uname : path);
    mdsyserror(ep, err, leaf.c_str());
  }
  return -1;
}

// Slice number of a name (slice_of_name); raw is its raw path.
int slice_of_name(const std::string& text, const std::string& raw, uint32_t& slice, md_error_t* ep) {
  if (is_metaname(text.c_str())) {
    slice = 0;
    return 0;
  }
  if (slice_of_text(text, slice)) return 0;
  int fd = dsk_open(raw.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return mdsyserror(ep, errno, raw.c_str());
  dsk_cinfo ci;
  int rc = dsk_ioctl(fd, DSK_IOC_CINFO, &ci);
  int err = errno;
  dsk_close(fd);
  if (rc != 0) {
    if (err == ENOTTY || err == EINVAL) return mddeverror(ep, MDE_DEV_NOT_DISK, MD_NODEV, raw.c_str());
    return mdsyserror(ep, err, raw.c_str());
  }
  if (ci.ci_partition > 7) return mddeverror(ep, MDE_DEV_NOT_DISK, MD_NODEV, raw.c_str());
  slice = ci.ci_partition;
  return 0;
}

// Classifies a new drive (classify_drive): type, slice count and number.
int classify_drive(mddrivename_t* dnp, bool is_meta, const std::string& raw, const std::string& drive,
                   const std::string& cname, uint32_t& nslices, uint32_t& sliceno, md_error_t* ep) {
  if (is_meta) {
    dnp->type = MDNM_META;
    nslices = 1;
    sliceno = 0;
    return 0;
  }
  md_error_t lep = mdnullerror;
  uint32_t partno = 0;
  if (read_drive_label(dnp, raw.c_str(), cname.c_str(), 1, &partno, &lep) != nullptr) {
    dnp->type = MDNM_DISK;
    nslices = dnp->vtoc.nparts;
    sliceno = partno;
  } else {
    int err = lep.errclass == MDEC_SYS ? lep.info.sys_error.errnum : ENOENT;
    mdclrerror(&lep);
    uint32_t count = 0;
    struct stat st;
    // Slice devices of the drive that exist here; a drive has at most a few
    // hundred, so the walk is bounded.
    while (count < 1024 && stat((drive + "s" + std::to_string(count)).c_str(), &st) == 0 && S_ISCHR(st.st_mode))
      ++count;
    if (count < 8) count = 8;
    std::string suffix = raw.substr(drive.size());
    std::vector<std::string> caps;
    uint32_t s = 0;
    if (!drive.empty() && scan(suffix, "s%u", &caps) && (s = static_cast<uint32_t>(std::stoul(caps[0]))) < count) {
      dnp->type = MDNM_NOACCESS;
      dnp->errnum = err;
      nslices = (count + 7) / 8 * 8;
      sliceno = s;
    } else {
      dnp->type = err == EACCES ? MDNM_NOACCESS : MDNM_UNKNOWN;
      dnp->errnum = err;
      if (slice_of_name(cname, raw, sliceno, &lep) != 0) {
        mdclrerror(&lep);
        sliceno = 0;
      }
      nslices = 8;
    }
  }
  if (sliceno >= nslices) return mdsyserror(ep, ENOENT, raw.c_str());
  return 0;
}

// The raw path a fast-path name stands for (fastraw_of); empty when the
// text alone does not tell.
std::string fastraw_of(const std::string& text, const std::string& canonical) {
  MetaName m;
  if (parse_metaname(canonical, m)) {
    if (!m.set_named || m.set.empty()) return "/dev/md/rdsk/d" + std::to_string(m.unit);
    return "/dev/md/" + m.set + "/rdsk/d" + std::to_string(m.unit);
  }
  OldStyle o;
  if (parse_old_style(text, o)) return "/dev/r" + o.prefix + std::to_string(o.number) + o.letters;
  size_t dsk = text.find("/dsk/");
  if (dsk != std::string::npos) return text.substr(0, dsk + 1) + "r" + text.substr(dsk + 1);
  if (text.find("/rdsk/") != std::string::npos) return text;
  return {};
}

// A name made without examining the device (metainitfastname).
mdname_t* metainitfastname(mdsetname_t* sp, const std::string& uname, const std::string& canonical,
                           md_error_t* ep) {
  if (mdname_t* np = fast_find(uname)) return np;
  std::string rname = fastraw_of(uname, canonical);
  if (rname.empty()) {
    mdsyserror(ep, EINVAL, uname.c_str());
    return nullptr;
  }
  mdname_t* np = fast_append(uname);
  mddrivename_t* dnp = np->drivenamep;
  std::string cname;
  if (is_metaname(uname.c_str())) {
    dnp->type = MDNM_FAST_META;
    cname = last_component(uname);
    if (!metaislocalset(sp)) cname = std::string(set_name_of(sp)) + "/" + cname;
  } else {
    dnp->type = MDNM_FAST_DISK;
    cname = is_full_disk_path(uname) ? last_component(uname) : uname;
  }
  np->cname = Strdup(cname.c_str());
  np->rname = Strdup(rname.c_str());
  dnp->cname = Strdup(drive_of_slice(cname).c_str());
  dnp->rname = Strdup(drive_of_slice(rname).c_str());
  return np;
}

// The set name a metadevice drive's cname carries ("" for the local set).
std::string set_of_drive(const mddrivename_t* dnp) {
  MetaName m;
  if (dnp->cname != nullptr && parse_metaname(dnp->cname, m)) return m.set;
  return {};
}

mdname_t* name_common(mdsetname_t** spp, const char* uname, bool fast, md_error_t* ep) {
  mdclrerror(ep);
  if (uname == nullptr) {
    mdsyserror(ep, ENOENT, nullptr);
    return nullptr;
  }
  std::string canonical;
  if (!canon_name(spp, uname, canonical, ep)) return nullptr;
  std::string key = drivekey_of(canonical);
  bool is_meta = is_metaname(canonical.c_str());
  if (mddrivename_t* dnp = drive_find_by_key(key, is_meta)) {
    uint32_t sliceno = 0;
    if (!is_meta && !slice_of_text(uname, sliceno)) {
      std::string raw, drive;
      if (!rawpath_of(*spp, uname, raw, drive, ep) || slice_of_name(uname, raw, sliceno, ep) != 0) return nullptr;
    }
    return metaslicename(dnp, sliceno, ep);
  }
  if (fast) return metainitfastname(*spp, uname, canonical, ep);
  std::string raw, drive;
  if (!rawpath_of(*spp, uname, raw, drive, ep)) return nullptr;
  mddrivename_t* dnp = drive_append(key);
  uint32_t nslices = 0, sliceno = 0;
  const char* setname = metaislocalset(*spp) ? "" : set_name_of(*spp);
  if (classify_drive(dnp, is_meta, raw, drive, canonical, nslices, sliceno, ep) != 0) {
    drive_destroy(dnp);
    return nullptr;
  }
  drive_alloc_slots(dnp, nslices);
  mdname_t* np = &dnp->parts.parts_val[sliceno];
  if (fill_slice(np, raw, drive, uname, setname, ep) != 0) {
    drive_destroy(dnp);
    return nullptr;
  }
  drive_set_names(dnp, drive_of_slice(np->cname), drive_of_slice(np->rname));
  return np;
}

}  // namespace

extern "C" mdname_t* metaname(mdsetname_t** spp, const char* uname, md_error_t* ep) {
  return name_common(spp, uname, false, ep);
}

extern "C" mdname_t* metaname_fast(mdsetname_t** spp, const char* uname, md_error_t* ep) {
  return name_common(spp, uname, true, ep);
}

extern "C" mdname_t* metaslicename(mddrivename_t* dnp, uint32_t sliceno, md_error_t* ep) {
  mdclrerror(ep);
  if (sliceno >= dnp->parts.parts_len) {
    mderror(ep, MDE_BAD_SLICE, dnp->cname);
    return nullptr;
  }
  mdname_t* np = &dnp->parts.parts_val[sliceno];
  if (np->cname != nullptr) return np;
  std::string drive = or_empty(dnp->rname), path;
  if (drive_is_meta(dnp)) path = drive;
  else if (is_old_style_drive(drive)) path = drive + static_cast<char>('a' + sliceno);
  else path = drive + "s" + std::to_string(sliceno);
  std::string setname = set_of_drive(dnp);
  if (fill_slice(np, path, drive, nullptr, setname.c_str(), ep) != 0) return nullptr;
  return np;
}

extern "C" mddrivename_t* metadrivename(mdsetname_t** spp, const char* uname, md_error_t* ep) {
  mdclrerror(ep);
  std::string canonical;
  if (uname == nullptr || !canon_name(spp, uname, canonical, ep)) {
    mdsyserror(ep, ENOENT, uname);
    return nullptr;
  }
  std::string drive = drive_of_slice(canonical);
  if (mddrivename_t* dnp = drive_find_by_name(drive)) return dnp;
  // A shared set's drives are named through slice 7, where its replicas lie.
  std::string slice = std::string(uname) + (metaislocalset(*spp) ? "s0" : "s7");
  mdname_t* np = metaname(spp, slice.c_str(), ep);
  if (np == nullptr) {
    if (mdiserror(ep, MDEC_SYS, ENOENT)) mderror(ep, MDE_BAD_DRIVE_NAME, uname);
    return nullptr;
  }
  return np->drivenamep;
}

namespace {

// The full names metamnumname found, by unit number: a listing asks for
// every unit of a set, each time. A record stays where it is until name
// records are freed, which empties the memo.
struct NumberedName {
  mdname_t* np = nullptr;
  std::string set;
};
struct NumberedNames {
  uint64_t freed = 0;
  std::unordered_map<minor_t, NumberedName> by_number;
};
NumberedNames& numbered_names() {
  static auto* m = new NumberedNames;
  return *m;
}

}  // namespace

extern "C" mdname_t* metamnumname(mdsetname_t** spp, minor_t mnum, int fast, md_error_t* ep) {
  mdclrerror(ep);
  if (check_set_of_number(spp, MD_MIN2SET(mnum), ep) != 0) return nullptr;
  const char* set = metaislocalset(*spp) ? "" : set_name_of(*spp);
  NumberedNames& memo = numbered_names();
  if (memo.freed != metanames_freed()) {
    memo.by_number.clear();
    memo.freed = metanames_freed();
  }
  if (!fast) {
    auto hit = memo.by_number.find(mnum);
    if (hit != memo.by_number.end() && hit->second.set == set && hit->second.np->cname != nullptr) {
      hit->second.np->dev = metamakedev(mnum);
      return hit->second.np;
    }
  }
  std::string name = meta_canonical(set, MD_MIN2UNIT(mnum));
  mdname_t* np = fast ? metaname_fast(spp, name.c_str(), ep) : metaname(spp, name.c_str(), ep);
  if (np != nullptr) np->dev = metamakedev(mnum);
  // Only a lookup that freed nothing leaves the memo's records standing.
  if (memo.freed != metanames_freed()) {
    memo.by_number.clear();
    memo.freed = metanames_freed();
  }
  if (np != nullptr && !fast) memo.by_number[mnum] = NumberedName{np, set};
  return np;
}

extern "C" mdname_t* metadevname(mdsetname_t** spp, dev_md_t dev, md_error_t* ep) {
  mdclrerror(ep);
  if (meta_dev_ismeta(dev)) return metamnumname(spp, MD_DEV_MINOR(dev), 0, ep);
  if (*spp == nullptr && (*spp = metasetname("", ep)) == nullptr) return nullptr;
  char* name = meta_getnmentbydev((*spp)->setno, MD_ANY_SIDE, dev, nullptr, nullptr, nullptr, ep);
  if (name == nullptr) return nullptr;
  mdname_t* np = metaname(spp, name, ep);
  Free(name);
  return np;
}

extern "C" mdname_t* metakeyname(mdsetname_t** spp, mdkey_t key, int fast, md_error_t* ep) {
  mdclrerror(ep);
  if (*spp == nullptr && (*spp = metasetname("", ep)) == nullptr) return nullptr;
  dev_md_t dev = MD_NODEV;
  char* name = meta_getnmentbykey((*spp)->setno, MD_ANY_SIDE, key, nullptr, nullptr, &dev, ep);
  if (name == nullptr) return nullptr;
  mdname_t* np = fast ? metaname_fast(spp, name, ep) : metaname(spp, name, ep);
  Free(name);
  if (np != nullptr) np->dev = dev;
  return np;
}

// Display names for error texts. They may be asked while an error record is
// being filled by a lookup below, so a nested request gets no name.
namespace {
int display_depth = 0;
struct DisplayGuard {
  DisplayGuard() { ++display_depth; }
  ~DisplayGuard() { --display_depth; }
  bool nested() const { return display_depth > 1; }
};
}  // namespace

extern "C" char* get_mdname(minor_t mnum) {
  DisplayGuard guard;
  if (guard.nested()) return nullptr;
  char* found = nullptr;
  auto matches = [&](const mdname_t* np) {
    MetaName m;
    if (np->cname == nullptr || !parse_metaname(np->cname, m) || m.unit != MD_MIN2UNIT(mnum)) return false;
    md_error_t e = mdnullerror;
    mdsetname_t* sp = metasetname(m.set.c_str(), &e);
    mdclrerror(&e);
    if (sp == nullptr || sp->setno != MD_MIN2SET(mnum)) return false;
    found = Strdup(np->cname);
    return true;
  };
  drive_each([&](mddrivename_t* dnp) { return drive_is_meta(dnp) && dnp->parts.parts_len > 0 && matches(&dnp->parts.parts_val[0]); });
  if (found == nullptr) fast_each([&](mdname_t* np) { return drive_is_meta(np->drivenamep) && matches(np); });
  return found;
}

extern "C" char* get_devname(set_t setno, dev_md_t dev) {
  DisplayGuard guard;
  if (guard.nested()) return nullptr;
  if (setno != static_cast<set_t>(-1)) {
    md_error_t e = mdnullerror;
    mdsetname_t* sp = metasetnosetname(setno, &e);
    mdname_t* np = sp != nullptr ? metadevname(&sp, dev, &e) : nullptr;
    mdclrerror(&e);
    if (np != nullptr && np->cname != nullptr) return Strdup(np->cname);
  }
  char* found = nullptr;
  drive_each([&](mddrivename_t* dnp) {
    for (uint32_t i = 0; i < dnp->parts.parts_len; ++i) {
      const mdname_t* np = &dnp->parts.parts_val[i];
      if (np->cname != nullptr && np->dev == dev) {
        found = Strdup(np->cname);
        return true;
      }
    }
    return false;
  });
  return found;
}

extern "C" char* get_hspname(hsp_t hsp) {
  char* found = nullptr;
  pool_each([&](mdhspname_t* p) {
    if (p->hsp != hsp) return false;
    found = Strdup(p->hspname);
    return true;
  });
  return found;
}

extern "C" void metaflushsidenames(mddrivename_t* dnp) {
  free_sidenames(dnp->side_names);
  dnp->side_names = nullptr;
}

extern "C" void metaflushnames(int flush_sr) {
  pool_flush();
  drive_flush();
  metaflushsetnames();
  metaflushctlrcache();
  fast_flush();
  if (flush_sr) sr_cache_flush(0);
}

extern "C" char* blkname(const char* path) {
  if (path == nullptr) return nullptr;
  std::string b = blkname_of(path);
  return b.empty() ? nullptr : Strdup(b.c_str());
}
