// Submirror slots, the next resync, and failures from below.
#include "mirror_model.h"

#include "resync_worker.h"
#include "simdev.h"
#include "unit_model.h"

namespace mddrv {

// The extern declaration in the header gives this constant external linkage. Without it, a const
// at namespace scope would be private to this file and mirror_params.cc could not use it.
const char kMirrorResync[] = "md_mirror";

bool mirror_of(const Unit& u, MirrorLayout& out) {
  return u.module == MD_MIRROR && decode_mirror(u.rec.data(), u.rec.size(), false, out) == MirrorFault::None;
}

// Empty slots, whose state is 0, are passed over, so a device number left in one cannot match.
int mirror_slot_of(const MirrorLayout& l, dev_md_t dev) {
  for (int i = 0; i < MD_MIRROR_NSUB; ++i)
    if (l.slots[i].state != 0 && l.slots[i].dev == dev) return i;
  return -1;
}

// Changes only the record's bytes. A MirrorLayout decoded earlier keeps the old state, so decode
// again before relying on it.
void set_slot_state(uint8_t* rec, uint32_t slot, uint32_t state) {
  int32_t sec = 0, usec = 0;
  now(sec, usec);
  md_be32_put(rec, MD_SM_FIELD(slot, MD_SM_STATE_OFF), state);
  md_be32_put(rec, MD_SM_FIELD(slot, MD_SM_TIME_OFF), static_cast<uint32_t>(sec));
  md_be32_put(rec, MD_SM_FIELD(slot, MD_SM_TIME_OFF + 4), static_cast<uint32_t>(usec));
}

void mirror_next_resync(UnitCtx& c, uint32_t unit) {
  auto it = c.units.units.find(unit);
  MirrorLayout l;
  if (it == c.units.units.end() || !mirror_of(it->second, l)) return;
  uint8_t* rec = it->second.rec.data();
  if (find_resync_job(c.units, unit, kMirrorResync) == nullptr) {
    bool source = false;
    // Without a readable slot there is nothing to copy from, and waiting slots are left waiting.
    for (const MirrorSlot& s : l.slots) source = source || slot_readable(s.state);
    for (uint32_t i = 0; source && i < MD_MIRROR_NSUB; ++i) {
      // A waiting slot that is also offline or erred is skipped, as it would miss the writes made
      // during the copy.
      if ((l.slots[i].state & kSlotResyncStates) == 0 || !slot_writable(l.slots[i].state)) continue;
      ResyncJob j;
      j.unit = unit;
      j.kind = kMirrorResync;
      // The job's argument is the slot being filled; mirror_replace compares it with the slot it
      // has just changed.
      j.arg = i;
      j.total = l.total_blocks;
      add_resync_job(c, j);
      break;
    }
  }
  uint32_t state = md_be32_get(rec, MD_UN_STATE_OFF) & ~MD_UN_RESYNC_ACTIVE;
  // Looked up again because the job may have been added just above.
  if (find_resync_job(c.units, unit, kMirrorResync) != nullptr) state |= MD_UN_RESYNC_ACTIVE;
  md_be32_put(rec, MD_UN_STATE_OFF, state);
  c.changed = true;
}

void mirror_child_failed(SetUnits& s, uint32_t setno, uint32_t child, uint32_t comp) {
  auto cit = s.units.find(child);
  StripeLayout cl;
  if (cit == s.units.end() || !stripe_of(cit->second, cl) || comp >= cl.ncomps) return;
  md_parent_t parent = md_be32_get(cit->second.rec.data(), MD_UN_PARENT_OFF);
  if (parent == MD_NO_PARENT || parent == MD_MULTI_PARENT || MD_MIN2SET(parent) != setno) return;
  auto mit = s.units.find(MD_MIN2UNIT(parent));
  MirrorLayout l;
  if (mit == s.units.end() || !mirror_of(mit->second, l)) return;
  int slot = mirror_slot_of(l, MD_MAKEDEV(MDSIM_MD_MAJOR, MD_MKMIN(setno, child)));
  if (slot < 0) return;
  bool other = false;
  for (int i = 0; i < MD_MIRROR_NSUB; ++i) other = other || (i != slot && slot_readable(l.slots[i].state));
  uint8_t* rec = mit->second.rec.data();
  uint32_t state = l.slots[slot].state;
  // A slot that is already unreadable takes this branch even with no other copy, since it was not
  // serving reads. Only its offline bit survives.
  if (other || !slot_readable(state)) {
    // Another copy serves the reads: this one waits for its repair, and
    // is filled again from the others once repaired.
    set_slot_state(rec, static_cast<uint32_t>(slot), (state & SMS_OFFLINE) | SMS_COMP_ERRED);
    return;
  }
  // The last readable copy is marked in both records. With SMS_LAST_ERRED set, slot_readable and
  // slot_writable still accept the slot despite SMS_COMP_ERRED.
  md_be32_put(cit->second.rec.data(), comp_field(cl, comp, MD_COMP_STATE_OFF), CS_LAST_ERRED);
  set_slot_state(rec, static_cast<uint32_t>(slot), SMS_COMP_ERRED | SMS_LAST_ERRED);
}

}  // namespace mddrv
