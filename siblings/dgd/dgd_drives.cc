// Drive requests of the daemon: adding and deleting the drives of a set and
// updating their replica counts and states.
//
// A drive's names as every host of the set sees it are entered in this
// host's local name space under one key, on side (host's index + 1); the
// drive record keeps that key. A drive in a request is matched with a drive
// record by its short name (c1t2d0, d4), read back from the entry of this
// host's side.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dgd.h"
#include "disksim.h"
#include "meta_base.h"

namespace {

constexpr u_int kDriveRecordRevision = 1;

template <typename Res>
Res *clear(Res *res) {
  std::memset(static_cast<void *>(res), 0, sizeof *res);
  return res;
}

}  // namespace

// The drive part of a slice or drive name: its last path component without
// a slice suffix ("s" and digits after a digit).
std::string dgd::drive_of(const char *name) {
  if (name == nullptr) return {};
  std::string s(name);
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s.erase(0, slash + 1);
  size_t i = s.size();
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
  if (i < s.size() && i >= 2 && s[i - 1] == 's' && s[i - 2] >= '0' && s[i - 2] <= '9') s.erase(i - 1);
  return s;
}

mdnm_params_t dgd::name_request(side_t side, mdkey_t key) {
  mdnm_params_t p;
  std::memset(&p, 0, sizeof p);
  p.mde = mdnullerror;
  p.setno = 0;
  p.side = side;
  p.key = key;
  return p;
}

std::string dgd::name_of(side_t side, mdkey_t key) {
  char buf[MD_NM_NAMEBUF] = "";
  mdnm_params_t p = name_request(side, key);
  p.devname = reinterpret_cast<uintptr_t>(buf);
  p.devname_len = sizeof buf;
  if (metaioctl(MD_IOC_GET_NAME, &p, &p.mde, nullptr) != 0) {
    mdclrerror(&p.mde);
    return {};
  }
  buf[sizeof buf - 1] = '\0';
  return buf;
}

namespace {

using dgd::drive_of;
using dgd::name_request;

// The identity of the disk behind a device path; empty when it tells none.
std::string disk_identity(const std::string &path) {
  if (path.empty() || path[0] != '/') return {};
  int fd = dsk_open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return {};
  dsk_devid id{};
  bool ok = dsk_ioctl(fd, DSK_IOC_DEVID, &id) == 0;
  dsk_close(fd);
  return ok ? std::string(id.id, strnlen(id.id, sizeof id.id)) : std::string();
}

// A device path of a drive in a request: its slice 7, else its raw name.
std::string drive_path(const mddrivename_t *dnp) {
  const mdname_t *s7 = dnp->parts.parts_len > 7 ? &dnp->parts.parts_val[7] : nullptr;
  if (s7 != nullptr && s7->bname != nullptr && s7->bname[0] != '\0') return s7->bname;
  return dnp->rname != nullptr ? dnp->rname : "";
}

// How host `side` names a drive: from the drive's side names when they have
// an entry for it, else from the drive's own names.
struct SideName {
  std::string dname;
  minor_t mnum = 0;
  std::string devname;
};

SideName side_name_of(const mddrivename_t *dnp, side_t side) {
  for (const mdsidenames_t *sn = dnp->side_names; sn != nullptr; sn = sn->next)
    if (sn->sideno == side && sn->cname != nullptr && sn->cname[0] != '\0')
      return {sn->dname != nullptr && sn->dname[0] != '\0' ? sn->dname : DISKSIM_DRIVER, sn->mnum, sn->cname};
  SideName n;
  n.dname = dnp->cinfo.dname[0] != '\0' ? std::string(dnp->cinfo.dname, strnlen(dnp->cinfo.dname, sizeof dnp->cinfo.dname)) : DISKSIM_DRIVER;
  const mdname_t *s7 = dnp->parts.parts_len > 7 ? &dnp->parts.parts_val[7] : nullptr;
  if (s7 != nullptr && s7->bname != nullptr && s7->bname[0] != '\0') {
    n.devname = s7->bname;
    n.mnum = MD_DEV_MINOR(s7->dev);
  } else if (dnp->rname != nullptr && dnp->rname[0] != '\0') {
    n.devname = dnp->rname;
  } else if (dnp->cname != nullptr) {
    n.devname = dnp->cname;
  }
  return n;
}

// Enters the drive's names for every host of the set under one new key.
// The key, or 0 with ep filled (entries already made are removed).
mdkey_t add_drive_names(const md_set_record *sr, const mddrivename_t *dnp, md_error_t *ep) {
  mdkey_t key = 0;
  for (side_t i = 0; i < MD_MAX_SIDES; ++i) {
    if (sr->sr_nodes[i][0] == '\0') continue;
    SideName n = side_name_of(dnp, i);
    if (n.devname.empty() || n.devname.size() >= MD_NM_NAMEBUF || n.dname.size() >= MD_NM_DRVNAMELEN) {
      dgd::bad_request(ep, "dgd add drives");
    } else {
      mdnm_params_t p = name_request(i + 1, key);
      std::strcpy(p.drvnm, n.dname.c_str());
      p.mnum = n.mnum;
      p.devname = reinterpret_cast<uintptr_t>(n.devname.c_str());
      p.devname_len = static_cast<uint32_t>(n.devname.size() + 1);
      if (metaioctl(MD_IOC_ADD_NAME, &p, &p.mde, nullptr) != 0)
        mdstealerror(ep, &p.mde);
      else
        key = p.key;
    }
    if (!mdisok(ep)) {
      if (key != 0) dgd::remove_drive_names(sr, key);
      return 0;
    }
  }
  return key;
}

const char *drive_text(const mddrivename_t *dnp) { return dnp->cname != nullptr ? dnp->cname : ""; }

// The drive records a request's drive list names, in list order; false with
// ep filled when the list is malformed or names a drive not in the set.
bool drives_of(md_set_record *sr, const md_drive_desc *list, side_t side, const char *context,
               std::vector<std::pair<const md_drive_desc *, md_drive_record *>> &out, md_error_t *ep) {
  for (const md_drive_desc *dd = list; dd != nullptr; dd = dd->dd_next) {
    if (dd->dd_drive == nullptr) {
      dgd::bad_request(ep, context);
      return false;
    }
    md_drive_record *dr = dgd::find_drive(sr, dd->dd_drive, side);
    if (dr == nullptr) {
      mddserror(ep, MDE_DS_DRIVE_NOT_IN_SET, sr->sr_setno, nullptr, drive_text(dd->dd_drive), sr->sr_setname);
      return false;
    }
    out.emplace_back(dd, dr);
  }
  return true;
}

}  // namespace

namespace dgd {

side_t side_of_host(const md_set_record *sr, const char *host) {
  if (host == nullptr || host[0] == '\0') return MD_SIDEWILD;
  for (side_t i = 0; i < MD_MAX_SIDES; ++i)
    if (std::strncmp(sr->sr_nodes[i], host, MD_MAX_NODENAME) == 0) return i;
  // A slot holding a node id names this host only through its id.
  return std::strcmp(host, mynode()) == 0 ? my_side(sr) : MD_SIDEWILD;
}

side_t request_side(const md_set_record *sr, const md_setkey_t *cl_sk) {
  side_t side = cl_sk != nullptr ? side_of_host(sr, cl_sk->sk_host) : MD_SIDEWILD;
  return side != MD_SIDEWILD ? side : my_side(sr);
}

md_drive_record *find_drive(md_set_record *sr, const mddrivename_t *dnp, side_t side) {
  std::string wanted = drive_of(dnp->cname);
  if (wanted.empty()) return nullptr;
  side_t nmside = side != MD_SIDEWILD ? side + 1 : MD_ANY_SIDE;
  for (md_drive_record *dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next) {
    std::string have = name_of(nmside, dr->dr_key);
    if (!have.empty() && drive_of(have.c_str()) == wanted) return dr;
  }
  // A drive this host still names otherwise (its ctd name, while the
  // request names its did name, or the reverse) is the same disk.
  std::string id = disk_identity(drive_path(dnp));
  if (id.empty()) return nullptr;
  for (md_drive_record *dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next)
    if (disk_identity(name_of(nmside, dr->dr_key)) == id) return dr;
  return nullptr;
}

void remove_drive_names(const md_set_record *sr, mdkey_t key) {
  for (side_t i = 0; i < MD_MAX_SIDES; ++i) {
    if (sr->sr_nodes[i][0] == '\0') continue;
    mdnm_params_t p = name_request(i + 1, key);
    (void)metaioctl(MD_IOC_REMOVE_NAME, &p, &p.mde, nullptr);
    mdclrerror(&p.mde);
  }
}

}  // namespace dgd

extern "C" {

bool_t mdrpc_adddrvs_1_svc(mdrpc_drives_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("adddrvs");
  md_error_t *ep = &clear(res)->status;
  if (cut.refused(ep)) return TRUE;
  md_set_record *sr = dgd::request_set(args->sp, "dgd add drives", ep);
  if (sr == nullptr || dgd::check_write(args->cl_sk, sr->sr_setno, ep) != 0) return TRUE;
  side_t side = dgd::request_side(sr, args->cl_sk);
  std::vector<std::string> names;
  for (const md_drive_desc *dd = args->drivedescs; dd != nullptr; dd = dd->dd_next) {
    if (dd->dd_drive == nullptr || drive_of(dd->dd_drive->cname).empty()) {
      dgd::bad_request(ep, "dgd add drives");
      return TRUE;
    }
    std::string name = drive_of(dd->dd_drive->cname);
    bool twice = std::find(names.begin(), names.end(), name) != names.end();
    names.push_back(name);
    if (twice) {
      mddserror(ep, MDE_DS_DUP_DRIVE, sr->sr_setno, nullptr, drive_text(dd->dd_drive), nullptr);
      return TRUE;
    }
    if (dgd::find_drive(sr, dd->dd_drive, side) != nullptr) {
      mddserror(ep, MDE_DS_DRIVE_IN_SET, sr->sr_setno, sr->sr_setname, drive_text(dd->dd_drive), nullptr);
      return TRUE;
    }
  }
  // Made one by one; on a failure the drives made so far are taken out again.
  std::vector<md_drive_record *> added;
  md_error_t e = mdnullerror;
  for (const md_drive_desc *dd = args->drivedescs; dd != nullptr && mdisok(ep); dd = dd->dd_next) {
    mdkey_t key = add_drive_names(sr, dd->dd_drive, ep);
    if (key == 0) break;
    auto *dr = static_cast<md_drive_record *>(Zalloc(sizeof(md_drive_record)));
    if (meta_create_user_record(MDDB_REC_DRIVE, MD_DRIVE_RECORD_SIZE, &dr->dr_selfid, ep) != 0) {
      dgd::remove_drive_names(sr, key);
      Free(dr);
      break;
    }
    dr->dr_revision = kDriveRecordRevision;
    dr->dr_flags = dd->dd_flags;
    dr->dr_ctime = args->timestamp;
    dr->dr_genid = args->genid;
    dr->dr_dbcnt = dd->dd_dbcnt;
    dr->dr_dbsize = dd->dd_dbsize;
    dr->dr_key = key;
    dr_cache_add(sr, dr);
    added.push_back(dr);
  }
  if (mdisok(ep)) commitset(sr, 1, ep);
  if (!mdisok(ep)) {
    for (md_drive_record *dr : added) {
      dgd::remove_drive_names(sr, dr->dr_key);
      meta_delete_user_record(MDDB_REC_DRIVE, dr->dr_selfid, &e);
      mdclrerror(&e);
      dr_cache_del(sr, dr->dr_selfid);
    }
  }
  return TRUE;
}

bool_t mdrpc_deldrvs_1_svc(mdrpc_drives_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("deldrvs");
  md_error_t *ep = &clear(res)->status;
  if (cut.refused(ep)) return TRUE;
  md_set_record *sr = dgd::request_set(args->sp, "dgd delete drives", ep);
  if (sr == nullptr || dgd::check_write(args->cl_sk, sr->sr_setno, ep) != 0) return TRUE;
  std::vector<std::pair<const md_drive_desc *, md_drive_record *>> drives;
  if (!drives_of(sr, args->drivedescs, dgd::request_side(sr, args->cl_sk), "dgd delete drives", drives, ep)) return TRUE;
  for (auto &[dd, dr] : drives) {
    if (meta_delete_user_record(MDDB_REC_DRIVE, dr->dr_selfid, ep) != 0) break;
    dgd::remove_drive_names(sr, dr->dr_key);
    dr_cache_del(sr, dr->dr_selfid);
  }
  // The records left must be stored with their new chain either way.
  md_error_t e = mdnullerror;
  commitset(sr, 1, mdisok(ep) ? ep : &e);
  mdclrerror(&e);
  return TRUE;
}

bool_t mdrpc_upd_dr_dbinfo_1_svc(mdrpc_drives_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("upd_dr_dbinfo");
  md_error_t *ep = &clear(res)->status;
  md_set_record *sr = dgd::request_set(args->sp, "dgd update drive dbinfo", ep);
  if (sr == nullptr || dgd::check_write(args->cl_sk, sr->sr_setno, ep) != 0) return TRUE;
  std::vector<std::pair<const md_drive_desc *, md_drive_record *>> drives;
  if (!drives_of(sr, args->drivedescs, dgd::request_side(sr, args->cl_sk), "dgd update drive dbinfo", drives, ep)) return TRUE;
  for (auto &[dd, dr] : drives) {
    dr->dr_dbcnt = dd->dd_dbcnt;
    dr->dr_dbsize = dd->dd_dbsize;
  }
  commitset(sr, 1, ep);
  return TRUE;
}

bool_t mdrpc_upd_dr_flags_1_svc(mdrpc_upd_dr_flags_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("upd_dr_flags");
  md_error_t *ep = &clear(res)->status;
  if (cut.refused(ep)) return TRUE;
  md_set_record *sr = dgd::request_set(args->sp, "dgd update drive flags", ep);
  if (sr == nullptr || dgd::check_write(args->cl_sk, sr->sr_setno, ep) != 0) return TRUE;
  std::vector<std::pair<const md_drive_desc *, md_drive_record *>> drives;
  if (!drives_of(sr, args->drivedescs, dgd::request_side(sr, args->cl_sk), "dgd update drive flags", drives, ep)) return TRUE;
  for (auto &entry : drives) entry.second->dr_flags = args->new_flags;
  commitset(sr, 1, ep);
  return TRUE;
}

}  // extern "C"
