// MD_IOC_SET_PARAMS of a stripe: the pool it takes its spares from. Refused
// while one of the pool's spares stands in for a component.
#include "raid_module.h"
#include "mirror_handlers.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {

int set_params(void* data) {
  auto* p = static_cast<md_stripe_params_t*>(data);
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  set_t setno = MD_MIN2SET(p->mnum);
  if (p->md_driver.setno != setno) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  if (module == MD_RAID) return raid_set_params(reinterpret_cast<md_raid_params_t*>(data));
  if (module == MD_MIRROR) return mirror_set_params(data);
  if (module != MD_STRIPE) return reply::refuse(ENOTTY);  // no other module here has parameters
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    auto it = c.units.units.find(MD_MIN2UNIT(p->mnum));
    if (it == c.units.units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->mnum);
    StripeLayout l;
    if (!stripe_of(it->second, l)) return reply::md(ep, MDE_MD_NOT_STRIPE, p->mnum);
    if (p->change_hsp_id == 0 || p->hsp_id == l.hsp) return 0;
    if (p->hsp_id != static_cast<hsp_t>(-1) && (HSP_SET(p->hsp_id) != setno || c.units.pools.count(p->hsp_id) == 0))
      return reply::hsp(ep, MDE_HSP_BAD, p->hsp_id);
    for (uint32_t comp = 0; comp < l.ncomps; ++comp)
      if (md_be32_get(it->second.rec.data(), comp_field(l, comp, MD_COMP_HS_ACTIVE_OFF)) != 0)
        return reply::md(ep, MDE_MD_HS_IN_USE, p->mnum);
    md_be32_put(it->second.rec.data(), MD_STRIPE_HSP_ID_OFF, p->hsp_id);
    c.changed = true;
    return 0;
  });
}

}  // namespace mddrv
