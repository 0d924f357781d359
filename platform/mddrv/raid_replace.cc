// MD_IOC_REPLACE_COMP of the RAID module: a column replaced by another
// device, or enabled again on its own, and rebuilt by a resync (a column
// whose initialisation failed is initialised again instead). The driver
// measures the new device itself, whether the caller checked it or not,
// and gives back a spare that stood in for the column.
#include "namespace.h"
#include "raid_module.h"
#include "resync_worker.h"
#include "setdata.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {

// Replaces or enables a column in one pass: find it, refuse by state, check and measure the
// device, then rewrite the column's fields, queue its rebuild and write the headers. The state and
// device checks come before the first change to the record. The layout l is a snapshot from before
// the changes, so later steps still read the old device and states from it while rec takes the new
// ones.
int raid_replace(md_replace_params_t* p) {
  md_error_t* ep = &p->mde;
  set_t setno = MD_MIN2SET(p->mnum);
  if (p->cmd > MD_RAID_ENABLE_FORCE) return reply::sys(ep, EINVAL);
  bool enable = p->cmd == MD_RAID_ENABLE || p->cmd == MD_RAID_ENABLE_FORCE;
  bool force = p->cmd == MD_RAID_REPLACE_FORCE || p->cmd == MD_RAID_ENABLE_FORCE;
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    RaidLayout l;
    Unit* u = raid_unit(c, p->mnum, l, ep);
    // raid_unit has already filled ep.
    if (u == nullptr) return 0;
    uint32_t unit = MD_MIN2UNIT(p->mnum);
    // The column count stands for not found. The caller may name either the device in use or the
    // column's own one.
    uint32_t col = static_cast<uint32_t>(l.cols.size());
    for (uint32_t i = 0; i < l.cols.size(); ++i)
      if (l.cols[i].dev == p->old_dev || l.cols[i].orig_dev == p->old_dev) col = i;
    if (col == l.cols.size()) return reply::comp(ep, MDE_COMP_NOT_FOUND, p->mnum, p->old_dev);
    if (raid_has_job(c.units, unit)) return reply::md(ep, MDE_MD_RESYNC_ACTIVE, p->mnum);
    if (l.state == MD_RUS_DOI) return reply::md(ep, MDE_MD_NOT_OKAY, p->mnum);
    uint32_t st = l.cols[col].state;
    bool other_missing = false;
    for (uint32_t i = 0; i < l.cols.size(); ++i)
      if (i != col && l.cols[i].state != MD_RCS_OKAY) other_missing = true;
    // A rebuild reads the other columns, so an Okay one is not given up while another is missing.
    if (st == MD_RCS_OKAY && other_missing) return reply::comp(ep, MDE_COMP_ERRED_FIRST, p->mnum, p->old_dev);
    if (st == MD_RCS_LAST_ERRED) {
      for (uint32_t i = 0; i < l.cols.size(); ++i)
        if (l.cols[i].state == MD_RCS_ERRED) return reply::comp(ep, MDE_COMP_BAD_STATE, p->mnum, p->old_dev);
    }
    // Rebuilding this column means reading the one that failed last, which only a forced request
    // accepts.
    if (st == MD_RCS_ERRED && l.state == MD_RUS_LAST_ERRED && !force) return reply::md(ep, MDE_MD_NEED_FORCE, p->mnum);
    dev_md_t dev = enable ? p->old_dev : p->new_dev;
    mdkey_t key = enable ? l.cols[col].key : p->new_key;
    uint32_t user = 0;
    // A device that stays in its column would be found as in use by this very unit, so only a
    // different one is checked.
    if (dev != p->old_dev && (device_user(c.units, dev, ~0U, user) || is_spare(c.units, dev)))
      return reply::use(ep, MDE_USE_OVERLAP, dev);
    if (!enable && (key == MD_NOKEY || !names_have_key(c.data->section(setno, kNamesSection), key)))
      return reply::dev(ep, MDE_DEV_NAMESPACE, dev);
    // The driver measures the device itself, checked or not by the caller.
    uint64_t blocks = 0;
    // A metadevice is not measured as a slice; its size comes from its own unit record. A slice
    // gets in here only when measuring it failed.
    if (is_meta_dev(dev) || slice_blocks(dev, blocks) != 0) {
      if (!is_meta_dev(dev)) return reply::comp(ep, MDE_COMP_OPEN, p->mnum, dev);
      auto cu = c.units.units.find(MD_MIN2UNIT(MD_DEV_MINOR(dev)));
      if (cu == c.units.units.end() || cu->second.rec.size() < MD_UN_HDR_SIZE) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
      blocks = md_be32_get(cu->second.rec.data(), MD_UN_TOTAL_BLOCKS_OFF);
    }
    uint64_t pw_start = enable ? l.cols[col].orig_pw_start : static_cast<uint64_t>(p->start_blk < 0 ? 0 : p->start_blk);
    // The start is compared before the unsigned subtraction, which would wrap otherwise. With
    // start 16, an area of 364 and 3200 data blocks, the device needs 3580 blocks.
    if (p->start_blk < 0 || blocks < pw_start || blocks - pw_start < uint64_t{l.pw_size} + l.col_blocks())
      return reply::comp(ep, MDE_COMP_TOO_SMALL, p->mnum, dev);
    uint8_t* rec = u->rec.data();
    auto put = [&](size_t f, uint32_t v) { md_be32_put(rec, raid_col(col, f), v); };
    // Must precede the writes below: it puts the old device and starts back, which would overwrite
    // the new ones.
    raid_give_back_spare(c, rec, l, col, HSS_AVAILABLE);
    // Cleared before the new parent is set, since an enable can name the same device in both
    // calls.
    set_parent(c.units, setno, l.cols[col].orig_dev, MD_NO_PARENT);
    set_parent(c.units, setno, dev, p->mnum);
    put(MD_RCOL_ORIG_DEV_OFF, dev);
    put(MD_RCOL_DEV_OFF, dev);
    put(MD_RCOL_ORIG_KEY_OFF, key);
    put(MD_RCOL_ORIG_PW_START_OFF, static_cast<uint32_t>(pw_start));
    put(MD_RCOL_PW_START_OFF, static_cast<uint32_t>(pw_start));
    put(MD_RCOL_ORIG_DATA_START_OFF, static_cast<uint32_t>(pw_start + l.pw_size));
    put(MD_RCOL_DATA_START_OFF, static_cast<uint32_t>(pw_start + l.pw_size));
    put(MD_RCOL_HS_ID_OFF, 0);
    // rebuild_step stops at a column in this state, so the resync queued below could not run
    // without the change.
    if (force) {
      // Forced: the columns that failed last are trusted to read again.
      for (uint32_t i = 0; i < l.cols.size(); ++i)
        if (i != col && l.cols[i].state == MD_RCS_LAST_ERRED) raid_set_col_state(rec, i, MD_RCS_OKAY);
    }
    if (st == MD_RCS_INIT_ERRED || st == MD_RCS_INIT) {
      raid_set_col_state(rec, col, MD_RCS_INIT);
      // init_step picks its columns by their state, so the job carries no column; a resync names
      // its target.
      add_resync_job(c, ResyncJob{unit, kRaidInitJob, 0, l.col_blocks(), 0});
    } else {
      raid_set_col_state(rec, col, MD_RCS_RESYNC);
      add_resync_job(c, ResyncJob{unit, kRaidResyncJob, col, l.col_blocks(), 0});
    }
    // resync_finish turns the unit Okay once every column is.
    if (l.state == MD_RUS_LAST_ERRED) raid_set_unit_state(rec, MD_RUS_ERRED);
    // Comes after the field writes because the headers are built from the record's starts.
    if (!raid_write_headers(u->rec)) return reply::comp(ep, MDE_COMP_OPEN, p->mnum, dev);
    c.changed = true;
    return 0;
  });
}

}  // namespace mddrv
