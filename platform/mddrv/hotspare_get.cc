// MD_IOC_HS_GET of the hot-spare module: a spare's size, state and time
// stamp, found by its name-space key among the set's pools.
#include "unit_handlers.h"
#include "unit_reply.h"

namespace mddrv {

int hs_get(void* data) {
  auto* p = static_cast<md_get_hs_params_t*>(data);
  md_error_t* ep = &p->mde;
  int rc = 0;
  const SetUnits* s = read_units(ep, p->md_driver.setno, rc);
  if (s == nullptr) return rc;
  for (const auto& [id, pool] : s->pools)
    for (const Spare& sp : pool.spares)
      if (sp.key == p->key) {
        p->number_blks = sp.blocks;
        p->state = sp.state;
        p->timestamp_sec = sp.sec;
        p->timestamp_usec = sp.usec;
        return 0;
      }
  return reply::dev(ep, MDE_DEV_NO_HS, MD_NODEV);
}

}  // namespace mddrv
