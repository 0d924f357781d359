// What the mirror module knows about a set's mirrors besides their records:
// which submirror slots can be read and written, the resync that fills a
// submirror from the others, and what a failed component below does to
// its submirror.
//
// A submirror is read only while it is running with nothing erred (or
// holds the last good copy); it is written unless it is offline or erred,
// so a submirror being filled takes every write while the resync copies
// the rest. One resync job per mirror fills one slot at a time from a
// readable slot; the next slot waiting is taken up when it ends. The
// mirror's status bit MD_UN_RESYNC_ACTIVE is set while its job exists.
#pragma once

#include <cstdint>

#include "mirror_record.h"
#include "unit_store.h"

namespace mddrv {

// The kind of the mirrors' resync jobs.
extern const char kMirrorResync[];

// The stored record decoded as a mirror; false when the unit is not one.
bool mirror_of(const Unit& u, MirrorLayout& out);

inline bool slot_readable(uint32_t state) {
  return (state & SMS_LAST_ERRED) != 0 ||
         ((state & SMS_RUNNING) != 0 && (state & (SMS_OFFLINE | SMS_COMP_ERRED)) == 0);
}
inline bool slot_writable(uint32_t state) {
  return state != 0 && (state & SMS_OFFLINE) == 0 &&
         ((state & SMS_COMP_ERRED) == 0 || (state & SMS_LAST_ERRED) != 0);
}
// Waiting to be filled from the others.
constexpr uint32_t kSlotResyncStates = SMS_ATTACHED | SMS_COMP_RESYNC | SMS_OFFLINE_RESYNC;

// The slot holding dev, or -1.
int mirror_slot_of(const MirrorLayout& l, dev_md_t dev);

// Sets a slot's state and its time stamp in the mirror's record.
void set_slot_state(uint8_t* rec, uint32_t slot, uint32_t state);

// Starts the resync of the next slot waiting, unless the mirror's job runs;
// then sets the mirror's resync status bit from whether a job exists.
void mirror_next_resync(UnitCtx& c, uint32_t unit);

// A component of the stripe child (unit number in the set) has just been
// marked erred with no spare in its place: its submirror stops being read,
// or, when it held the last good copy, the component is Last Erred and the
// submirror keeps serving what it can.
void mirror_child_failed(SetUnits& s, uint32_t setno, uint32_t child, uint32_t comp);

}  // namespace mddrv
