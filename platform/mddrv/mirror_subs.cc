// MD_IOC_ONLINE_SUB, MD_IOC_OFFLINE_SUB, MD_IOC_ATTACH_SUB and
// MD_IOC_DETACH_SUB: submirrors taken out of service and back, added and
// removed. Nothing is allowed that leaves the mirror without a readable
// submirror; a submirror that comes back or is added is filled from the
// others by the mirror's resync.
#include "mirror_handlers.h"
#include "mirror_model.h"
#include "resync_worker.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {
namespace {

// Runs fn(c, rec, layout) on the request's mirror under the driver lock.
template <typename Block, typename Fn>
int on_mirror(Block* p, Fn&& fn) {
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  set_t setno = MD_MIN2SET(p->mnum);
  if (p->md_driver.setno != setno) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  if (module != MD_MIRROR) return reply::refuse(ENOTTY);  // only mirrors have submirrors
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    uint32_t unit = MD_MIN2UNIT(p->mnum);
    auto it = c.units.units.find(unit);
    if (it == c.units.units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->mnum);
    MirrorLayout l;
    if (!mirror_of(it->second, l)) return reply::md(ep, MDE_MD_NOT_MIRROR, p->mnum);
    int rc = fn(c, it->second.rec.data(), l);
    if (rc == 0 && !reply::filled(ep)) mirror_next_resync(c, unit);
    return rc;
  });
}

// Whether a slot other than slot can be read.
bool other_readable(const MirrorLayout& l, int slot) {
  for (int i = 0; i < MD_MIRROR_NSUB; ++i)
    if (i != slot && slot_readable(l.slots[i].state)) return true;
  return false;
}

}  // namespace

int mirror_offline(void* data) {
  auto* p = static_cast<md_i_sub_t*>(data);
  md_error_t* ep = &p->mde;
  return on_mirror(p, [&](UnitCtx& c, uint8_t* rec, const MirrorLayout& l) {
    int slot = mirror_slot_of(l, p->submirror);
    if (slot < 0) return reply::md(ep, MDE_MD_NO_SUBMIRROR, p->mnum);
    uint32_t state = l.slots[slot].state;
    if ((state & SMS_OFFLINE) != 0) return 0;
    if (!other_readable(l, slot)) return reply::md(ep, MDE_MD_NO_READABLE, p->mnum);
    // A resync filling it stops; it is filled whole once it is back.
    const ResyncJob* j = find_resync_job(c.units, MD_MIN2UNIT(p->mnum), kMirrorResync);
    if (j != nullptr && j->arg == static_cast<uint32_t>(slot)) drop_resync_jobs(c, MD_MIN2UNIT(p->mnum));
    set_slot_state(rec, static_cast<uint32_t>(slot), SMS_OFFLINE | (state & SMS_COMP_ERRED));
    c.changed = true;
    return 0;
  });
}

int mirror_online(void* data) {
  auto* p = static_cast<md_i_sub_t*>(data);
  md_error_t* ep = &p->mde;
  return on_mirror(p, [&](UnitCtx& c, uint8_t* rec, const MirrorLayout& l) {
    int slot = mirror_slot_of(l, p->submirror);
    if (slot < 0) return reply::md(ep, MDE_MD_NO_SUBMIRROR, p->mnum);
    uint32_t state = l.slots[slot].state;
    if ((state & SMS_OFFLINE) == 0) return 0;
    // An erred one stays in maintenance; a whole one catches up.
    set_slot_state(rec, static_cast<uint32_t>(slot), (state & SMS_COMP_ERRED) != 0 ? SMS_COMP_ERRED : SMS_OFFLINE_RESYNC);
    c.changed = true;
    return 0;
  });
}

int mirror_attach(void* data) {
  auto* p = static_cast<md_i_attach_sub_t*>(data);
  md_error_t* ep = &p->mde;
  return on_mirror(p, [&](UnitCtx& c, uint8_t* rec, const MirrorLayout& l) {
    if (mirror_slot_of(l, p->submirror) >= 0) return reply::md(ep, MDE_MD_IN_USE, MD_DEV_MINOR(p->submirror));
    int free_slot = -1;
    for (int i = MD_MIRROR_NSUB - 1; i >= 0; --i)
      if (l.slots[i].state == 0) free_slot = i;
    if (free_slot < 0) return reply::md(ep, MDE_MD_MAX_SUBMIRRORS, p->mnum);
    check_submirror(c, p->key, p->submirror, l.total_blocks, p->mnum, ep);
    if (reply::filled(ep)) return 0;
    md_be32_put(rec, MD_SM_FIELD(free_slot, MD_SM_KEY_OFF), p->key);
    md_be32_put(rec, MD_SM_FIELD(free_slot, MD_SM_DEV_OFF), p->submirror);
    md_be32_put(rec, MD_SM_FIELD(free_slot, MD_SM_FLAGS_OFF), 0);
    set_slot_state(rec, static_cast<uint32_t>(free_slot), SMS_ATTACHED);
    set_parent(c.units, c.setno, p->submirror, p->mnum);
    c.changed = true;
    return 0;
  });
}

int mirror_detach(void* data) {
  auto* p = static_cast<md_i_sub_t*>(data);
  md_error_t* ep = &p->mde;
  return on_mirror(p, [&](UnitCtx& c, uint8_t* rec, const MirrorLayout& l) {
    int slot = mirror_slot_of(l, p->submirror);
    if (slot < 0) return reply::md(ep, MDE_MD_NO_SUBMIRROR, p->mnum);
    if (!other_readable(l, slot)) return reply::md(ep, MDE_MD_LAST_SUBMIRROR_DETACH, p->mnum);
    const ResyncJob* j = find_resync_job(c.units, MD_MIN2UNIT(p->mnum), kMirrorResync);
    if (j != nullptr && j->arg == static_cast<uint32_t>(slot)) drop_resync_jobs(c, MD_MIN2UNIT(p->mnum));
    std::fill(rec + MD_SM_FIELD(slot, 0), rec + MD_SM_FIELD(slot, MD_MIRROR_SM_SIZE), 0);
    set_parent(c.units, c.setno, p->submirror, MD_NO_PARENT);
    c.changed = true;
    return 0;
  });
}

}  // namespace mddrv
