// A shared set's drive named by its key in the local set's name space, where
// the names every host of the set gives the drive are kept on side + 1.
#include <cstring>

#include "meta_sets.h"
#include "name_records.h"

using namespace mdnames;

namespace {

// The names of key on the local set's side + 1 for every host of the set,
// in side order; false with ep filled when one is missing.
bool read_side_names(mdsetname_t* sp, mdkey_t key, mdsidenames_t** out, md_error_t* ep) {
  *out = nullptr;
  md_set_desc* sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return false;
  mdsidenames_t** tail = out;
  for (side_t side = 0; side < MD_MAX_SIDES; ++side) {
    if (sd->sd_nodes[side][0] == '\0') continue;
    char* dname = nullptr;
    minor_t mnum = 0;
    char* cname = meta_getnmentbykey(0, side + 1, key, &dname, &mnum, nullptr, ep);
    if (cname == nullptr) return false;
    auto* sn = static_cast<mdsidenames_t*>(Zalloc(sizeof(mdsidenames_t)));
    sn->sideno = side;
    sn->mnum = mnum;
    sn->dname = dname;
    sn->cname = cname;
    *tail = sn;
    tail = &sn->next;
  }
  return true;
}

}  // namespace

extern "C" mddrivename_t* metadrivename_withdrkey(mdsetname_t* sp, side_t side, mdkey_t key, int flags,
                                                  md_error_t* ep) {
  mdclrerror(ep);
  // A node without a side in the set takes the name the driver finds on any.
  side_t nmside = side == MD_SIDEWILD ? MD_ANY_SIDE : side + 1;
  char* name = meta_getnmbykey(0, nmside, key, ep);
  if (name == nullptr) return nullptr;
  mdsetname_t* nsp = sp;
  mdname_t* np = (flags & 0x80) ? metaname_fast(&nsp, name, ep) : metaname(&nsp, name, ep);
  Free(name);
  if (np == nullptr || (!(flags & 0x1) && metachkcomp(np, ep) != 0)) return nullptr;
  mddrivename_t* dnp = np->drivenamep;
  dnp->side_names_key = key;
  if (flags & 0x2) return dnp;
  // The drive record keeps its old names unless the new ones are complete.
  mdsidenames_t* names = nullptr;
  if (!read_side_names(sp, key, &names, ep)) {
    free_sidenames(names);
    return nullptr;
  }
  metaflushsidenames(dnp);
  dnp->side_names = names;
  return dnp;
}
