// The sides of a set and this host's names of a device on each of them.
#include <cstring>

#include "meta_sets.h"
#include "name_records.h"

using namespace mdnames;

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
  } else {
    md_set_desc* sd = metaget_setdesc(sp, ep);
    if (sd == nullptr) return -1;
    side_t s = *sidep == MD_ANY_SIDE ? 0 : *sidep + 1;
    while (s < MD_MAX_SIDES && sd->sd_nodes[s][0] == '\0') ++s;
    if (s >= MD_MAX_SIDES) return 0;
    *sidep = s;
  }
  // Every host names the drive as this one does.
  mdsetname_t* nsp = sp;
  mdname_t* np = metaname(&nsp, path, ep);
  if (np == nullptr) return -1;
  mdcinfo_t* cinfo = metagetcinfo(np, ep);
  if (cinfo == nullptr) return -1;
  *devname = Strdup(or_empty(np->bname));
  *drvnm = Strdup(std::string(cinfo->dname, strnlen(cinfo->dname, sizeof cinfo->dname)).c_str());
  *mnum = MD_DEV_MINOR(np->dev);
  return 1;
}
