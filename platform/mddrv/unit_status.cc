// MD_IOC_RESYNC_STATUS: a stripe has nothing to resynchronise, so it is
// always done; the status bits of the unit say whether a resync runs. A
// mirror and a RAID device answer from their resync jobs.
#include "mirror_handlers.h"
#include "raid_module.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {

int resync_status(void* data) {
  auto* p = static_cast<md_resync_ioctl_t*>(data);
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  if (module == MD_MIRROR) return mirror_resync_status(data);
  int rc = 0;
  const SetUnits* s = read_units(ep, MD_MIN2SET(p->ri_mnum), rc);
  if (s == nullptr) return rc;
  auto it = s->units.find(MD_MIN2UNIT(p->ri_mnum));
  if (it == s->units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->ri_mnum);
  if (it->second.module != module) return wrong_module(ep, module, p->ri_mnum);
  if (module == MD_RAID) return raid_status(*s, it->first, p), 0;
  bool active = it->second.rec.size() >= MD_UN_HDR_SIZE &&
                (md_be32_get(it->second.rec.data(), MD_UN_STATE_OFF) & MD_UN_RESYNC_ACTIVE) != 0;
  p->ri_percent_done = active ? 0 : 100;
  p->ri_percent_dirty = 0;
  p->ri_flags = active ? MD_RI_INPROGRESS : 0;
  return 0;
}

}  // namespace mddrv
