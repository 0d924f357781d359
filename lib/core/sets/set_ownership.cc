// Whether this host may change a set: the local set always, a shared set
// only while this host owns it (its set daemon says so). The release of a
// driveless set that the full set operations add comes with them.
#include "meta_base.h"
#include "meta_sets.h"

extern "C" int meta_check_ownership(mdsetname_t* sp, md_error_t* ep) {
  if (metaislocalset(sp)) return 0;
  if (metaget_setownership(sp, ep) != 0) return -1;
  md_set_desc* sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return -1;
  side_t side = getmyside(sp, ep);
  if (side == MD_SIDEWILD) return -1;
  if (side < MD_MAX_SIDES && sd->sd_owned[side]) return 0;
  return mddserror(ep, MDE_DS_NOT_OWNER, sp->setno, mynode(), nullptr, sp->setname);
}
