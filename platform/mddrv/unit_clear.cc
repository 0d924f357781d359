// MD_IOC_CLEAR_UNIT: a unit goes. Refused while another unit uses it, and
// while it is open unless forced; the units below it lose their parent, the
// spares standing in go back to their pools, and its special files go.
#include "trans_model.h"
#include "sp_unit.h"
#include "raid_module.h"
#include "mirror_handlers.h"
#include "resync_worker.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {

// Removes one unit from its set as a single with_units change. The refusals come first, then
// whatever the unit holds is released while its record is still in the map, and only then is the
// record erased. trans_cleared runs last, on the moved-out record, so it sees the set without the
// unit.
int clear_unit(void* data) {
  auto* p = static_cast<md_i_clear_unit_t*>(data);
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  set_t setno = MD_MIN2SET(p->mnum);
  uint32_t unit = MD_MIN2UNIT(p->mnum);
  if (p->md_driver.setno != setno) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  bool open = unit_is_open(p->mnum);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    auto it = c.units.units.find(unit);
    if (it == c.units.units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->mnum);
    if (it->second.module != module) return wrong_module(ep, module, p->mnum);
    const std::vector<uint8_t>& rec = it->second.rec;
    // Force does not lift this refusal, only the one for an open unit. A log shared by trans units
    // has MD_MULTI_PARENT here and is refused too.
    if (rec.size() >= MD_UN_HDR_SIZE && md_be32_get(rec.data(), MD_UN_PARENT_OFF) != MD_NO_PARENT)
      return reply::md(ep, MDE_MD_IN_USE, p->mnum);
    if (open && p->force == 0) return reply::md(ep, MDE_MD_OPEN, p->mnum);
    if (sp_release_component(c, it->second, unit, p->new_parent, ep) != 0 || reply::filled(ep)) return 0;
    StripeLayout l;
    if (stripe_of(it->second, l)) {
      for (uint32_t comp = 0; comp < l.ncomps; ++comp) {
        set_parent(c.units, setno, md_be32_get(rec.data(), comp_field(l, comp, MD_COMP_DEV_OFF)), MD_NO_PARENT);
        if (md_be32_get(rec.data(), comp_field(l, comp, MD_COMP_HS_ACTIVE_OFF)) == 0) continue;
        auto pool = c.units.pools.find(l.hsp);
        mdkey_t key = md_be32_get(rec.data(), comp_field(l, comp, MD_COMP_HS_KEY_OFF));
        // The conditional yields a copy of the spares, so set_spare_state can change the pool
        // during the loop; a pool that is gone gives an empty list.
        for (const Spare& sp : pool == c.units.pools.end() ? std::vector<Spare>{} : pool->second.spares)
          if (sp.key == key) set_spare_state(c.units, sp.dev, HSS_AVAILABLE);
      }
    }
    if (it->second.module == MD_RAID) raid_clear(c, unit);
    if (it->second.module == MD_MIRROR) mirror_release_children(c, unit);
    drop_resync_jobs(c, unit);
    // rec refers into this entry, so it must not be read from here on.
    Unit gone = std::move(it->second);
    c.units.units.erase(it);
    trans_cleared(c.units, setno, gone);
    c.changed = true;
    c.files[unit] = false;
    return 0;
  });
}

}  // namespace mddrv
