// Requests about this host's own disks: how this host names a device (by
// its device number), the device stamp and number of a drive as this host
// sees it, whether this host uses a drive, and the names every host of a
// set gives its drives, which this host keeps in its local name space.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dgd.h"
#include "meta_base.h"
#include "meta_units.h"

namespace {

using dgd::name_request;

template <typename Res>
Res *clear(Res *res) {
  std::memset(static_cast<void *>(res), 0, sizeof *res);
  return res;
}

// Directories of block special files in which this host names its disks:
// its own names first, then the device-identity names every node shares.
const char *const kBlockDirs[] = {"/dev/dsk", "/dev/did/dsk"};

bool block_dev_is(const std::string &path, dev_md_t dev) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
         MD_MAKEDEV(major(st.st_rdev), minor(st.st_rdev)) == dev;
}

// This host's block path of the slice with device number dev; the asking
// host's own path when it names the same slice here. "" when this host
// has no such slice.
std::string local_path(dev_md_t dev, const char *asked) {
  if (dev == MD_NODEV) return {};
  if (asked != nullptr && asked[0] == '/' && block_dev_is(asked, dev)) return asked;
  for (const char *dir : kBlockDirs) {
    DIR *d = opendir(dir);
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
      std::string path = std::string(dir) + "/" + n;
      if (block_dev_is(path, dev)) return path;
    }
  }
  return {};
}

const char *cname_of(const mddrivename_t *dnp) { return dnp != nullptr && dnp->cname != nullptr ? dnp->cname : ""; }

int not_here(const mdsetname_t *sp, const char *what, md_error_t *ep) {
  return mddserror(ep, MDE_DS_DRIVE_NOT_COMMON, sp != nullptr ? sp->setno : 0, mynode(), what,
                   sp != nullptr ? sp->setname : nullptr);
}

// This host's drive record of the drive a request names by its slice 0;
// none with ep filled.
mddrivename_t *local_drive(const mdsetname_t *sp, const mddrivename_t *dnp, const char *context, md_error_t *ep) {
  if (dnp == nullptr || dnp->parts.parts_len == 0 || dnp->parts.parts_val == nullptr) {
    dgd::bad_request(ep, context);
    return nullptr;
  }
  const mdname_t &s0 = dnp->parts.parts_val[0];
  std::string path = local_path(s0.dev, s0.bname);
  if (path.empty()) {
    not_here(sp, cname_of(dnp), ep);
    return nullptr;
  }
  mdsetname_t *lsp = nullptr;
  mdname_t *np = metaname(&lsp, path.c_str(), ep);
  return np != nullptr ? np->drivenamep : nullptr;
}

// A set of this host other than setno that holds the drive this host names
// cname; its record, or none.
md_set_record *other_set_with(set_t setno, const std::string &cname, md_error_t *ep) {
  set_t max_sets = get_max_sets(ep);
  for (set_t n = 1; n < max_sets; ++n) {
    if (n == setno) continue;
    md_error_t e = mdnullerror;
    md_set_record *sr = metad_getsetbynum(n, &e);
    mdclrerror(&e);
    if (sr == nullptr) continue;
    side_t side = dgd::my_side(sr);
    for (md_drive_record *dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next) {
      std::string have = dgd::name_of(side != MD_SIDEWILD ? side + 1 : MD_ANY_SIDE, dr->dr_key);
      if (!have.empty() && dgd::drive_of(have.c_str()) == cname) return sr;
    }
  }
  return nullptr;
}

const mdsidenames_t *side_entry(const mddrivename_t *dnp, side_t side) {
  for (const mdsidenames_t *sn = dnp->side_names; sn != nullptr; sn = sn->next)
    if (sn->sideno == side) return sn;
  return nullptr;
}

// One name-space entry to make: a drive record's key on a host's side.
struct SideEntry {
  mdkey_t key;
  side_t side;
  const mdsidenames_t *name;
};

}  // namespace

extern "C" {

bool_t mdrpc_devname_1_svc(mdrpc_devname_args *args, mdrpc_devname_res *res, struct svc_req *) {
  md_error_t *ep = &clear(res)->status;
  std::string path = local_path(args->dev, args->path);
  if (path.empty()) {
    not_here(args->sp, args->path != nullptr ? args->path : "", ep);
    return TRUE;
  }
  mdsetname_t *lsp = nullptr;
  mdname_t *np = metaname(&lsp, path.c_str(), ep);
  mdcinfo_t *cinfo = np != nullptr ? metagetcinfo(np, ep) : nullptr;
  if (cinfo == nullptr) return TRUE;
  res->devname = Strdup(path.c_str());
  res->drvnm = Strdup(std::string(cinfo->dname, strnlen(cinfo->dname, sizeof cinfo->dname)).c_str());
  res->mnum = MD_DEV_MINOR(np->dev);
  return TRUE;
}

bool_t mdrpc_devinfo_1_svc(mdrpc_devinfo_args *args, mdrpc_devinfo_res *res, struct svc_req *) {
  md_error_t *ep = &clear(res)->status;
  mddrivename_t *dnp = local_drive(args->sp, args->drivenamep, "dgd device info", ep);
  if (dnp == nullptr) return TRUE;
  mdname_t *s0 = metaslicename(dnp, 0, ep);
  int32_t stamp = 0;
  if (s0 == nullptr || getdevstamp(dnp, &stamp, ep) != 0) return TRUE;
  res->dev = s0->dev;
  res->vtime = stamp;
  return TRUE;
}

bool_t mdrpc_drvused_1_svc(mdrpc_drvused_args *args, mdrpc_generic_res *res, struct svc_req *) {
  md_error_t *ep = &clear(res)->status;
  mddrivename_t *dnp = local_drive(args->sp, args->drivenamep, "dgd drive used", ep);
  if (dnp == nullptr) return TRUE;
  mdsetname_t *lsp = metasetnosetname(0, ep);
  if (lsp == nullptr) return TRUE;
  // Mounted, or under the local set's replicas or metadevices.
  if (meta_check_drivemounted(lsp, dnp, ep) != 0 || meta_check_drive_inuse(lsp, dnp, 1, ep) != 0) return TRUE;
  if (dgd::records_ready(ep) != 0) return TRUE;
  set_t setno = args->sp != nullptr ? args->sp->setno : 0;
  if (md_set_record *other = other_set_with(setno, dgd::drive_of(dnp->cname), ep))
    mddserror(ep, MDE_DS_DRIVE_IN_SET, other->sr_setno, mynode(), cname_of(dnp), other->sr_setname);
  return TRUE;
}

// Enters, for every drive of the descriptor and every host listed, that
// host's name of the drive under the drive record's key. The descriptor's
// drives are named as args->hostname names them.
bool_t mdrpc_add_drv_sidenms_1_svc(mdrpc_drv_sidenm_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("add_drv_sidenms");
  md_error_t *ep = &clear(res)->status;
  md_set_record *sr = dgd::request_set(args->sp, "dgd add drive sidenames", ep);
  if (sr == nullptr || dgd::check_write(args->cl_sk, sr->sr_setno, ep) != 0) return TRUE;
  if (args->sd == nullptr || args->hostname == nullptr) {
    dgd::bad_request(ep, "dgd add drive sidenames");
    return TRUE;
  }
  side_t named_on = dgd::side_of_host(sr, args->hostname);
  if (named_on == MD_SIDEWILD) {
    mddserror(ep, MDE_DS_HOST_NOT_IN_SET, sr->sr_setno, args->hostname, nullptr, sr->sr_setname);
    return TRUE;
  }
  // Every entry is found before the name space changes.
  std::vector<SideEntry> entries;
  for (const md_drive_desc *dd = args->sd->sd_drives; dd != nullptr; dd = dd->dd_next) {
    md_drive_record *dr = dd->dd_drive != nullptr ? dgd::find_drive(sr, dd->dd_drive, named_on) : nullptr;
    if (dr == nullptr) {
      mddserror(ep, MDE_DS_DRIVE_NOT_IN_SET, sr->sr_setno, nullptr, cname_of(dd->dd_drive), sr->sr_setname);
      return TRUE;
    }
    for (u_int h = 0; h < args->node_v.node_v_len; ++h) {
      const char *host = args->node_v.node_v_val[h];
      side_t side = dgd::side_of_host(sr, host);
      if (side == MD_SIDEWILD) {
        mddserror(ep, MDE_DS_HOST_NOT_IN_SET, sr->sr_setno, host != nullptr ? host : "", nullptr, sr->sr_setname);
        return TRUE;
      }
      const mdsidenames_t *sn = side_entry(dd->dd_drive, side);
      if (sn == nullptr || sn->cname == nullptr || sn->cname[0] == '\0' || std::strlen(sn->cname) >= MD_NM_NAMEBUF ||
          sn->dname == nullptr || std::strlen(sn->dname) >= MD_NM_DRVNAMELEN) {
        dgd::bad_request(ep, "dgd add drive sidenames");
        return TRUE;
      }
      entries.push_back({dr->dr_key, side, sn});
    }
  }
  std::vector<SideEntry> made;
  for (const SideEntry &en : entries) {
    // A host whose entry is there keeps it: adding names changes none.
    if (!dgd::name_of(en.side + 1, en.key).empty()) continue;
    mdnm_params_t p = name_request(en.side + 1, en.key);
    std::strcpy(p.drvnm, en.name->dname);
    p.mnum = en.name->mnum;
    p.devname = reinterpret_cast<uintptr_t>(en.name->cname);
    p.devname_len = static_cast<uint32_t>(std::strlen(en.name->cname) + 1);
    if (metaioctl(MD_IOC_ADD_NAME, &p, &p.mde, nullptr) != 0) {
      mdstealerror(ep, &p.mde);
      break;
    }
    made.push_back(en);
  }
  if (!mdisok(ep)) {
    for (const SideEntry &en : made) {
      mdnm_params_t p = name_request(en.side + 1, en.key);
      (void)metaioctl(MD_IOC_REMOVE_NAME, &p, &p.mde, nullptr);
      mdclrerror(&p.mde);
    }
  }
  return TRUE;
}

// Drops the names of the set's drives on every side that has no host any
// more.
bool_t mdrpc_del_drv_sidenms_1_svc(mdrpc_sp_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("del_drv_sidenms");
  md_error_t *ep = &clear(res)->status;
  if (cut.refused(ep)) return TRUE;
  md_set_record *sr = dgd::request_set(args->sp, "dgd delete drive sidenames", ep);
  if (sr == nullptr || dgd::check_write(args->cl_sk, sr->sr_setno, ep) != 0) return TRUE;
  for (md_drive_record *dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next) {
    for (side_t side = 0; side < MD_MAX_SIDES; ++side) {
      if (sr->sr_nodes[side][0] != '\0') continue;
      mdnm_params_t p = name_request(side + 1, dr->dr_key);
      // A side that never had an entry has none to drop.
      (void)metaioctl(MD_IOC_REMOVE_NAME, &p, &p.mde, nullptr);
      mdclrerror(&p.mde);
    }
  }
  return TRUE;
}

}  // extern "C"
