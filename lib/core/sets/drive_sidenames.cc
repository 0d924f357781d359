// How every host of a set names a device: the sides of the set in order,
// each with that host's block path, driver name and minor number of the
// device, and the side-name list of a drive built from them.
//
// Hosts need not name a disk alike (c1t2d0 here may be c4t0d0 there), so
// another host's names are asked of that host's set daemon, which finds the
// slice by its device number.
#include <cstring>
#include <string>

#include "meta_base.h"
#include "meta_sets.h"
#include "name_records.h"

using namespace mdnames;

namespace {

std::string host_of(const md_set_desc* sd, side_t side) {
  return std::string(sd->sd_nodes[side], strnlen(sd->sd_nodes[side], MD_MAX_NODENAME));
}

// This host's names of the device at path.
int local_names(mdsetname_t* sp, const char* path, char** devname, char** drvnm, minor_t* mnum, md_error_t* ep) {
  mdsetname_t* nsp = sp;
  mdname_t* np = metaname(&nsp, path, ep);
  if (np == nullptr) return -1;
  // A metadevice has no controller: its driver is the metadisk driver.
  mdcinfo_t* cinfo = metaismeta(np) ? nullptr : metagetcinfo(np, ep);
  if (cinfo == nullptr && !metaismeta(np)) return -1;
  *devname = Strdup(or_empty(np->bname));
  *drvnm = Strdup(cinfo == nullptr ? "md" : std::string(cinfo->dname, strnlen(cinfo->dname, sizeof cinfo->dname)).c_str());
  *mnum = MD_DEV_MINOR(np->dev);
  return 1;
}

}  // namespace

extern "C" int meta_getnextside_devinfo(mdsetname_t* sp, const char* path, side_t* sidep, char** devname,
                                        char** drvnm, minor_t* mnum, md_error_t* ep) {
  mdclrerror(ep);
  *devname = nullptr;
  *drvnm = nullptr;
  *mnum = static_cast<minor_t>(-1);
  if (metaislocalset(sp)) {
    // The local set has side 0 only.
    if (*sidep != MD_ANY_SIDE) return 0;
    *sidep = 0;
    return local_names(sp, path, devname, drvnm, mnum, ep);
  }
  md_set_desc* sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return -1;
  side_t s = *sidep == MD_ANY_SIDE ? 0 : *sidep + 1;
  while (s < MD_MAX_SIDES && sd->sd_nodes[s][0] == '\0') ++s;
  if (s >= MD_MAX_SIDES) return 0;
  *sidep = s;
  if (getnodeside(mynode(), sd->sd_nodes) == s) return local_names(sp, path, devname, drvnm, mnum, ep);

  mdsetname_t* nsp = sp;
  mdname_t* np = metaname(&nsp, path, ep);
  if (np == nullptr) return -1;
  // A metadevice of the set has the same name on every host.
  if (metaismeta(np)) return local_names(sp, path, devname, drvnm, mnum, ep);
  std::string host = host_of(sd, s);
  if (clnt_devname(host.c_str(), sp, np->dev, path, devname, drvnm, mnum, ep) == 0) return 1;
  // A host that cannot be reached gets this host's names: a host that is
  // down must not stop the set's other changes (drives join a set only after
  // every host has answered the drive check).
  if (ep->errclass != MDEC_RPC) return -1;
  mdclrerror(ep);
  return local_names(sp, path, devname, drvnm, mnum, ep);
}

extern "C" int meta_make_sidenmlist(mdsetname_t* sp, mddrivename_t* dnp, md_error_t* ep) {
  mdclrerror(ep);
  dnp->side_names_key = MD_NOKEY;
  mdname_t* np = metaslicename(dnp, 7, ep);
  if (np == nullptr) return -1;
  std::string path = or_empty(np->bname);
  metaflushsidenames(dnp);
  mdsidenames_t** tail = &dnp->side_names;
  side_t side = MD_ANY_SIDE;
  for (;;) {
    char* devname = nullptr;
    char* drvnm = nullptr;
    minor_t mnum = 0;
    int more = meta_getnextside_devinfo(sp, path.c_str(), &side, &devname, &drvnm, &mnum, ep);
    if (more < 0) metaflushsidenames(dnp);  // half a list names no host right
    if (more <= 0) return more;
    auto* sn = static_cast<mdsidenames_t*>(Zalloc(sizeof(mdsidenames_t)));
    sn->sideno = side;
    sn->mnum = mnum;
    sn->dname = drvnm;
    sn->cname = devname;
    *tail = sn;
    tail = &sn->next;
  }
}
