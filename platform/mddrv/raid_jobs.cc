// The RAID module's background jobs, stepped by the resync worker over
// blocks of the columns' data areas: initialisation zeroes every
// initialising column, a resync rebuilds one column from the others, a
// regeneration writes every row's parity again. Each turns its columns Okay
// (and the unit) when it is done; a column that fails under a step is
// marked as the data path marks it, and the job is abandoned.
#include <algorithm>
#include <cerrno>

#include "raid_buffers.h"
#include "raid_module.h"
#include "resync_worker.h"
#include "unit_model.h"

namespace mddrv {

using raidbuf::Buf;
using raidbuf::kBlock;
using raidbuf::xor_of;

const char kRaidInitJob[] = "raid_init";
const char kRaidResyncJob[] = "raid_resync";
const char kRaidRegenJob[] = "raid_regen";

namespace {

uint8_t* job_rec(UnitCtx& c, const ResyncJob& j, RaidLayout& l) {
  auto it = c.units.units.find(j.unit);
  if (it == c.units.units.end() || !raid_of(it->second, l)) return nullptr;
  return it->second.rec.data();
}

void mark(uint8_t* rec, size_t off) {
  int32_t sec = 0, usec = 0;
  now(sec, usec);
  md_be32_put(rec, off, static_cast<uint32_t>(sec));
  md_be32_put(rec, off + 4, static_cast<uint32_t>(usec));
}

// A job's step fails on a column: it is marked as the data path would.
int step_failed(UnitCtx& c, const ResyncJob& j, uint32_t col) {
  raid_fail_column(c, j.unit, col);
  return EIO;
}

int init_step(UnitCtx& c, const ResyncJob& j, uint64_t from, uint64_t count) {
  RaidLayout l;
  if (job_rec(c, j, l) == nullptr) return ENXIO;
  Buf zeros(static_cast<size_t>(count * kBlock));
  for (uint32_t col = 0; col < l.cols.size(); ++col) {
    if (l.cols[col].state != MD_RCS_INIT) continue;
    if (!raid_col_io(l.cols[col].dev, true, zeros.data(), zeros.len, (uint64_t{l.cols[col].data_start} + from) * kBlock))
      return step_failed(c, j, col);
  }
  return 0;
}

void init_finish(UnitCtx& c, const ResyncJob& j, bool ok) {
  RaidLayout l;
  uint8_t* rec = job_rec(c, j, l);
  if (rec == nullptr) return;
  for (uint32_t col = 0; col < l.cols.size(); ++col) {
    if (l.cols[col].state != MD_RCS_INIT) continue;
    md_be32_put(rec, raid_col(col, MD_RCOL_STATE_OFF), ok ? MD_RCS_OKAY : MD_RCS_INIT_ERRED);
    mark(rec, raid_col(col, MD_RCOL_TIME_OFF));
  }
  if (l.state == MD_RUS_INIT) {
    md_be32_put(rec, MD_RAID_STATE_OFF, ok ? MD_RUS_OKAY : MD_RUS_DOI);
    mark(rec, MD_RAID_TIME_OFF);
  }
  c.changed = true;
}

// Rebuilds [from, from + count) of column target (or, for a regeneration,
// every row's parity) from the other columns.
int rebuild_step(UnitCtx& c, const ResyncJob& j, uint64_t from, uint64_t count, bool parity_only) {
  RaidLayout l;
  if (job_rec(c, j, l) == nullptr) return ENXIO;
  uint64_t il = l.interlace;
  for (uint64_t blk = from; blk < from + count;) {
    uint64_t row = blk / il;
    uint64_t n = std::min<uint64_t>(from + count - blk, (row + 1) * il - blk);
    uint32_t target = parity_only ? raid_parity_col(l, static_cast<uint32_t>(row)) : j.arg;
    if (target >= l.cols.size()) return EINVAL;
    size_t len = static_cast<size_t>(n * kBlock);
    std::vector<Buf> bufs;
    std::vector<uint8_t*> srcs;
    for (uint32_t col = 0; col < l.cols.size(); ++col) {
      bufs.emplace_back(len);
      if (col == target || l.cols[col].state == MD_RCS_INIT) continue;
      if (l.cols[col].state != MD_RCS_OKAY) return EIO;
      if (!raid_col_io(l.cols[col].dev, false, bufs[col].data(), len, (uint64_t{l.cols[col].data_start} + blk) * kBlock))
        return step_failed(c, j, col);
      srcs.push_back(bufs[col].data());
    }
    if (srcs.empty()) return EIO;
    xor_of(srcs, bufs[target].data(), len);
    if (!raid_col_io(l.cols[target].dev, true, bufs[target].data(), len,
                     (uint64_t{l.cols[target].data_start} + blk) * kBlock))
      return step_failed(c, j, target);
    blk += n;
  }
  return 0;
}

int resync_step(UnitCtx& c, const ResyncJob& j, uint64_t from, uint64_t count) {
  return rebuild_step(c, j, from, count, false);
}
int regen_step(UnitCtx& c, const ResyncJob& j, uint64_t from, uint64_t count) {
  return rebuild_step(c, j, from, count, true);
}

void resync_finish(UnitCtx& c, const ResyncJob& j, bool ok) {
  RaidLayout l;
  uint8_t* rec = job_rec(c, j, l);
  if (rec == nullptr || j.arg >= l.cols.size()) return;
  if (l.cols[j.arg].state == MD_RCS_RESYNC) {
    md_be32_put(rec, raid_col(j.arg, MD_RCOL_STATE_OFF), ok ? MD_RCS_OKAY : MD_RCS_ERRED);
    mark(rec, raid_col(j.arg, MD_RCOL_TIME_OFF));
  }
  bool whole = true;
  for (uint32_t col = 0; col < l.cols.size(); ++col)
    whole = whole && (md_be32_get(rec, raid_col(col, MD_RCOL_STATE_OFF)) == MD_RCS_OKAY);
  if (whole) {
    md_be32_put(rec, MD_RAID_STATE_OFF, MD_RUS_OKAY);
    mark(rec, MD_RAID_TIME_OFF);
  }
  c.changed = true;
}

void regen_finish(UnitCtx& c, const ResyncJob& j, bool) {
  RaidLayout l;
  uint8_t* rec = job_rec(c, j, l);
  if (rec == nullptr || l.state != MD_RUS_REGEN) return;
  md_be32_put(rec, MD_RAID_STATE_OFF, MD_RUS_OKAY);
  mark(rec, MD_RAID_TIME_OFF);
  c.changed = true;
}

}  // namespace

void register_raid_kinds() {
  register_resync_kind(kRaidInitJob, init_step, init_finish);
  register_resync_kind(kRaidResyncJob, resync_step, resync_finish);
  register_resync_kind(kRaidRegenJob, regen_step, regen_finish);
}

}  // namespace mddrv
