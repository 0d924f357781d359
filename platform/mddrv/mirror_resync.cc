// The mirrors' resync: a job fills the submirror in its slot (the job's
// word) from a readable submirror, a step of blocks at a time under the
// driver lock; at its end the submirror is running and the next one
// waiting is taken up.
#include <vector>

#include "mirror_model.h"
#include "resync_worker.h"
#include "unit_io.h"
#include "unit_model.h"

namespace mddrv {
namespace {

constexpr uint64_t kBlock = 512;
// Blocks moved by one read and one write of a step.
constexpr uint64_t kChunk = 256;

// A failure met by a step: the component is marked, as the data path
// marks it, and the job given up (the next one starts if it can).
int failed_under(UnitCtx& c, const IoFault& f) {
  if (f.failed && !fail_component(c.units, f.unit, f.comp)) mirror_child_failed(c.units, c.setno, f.unit, f.comp);
  c.changed = true;
  return EIO;
}

int mirror_step(UnitCtx& c, const ResyncJob& job, uint64_t from, uint64_t count) {
  auto it = c.units.units.find(job.unit);
  MirrorLayout l;
  if (it == c.units.units.end() || !mirror_of(it->second, l) || job.arg >= MD_MIRROR_NSUB) return ENXIO;
  const MirrorSlot& target = l.slots[job.arg];
  if ((target.state & kSlotResyncStates) == 0 || !slot_writable(target.state)) return EIO;
  int source = -1;
  for (int i = 0; i < MD_MIRROR_NSUB && source < 0; ++i)
    if (i != static_cast<int>(job.arg) && slot_readable(l.slots[i].state)) source = i;
  if (source < 0) return EIO;
  uint32_t src_unit = MD_MIN2UNIT(MD_DEV_MINOR(l.slots[source].dev));
  uint32_t dst_unit = MD_MIN2UNIT(MD_DEV_MINOR(target.dev));
  std::vector<char> buf(kChunk * kBlock);
  for (uint64_t at = from; at < from + count; at += kChunk) {
    size_t len = static_cast<size_t>(std::min(kChunk, from + count - at) * kBlock);
    IoFault f;
    ssize_t n = unit_transfer(c.units, c.setno, src_unit, false, buf.data(), len, at * kBlock, f);
    if (n != static_cast<ssize_t>(len)) return failed_under(c, f);
    n = unit_transfer(c.units, c.setno, dst_unit, true, buf.data(), len, at * kBlock, f);
    if (n != static_cast<ssize_t>(len)) return failed_under(c, f);
  }
  return 0;
}

void mirror_finish(UnitCtx& c, const ResyncJob& job, bool ok) {
  auto it = c.units.units.find(job.unit);
  MirrorLayout l;
  if (it == c.units.units.end() || !mirror_of(it->second, l) || job.arg >= MD_MIRROR_NSUB) return;
  uint32_t state = l.slots[job.arg].state;
  if (ok && (state & kSlotResyncStates) != 0 && slot_writable(state))
    set_slot_state(it->second.rec.data(), job.arg, SMS_RUNNING);
  // The job is gone from the list by now: the next slot may start.
  c.changed = true;
  mirror_next_resync(c, job.unit);
}

}  // namespace

void register_mirror_resync() { register_resync_kind(kMirrorResync, mirror_step, mirror_finish); }

}  // namespace mddrv
