// MD_IOC_REPLACE_COMP: a stripe's component replaced by another device, or
// enabled again in place (the same device). Refused for a component the
// stripe does not have, for a Last Erred one while another is in
// Maintenance, for a new device used elsewhere or too small. The component
// is Okay afterwards and a spare that stood in goes back to its pool.
#include <set>

#include "namespace.h"
#include "raid_module.h"
#include "setdata.h"
#include "trans_model.h"
#include "mirror_handlers.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {

// Replacing or re-enabling a component runs as one transaction on the set's units: replace_comp
// sends the request to its module, and for a stripe runs stripe_replace inside with_units. There
// the checks come before any write, so a refused request leaves record and pools untouched. An
// error reply returns 0 with the error record filled, which with_units takes as nothing to commit.
// On success the old spare is released, parents are relinked and the component's fields rewritten,
// in that order.
int stripe_replace(UnitCtx& c, uint32_t unit, const md_replace_params_t* p, md_error_t* ep) {
  set_t setno = c.setno;
  bool enable = p->cmd == MD_ENABLE_COMP;
  auto it = c.units.units.find(unit);
  if (it == c.units.units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->mnum);
  StripeLayout l;
  if (!stripe_of(it->second, l)) return reply::md(ep, MDE_MD_NOT_STRIPE, p->mnum);
  // Built from unit, so component errors and the new parent link name the stripe itself.
  minor_t self = MD_MKMIN(setno, unit);
  uint8_t* rec = it->second.rec.data();
  auto get = [&](uint32_t comp, size_t f) { return md_be32_get(rec, comp_field(l, comp, f)); };
  // One past the last index means not found; the loop runs to the end because it also gathers
  // maintenance from all components.
  uint32_t comp = l.ncomps;
  bool maintenance = false;
  for (uint32_t i = 0; i < l.ncomps; ++i) {
    if (get(i, MD_COMP_DEV_OFF) == p->old_dev) comp = i;
    maintenance = maintenance || get(i, MD_COMP_STATE_OFF) == CS_MAINTENANCE;
  }
  if (comp == l.ncomps) return reply::comp(ep, MDE_COMP_NOT_FOUND, self, p->old_dev);
  if (get(comp, MD_COMP_STATE_OFF) == CS_LAST_ERRED && maintenance)
    return reply::comp(ep, MDE_COMP_BAD_STATE, self, p->old_dev);
  dev_md_t dev = enable ? p->old_dev : p->new_dev;
  mdkey_t key = enable ? get(comp, MD_COMP_KEY_OFF) : p->new_key;
  // Passing over no unit (~0U) means a device already in this same stripe is refused too. Enabling
  // keeps the device and skips the test.
  uint32_t user = 0;
  if (dev != p->old_dev && (device_user(c.units, dev, ~0U, user) || is_spare(c.units, dev)))
    return reply::use(ep, MDE_USE_OVERLAP, dev);
  if (!enable && (key == MD_NOKEY || !names_have_key(c.data->section(setno, kNamesSection), key)))
    return reply::dev(ep, MDE_DEV_NAMESPACE, dev);
  // Each component gives an equal share of its row: 3000 blocks over 3 components need 1000, so a
  // start at 16 requires number_blks of at least 1016. The 64-bit subtraction cannot wrap.
  uint32_t need = 0;
  for (const StripeRow& row : l.rows)
    if (comp >= row.first && comp < row.first + row.ncomp) need = row.per_comp();
  if (p->start_blk < 0 || int64_t{p->number_blks} - p->start_blk < int64_t{need})
    return reply::comp(ep, MDE_COMP_TOO_SMALL, self, dev);
  // Must precede the writes below, which clear the spare's key that this search matches on. A pool
  // that is gone simply yields no spares.
  if (get(comp, MD_COMP_HS_ACTIVE_OFF) != 0) {
    auto pool = c.units.pools.find(l.hsp);
    for (const Spare& sp : pool == c.units.pools.end() ? std::vector<Spare>{} : pool->second.spares)
      if (sp.key == get(comp, MD_COMP_HS_KEY_OFF)) set_spare_state(c.units, sp.dev, HSS_AVAILABLE);
  }
  int32_t sec = 0, usec = 0;
  now(sec, usec);
  auto put = [&](size_t f, uint32_t v) { md_be32_put(rec, comp_field(l, comp, f), v); };
  // Clear first, then set: when enabling, both calls name the same device, and the reverse order
  // would leave it without a parent.
  set_parent(c.units, setno, p->old_dev, MD_NO_PARENT);
  set_parent(c.units, setno, dev, self);
  put(MD_COMP_KEY_OFF, key);
  put(MD_COMP_DEV_OFF, dev);
  put(MD_COMP_START_OFF, static_cast<uint32_t>(p->start_blk));
  put(MD_COMP_STATE_OFF, CS_OKAY);
  put(MD_COMP_HS_ACTIVE_OFF, 0);
  put(MD_COMP_HS_KEY_OFF, 0);
  put(MD_COMP_ORIG_START_OFF, 0);
  put(MD_COMP_TIME_OFF, static_cast<uint32_t>(sec));
  put(MD_COMP_TIME_OFF + 4, static_cast<uint32_t>(usec));
  // Without this with_units would drop the edits instead of committing them.
  c.changed = true;
  return 0;
}

int replace_comp(void* data) {
  auto* p = static_cast<md_replace_params_t*>(data);
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  set_t setno = MD_MIN2SET(p->mnum);
  if (p->md_driver.setno != setno) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  // Goes before the module dispatch because rename_comp tells the modules apart itself.
  if (p->cmd == MD_RENAME_COMP) return rename_comp(p);
  if (module == MD_TRANS) return trans_replace(p);
  if (module == MD_RAID) return raid_replace(p);
  if (module == MD_MIRROR) return mirror_replace(data);
  if (module != MD_STRIPE) return reply::refuse(ENOTTY);  // only stripes and mirrors here have components
  if (p->cmd != MD_REPLACE_COMP && p->cmd != MD_ENABLE_COMP) return reply::sys(ep, EINVAL);
  return with_units(ep, setno, true, [&](UnitCtx& c) { return stripe_replace(c, MD_MIN2UNIT(p->mnum), p, ep); });
}

}  // namespace mddrv
