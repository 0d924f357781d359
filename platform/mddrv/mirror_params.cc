// MD_IOC_SET_PARAMS, MD_IOC_REPLACE_COMP and MD_IOC_RESYNC_STATUS of a
// mirror: its options and pass number; a component of a submirror replaced
// or enabled, after which the submirror is filled again from the others;
// the progress of its resync.
#include "mirror_handlers.h"
#include "mirror_model.h"
#include "resync_worker.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {

// Each option has its own change flag, and one left at 0 keeps the stored value. All the values
// are checked before the set is opened, so one bad option means that none of them is stored.
int mirror_set_params(void* data) {
  auto* p = static_cast<md_mirror_params_t*>(data);
  md_error_t* ep = &p->mde;
  set_t setno = MD_MIN2SET(p->mnum);
  if (p->md_driver.setno != setno) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  if (p->change_read_option != 0 && p->read_option > MD_MIRROR_RD_MAX) return reply::nothing(ep, MDE_BAD_READ_OPT);
  if (p->change_write_option != 0 && p->write_option > MD_MIRROR_WR_MAX)
    return reply::nothing(ep, MDE_BAD_WRITE_OPT);
  // The pass number is signed in the request, so it needs a lower bound as well; 0 is allowed.
  if (p->change_pass_num != 0 && (p->pass_num < 0 || p->pass_num > MD_MIRROR_PASS_MAX))
    return reply::nothing(ep, MDE_BAD_PASS);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    auto it = c.units.units.find(MD_MIN2UNIT(p->mnum));
    if (it == c.units.units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->mnum);
    MirrorLayout l;
    if (!mirror_of(it->second, l)) return reply::md(ep, MDE_MD_NOT_MIRROR, p->mnum);
    uint8_t* rec = it->second.rec.data();
    if (p->change_read_option != 0) md_be32_put(rec, MD_MIRROR_RD_OPT_OFF, p->read_option);
    if (p->change_write_option != 0) md_be32_put(rec, MD_MIRROR_WR_OPT_OFF, p->write_option);
    if (p->change_pass_num != 0) md_be16_put(rec, MD_MIRROR_PASS_OFF, static_cast<uint16_t>(p->pass_num));
    c.changed = true;
    return 0;
  });
}

// Finds the submirror that holds old_dev, lets stripe_replace do the work in that stripe, then
// sets the mirror's slot to match and arranges the refill. The order matters: the slot changes
// only once the stripe has accepted the request.
int mirror_replace(void* data) {
  auto* p = static_cast<md_replace_params_t*>(data);
  md_error_t* ep = &p->mde;
  set_t setno = MD_MIN2SET(p->mnum);
  if (p->cmd != MD_REPLACE_COMP && p->cmd != MD_ENABLE_COMP) return reply::sys(ep, EINVAL);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    uint32_t unit = MD_MIN2UNIT(p->mnum);
    auto it = c.units.units.find(unit);
    if (it == c.units.units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->mnum);
    MirrorLayout l;
    if (!mirror_of(it->second, l)) return reply::md(ep, MDE_MD_NOT_MIRROR, p->mnum);
    // The submirror holding the component.
    int slot = -1;
    uint32_t comp_state = 0;
    for (int i = 0; i < MD_MIRROR_NSUB && slot < 0; ++i) {
      if (l.slots[i].state == 0) continue;
      auto child = c.units.units.find(MD_MIN2UNIT(MD_DEV_MINOR(l.slots[i].dev)));
      StripeLayout sl;
      // Components are searched only in submirrors that decode as stripes; the others are passed
      // over and not treated as errors.
      if (child == c.units.units.end() || !stripe_of(child->second, sl)) continue;
      for (uint32_t k = 0; k < sl.ncomps; ++k)
        if (md_be32_get(child->second.rec.data(), comp_field(sl, k, MD_COMP_DEV_OFF)) == p->old_dev) {
          slot = i;
          comp_state = md_be32_get(child->second.rec.data(), comp_field(sl, k, MD_COMP_STATE_OFF));
        }
    }
    if (slot < 0) return reply::comp(ep, MDE_COMP_NOT_FOUND, p->mnum, p->old_dev);
    bool other = false;
    // Whether another slot can be read decides both whether a healthy component may be replaced
    // and whether the submirror can be filled again.
    for (int i = 0; i < MD_MIRROR_NSUB; ++i) other = other || (i != slot && slot_readable(l.slots[i].state));
    // The only copy of the data is not given up for an empty device.
    if (!other && comp_state == CS_OKAY) return reply::md(ep, MDE_MD_LAST_SUBMIRROR_REPLACE, p->mnum);
    uint32_t child = MD_MIN2UNIT(MD_DEV_MINOR(l.slots[slot].dev));
    // A refusal from the stripe ends the request before the slot's state or a running resync is
    // touched.
    if (stripe_replace(c, child, p, ep) != 0 || reply::filled(ep)) return 0;
    uint8_t* rec = c.units.units[unit].rec.data();
    uint32_t state = l.slots[slot].state & SMS_OFFLINE;
    // With another readable copy the slot waits to be filled, taking writes but serving no reads.
    // With none there is no source for a resync, so it goes straight to running. An offline slot
    // keeps SMS_OFFLINE beside SMS_COMP_RESYNC, and mirror_next_resync passes over it while that
    // bit is set.
    set_slot_state(rec, static_cast<uint32_t>(slot), state | (other ? SMS_COMP_RESYNC : SMS_RUNNING));
    const ResyncJob* j = find_resync_job(c.units, unit, kMirrorResync);
    // A job already filling this slot may have passed the blocks of the replaced component, so it
    // is dropped and the copy does not carry on from its old position. A job for another slot
    // keeps running, and this one waits its turn.
    if (j != nullptr && j->arg == static_cast<uint32_t>(slot)) drop_resync_jobs(c, unit);
    mirror_next_resync(c, unit);
    return 0;
  });
}

// Only reads the set's units; a set that cannot be read returns through rc.
int mirror_resync_status(void* data) {
  auto* p = static_cast<md_resync_ioctl_t*>(data);
  md_error_t* ep = &p->mde;
  int rc = 0;
  const SetUnits* s = read_units(ep, MD_MIN2SET(p->ri_mnum), rc);
  if (s == nullptr) return rc;
  auto it = s->units.find(MD_MIN2UNIT(p->ri_mnum));
  if (it == s->units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->ri_mnum);
  if (it->second.module != MD_MIRROR) return wrong_module(ep, MD_MIRROR, p->ri_mnum);
  const ResyncJob* j = find_resync_job(*s, it->first, kMirrorResync);
  // The division rounds down: 300 of 1200 blocks gives 25 percent done and 75 dirty. Without a job
  // the mirror reports 100 and 0, and a job with a total of 0 counts as done, which also avoids
  // dividing by zero.
  p->ri_percent_done = j == nullptr || j->total == 0 ? 100 : static_cast<int32_t>(j->done * 100 / j->total);
  // Regions not yet copied are the dirty ones.
  p->ri_percent_dirty = j == nullptr ? 0 : 100 - p->ri_percent_done;
  p->ri_flags = j == nullptr ? 0 : MD_RI_INPROGRESS;
  return 0;
}

}  // namespace mddrv
