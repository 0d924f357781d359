// The RAID module's requests after creation: columns concatenated (grow),
// the pool changed, the parity regenerated, the resync status, and what a
// cleared or failing unit does to its columns (a spare standing in for an
// erred one). Replace and enable: raid_replace.cc.
//
// State rules: one column may be missing (erred) and the data stays whole
// through the parity; a second failure makes that column Last Erred and the
// unit's data is no longer whole. A replace or enable is refused while a job
// runs on the unit, for an Okay column while another needs repair, and in a
// Last Erred unit for the first erred column unless forced. An erred column
// of a unit with a pool gets a spare, rebuilt by a resync, while its own
// device stays its own (still in use, given back its place on replace and
// enable).
#include <cstring>

#include "namespace.h"
#include "raid_module.h"
#include "resync_worker.h"
#include "setdata.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {
namespace {

void stamp(uint8_t* rec, size_t off) {
  int32_t sec = 0, usec = 0;
  now(sec, usec);
  md_be32_put(rec, off, static_cast<uint32_t>(sec));
  md_be32_put(rec, off + 4, static_cast<uint32_t>(usec));
}

}  // namespace

void raid_set_col_state(uint8_t* rec, uint32_t col, uint32_t state) {
  md_be32_put(rec, raid_col(col, MD_RCOL_STATE_OFF), state);
  stamp(rec, raid_col(col, MD_RCOL_TIME_OFF));
}

void raid_set_unit_state(uint8_t* rec, uint32_t state) {
  md_be32_put(rec, MD_RAID_STATE_OFF, state);
  stamp(rec, MD_RAID_TIME_OFF);
}

bool raid_has_job(const SetUnits& s, uint32_t unit) {
  return find_resync_job(s, unit, kRaidInitJob) != nullptr || find_resync_job(s, unit, kRaidResyncJob) != nullptr ||
         find_resync_job(s, unit, kRaidRegenJob) != nullptr;
}

// The unit's RAID record, or 0 with ep filled.
Unit* raid_unit(UnitCtx& c, minor_t mnum, RaidLayout& l, md_error_t* ep) {
  auto it = c.units.units.find(MD_MIN2UNIT(mnum));
  if (it == c.units.units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, mnum), nullptr;
  if (it->second.module != MD_RAID) return wrong_module(ep, MD_RAID, mnum), nullptr;
  if (!raid_of(it->second, l)) return reply::md(ep, MDE_MD_BAD_RAID, mnum), nullptr;
  return &it->second;
}

// The column's own device takes its place again; the spare that stood in
// goes back to its pools in state.
void raid_give_back_spare(UnitCtx& c, uint8_t* rec, const RaidLayout& l, uint32_t col, uint32_t state) {
  const RaidColumn& rc = l.cols[col];
  if (rc.hs_key == MD_NOKEY) return;
  set_spare_state(c.units, rc.dev, state);
  auto put = [&](size_t f, uint32_t v) { md_be32_put(rec, raid_col(col, f), v); };
  put(MD_RCOL_DEV_OFF, rc.orig_dev);
  put(MD_RCOL_PW_START_OFF, rc.orig_pw_start);
  put(MD_RCOL_DATA_START_OFF, rc.orig_pw_start + l.pw_size);
  for (size_t f : {MD_RCOL_HS_ID_OFF, MD_RCOL_HS_KEY_OFF, MD_RCOL_HS_PW_START_OFF, MD_RCOL_HS_DATA_START_OFF}) put(f, 0);
}

namespace {

// The first available spare of the unit's pool with room for a column
// takes erred column col's place and is rebuilt there. True when one did.
bool take_spare(UnitCtx& c, uint32_t unit, std::vector<uint8_t>& rec, const RaidLayout& l, uint32_t col) {
  auto pool = c.units.pools.find(l.hsp);
  if (l.hsp == static_cast<hsp_t>(-1) || pool == c.units.pools.end()) return false;
  for (const Spare& sp : pool->second.spares) {
    uint32_t user = 0;
    if (sp.state != HSS_AVAILABLE || sp.start < 0 ||
        int64_t{sp.blocks} - sp.start < int64_t{l.pw_size} + static_cast<int64_t>(l.col_blocks()) ||
        device_user(c.units, sp.dev, ~0U, user))
      continue;
    auto put = [&](size_t f, uint32_t v) { md_be32_put(rec.data(), raid_col(col, f), v); };
    auto start = static_cast<uint32_t>(sp.start);
    put(MD_RCOL_HS_ID_OFF, sp.key);
    put(MD_RCOL_HS_KEY_OFF, sp.key);
    put(MD_RCOL_HS_PW_START_OFF, start);
    put(MD_RCOL_HS_DATA_START_OFF, start + l.pw_size);
    put(MD_RCOL_DEV_OFF, sp.dev);
    put(MD_RCOL_PW_START_OFF, start);
    put(MD_RCOL_DATA_START_OFF, start + l.pw_size);
    raid_set_col_state(rec.data(), col, MD_RCS_RESYNC);
    set_spare_state(c.units, sp.dev, HSS_INUSE);
    add_resync_job(c, ResyncJob{unit, kRaidResyncJob, col, l.col_blocks(), 0});
    // A spare that cannot take the header fails in turn under the data path.
    (void)raid_write_headers(rec);
    return true;
  }
  return false;
}

}  // namespace

bool raid_of(const Unit& u, RaidLayout& out) {
  return u.module == MD_RAID && !u.rec.empty() && decode_raid(u.rec.data(), u.rec.size(), out) == RaidFault::None;
}

bool raid_device_user(const SetUnits& s, dev_md_t dev, uint32_t except, uint32_t& user) {
  for (const auto& [u, unit] : s.units) {
    RaidLayout l;
    if (u == except || !raid_of(unit, l)) continue;
    for (const RaidColumn& col : l.cols)
      if (col.dev == dev || col.orig_dev == dev) {
        user = u;
        return true;
      }
  }
  return false;
}

void raid_clear(UnitCtx& c, uint32_t unit) {
  auto it = c.units.units.find(unit);
  RaidLayout l;
  if (it == c.units.units.end() || !raid_of(it->second, l)) return;
  for (const RaidColumn& col : l.cols) {
    set_parent(c.units, c.setno, col.orig_dev, MD_NO_PARENT);
    if (col.hs_key != MD_NOKEY) set_spare_state(c.units, col.dev, HSS_AVAILABLE);
  }
  drop_resync_jobs(c, unit);
}

bool raid_fail_column(UnitCtx& c, uint32_t unit, uint32_t col) {
  auto it = c.units.units.find(unit);
  RaidLayout l;
  if (it == c.units.units.end() || !raid_of(it->second, l) || col >= l.cols.size()) return false;
  uint8_t* rec = it->second.rec.data();
  uint32_t was = l.cols[col].state;
  if (was == MD_RCS_ERRED || was == MD_RCS_LAST_ERRED || was == MD_RCS_INIT_ERRED) return true;
  if (l.cols[col].hs_key != MD_NOKEY) {
    // The spare standing in failed: it is broken, the column its own again.
    raid_give_back_spare(c, rec, l, col, HSS_BROKEN);
    raid_of(it->second, l);
  }
  if (was == MD_RCS_INIT) {
    // Initialisation cannot finish on this column.
    raid_set_col_state(rec, col, MD_RCS_INIT_ERRED);
    if (l.state == MD_RUS_INIT) raid_set_unit_state(rec, MD_RUS_DOI);
    c.changed = true;
    return true;
  }
  bool other_missing = false;
  for (uint32_t i = 0; i < l.cols.size(); ++i)
    if (i != col && l.cols[i].state != MD_RCS_OKAY && l.cols[i].state != MD_RCS_INIT) other_missing = true;
  if (was == MD_RCS_RESYNC) {
    // The column being rebuilt failed again: it is erred, the rebuild stops.
    drop_resync_jobs(c, unit);
    raid_set_col_state(rec, col, MD_RCS_ERRED);
    raid_set_unit_state(rec, other_missing ? MD_RUS_LAST_ERRED : MD_RUS_ERRED);
    if (!other_missing) take_spare(c, unit, it->second.rec, l, col);
  } else if (other_missing) {
    // A second column: what it held can no longer be rebuilt.
    drop_resync_jobs(c, unit);
    raid_set_col_state(rec, col, MD_RCS_LAST_ERRED);
    raid_set_unit_state(rec, MD_RUS_LAST_ERRED);
  } else {
    if (find_resync_job(c.units, unit, kRaidRegenJob) != nullptr) drop_resync_jobs(c, unit);
    raid_set_col_state(rec, col, MD_RCS_ERRED);
    raid_set_unit_state(rec, MD_RUS_ERRED);
    take_spare(c, unit, it->second.rec, l, col);
  }
  c.changed = true;
  return true;
}

void raid_status(const SetUnits& s, uint32_t unit, md_resync_ioctl_t* p) {
  p->ri_percent_done = 100;
  p->ri_percent_dirty = 0;
  p->ri_flags = 0;
  const ResyncJob* j = find_resync_job(s, unit, kRaidInitJob);
  uint32_t flag = MD_RI_INITIALIZE;
  if (j == nullptr) j = find_resync_job(s, unit, kRaidResyncJob), flag = MD_RI_INPROGRESS;
  if (j == nullptr) j = find_resync_job(s, unit, kRaidRegenJob), flag = 0;
  if (j == nullptr) return;
  p->ri_flags = flag;
  p->ri_percent_done = j->total == 0 ? 100 : static_cast<int32_t>(j->done * 100 / j->total);
}

int raid_grow(md_i_grow_unit_t* p) {
  md_error_t* ep = &p->mde;
  set_t setno = MD_MIN2SET(p->mnum);
  if (p->mdp == 0) {
    // A plain grow: the columns are what they were.
    return with_units(ep, setno, false, [&](UnitCtx& c) {
      RaidLayout l;
      raid_unit(c, p->mnum, l, ep);
      return 0;
    });
  }
  if (p->size < MD_RAID_COLS_OFF || p->size > kMaxUnitRecord || p->nrows != 0 || p->npar != 0)
    return reply::sys(ep, EINVAL);
  const auto* src = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(p->mdp));
  std::vector<uint8_t> add(src, src + p->size);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    RaidLayout ol, nl;
    Unit* u = raid_unit(c, p->mnum, ol, ep);
    if (u == nullptr) return 0;
    if (raid_has_job(c.units, MD_MIN2UNIT(p->mnum))) return reply::md(ep, MDE_MD_RESYNC_ACTIVE, p->mnum);
    const std::vector<uint8_t>& old = u->rec;
    // The old record stays what it is: only the new columns, the size, the
    // column count and the geometry come from the request.
    std::vector<uint8_t> rec = old;
    rec.resize(add.size());
    if (add.size() <= old.size()) return reply::md(ep, MDE_MD_BAD_RAID, p->mnum);
    for (auto [off, width] : std::initializer_list<std::pair<size_t, size_t>>{
             {MD_UN_SIZE_OFF, 4}, {MD_UN_TOTAL_BLOCKS_OFF, 4}, {MD_UN_ACTUAL_BLOCKS_OFF, 4}, {MD_UN_NHEAD_OFF, 10},
             {MD_RAID_NCOL_OFF, 4}})
      std::memcpy(rec.data() + off, add.data() + off, width);
    std::memcpy(rec.data() + old.size(), add.data() + old.size(), add.size() - old.size());
    if (decode_raid(rec.data(), rec.size(), nl) != RaidFault::None || nl.cols.size() <= ol.cols.size() ||
        nl.total_blocks < ol.total_blocks)
      return reply::md(ep, MDE_MD_BAD_RAID, p->mnum);
    for (uint32_t i = static_cast<uint32_t>(ol.cols.size()); i < nl.cols.size(); ++i) {
      if (nl.cols[i].state != MD_RCS_INIT) return reply::md(ep, MDE_MD_BAD_RAID, p->mnum);
      md_be32_put(rec.data(), raid_col(i, MD_RCOL_OWNED1_OFF), 0xffffffffU);
      std::memset(rec.data() + raid_col(i, 16), 0, 4);
      std::memset(rec.data() + raid_col(i, MD_RCOL_OWNED2_OFF), 0, 8);
    }
    if (raid_check_columns(c, rec.data(), nl, static_cast<uint32_t>(ol.cols.size()), p->mnum, nullptr, ep) != 0 ||
        reply::filled(ep))
      return 0;
    if (!raid_write_headers(rec)) return reply::sys(ep, EIO);
    for (uint32_t i = static_cast<uint32_t>(ol.cols.size()); i < nl.cols.size(); ++i)
      set_parent(c.units, setno, nl.cols[i].dev, p->mnum);
    add_resync_job(c, ResyncJob{MD_MIN2UNIT(p->mnum), kRaidInitJob, 0, nl.col_blocks(), 0});
    u->rec = std::move(rec);
    c.changed = true;
    return 0;
  });
}

int raid_set_params(md_raid_params_t* p) {
  md_error_t* ep = &p->mde;
  set_t setno = MD_MIN2SET(p->mnum);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    RaidLayout l;
    Unit* u = raid_unit(c, p->mnum, l, ep);
    if (u == nullptr || p->change_hsp_id == 0 || p->hsp_id == l.hsp) return 0;
    if (p->hsp_id != static_cast<hsp_t>(-1) && (HSP_SET(p->hsp_id) != setno || c.units.pools.count(p->hsp_id) == 0))
      return reply::hsp(ep, MDE_HSP_BAD, p->hsp_id);
    for (const RaidColumn& col : l.cols)
      if (col.hs_key != MD_NOKEY) return reply::md(ep, MDE_MD_HS_IN_USE, p->mnum);
    md_be32_put(u->rec.data(), MD_RAID_HSP_ID_OFF, p->hsp_id);
    c.changed = true;
    return 0;
  });
}

int raid_regen(void* data) {
  auto* p = static_cast<md_regen_param_t*>(data);
  md_error_t* ep = &p->mde;
  if (std::string(p->md_driver.md_driver) != MD_RAID) return reply::refuse(ENOTTY);
  set_t setno = MD_MIN2SET(p->mnum);
  if (p->md_driver.setno != setno) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    RaidLayout l;
    Unit* u = raid_unit(c, p->mnum, l, ep);
    if (u == nullptr) return 0;
    uint32_t unit = MD_MIN2UNIT(p->mnum);
    if (raid_has_job(c.units, unit)) return reply::md(ep, MDE_MD_RESYNC_ACTIVE, p->mnum);
    for (const RaidColumn& col : l.cols)
      if (col.state != MD_RCS_OKAY) return reply::md(ep, MDE_MD_NOT_OKAY, p->mnum);
    raid_set_unit_state(u->rec.data(), MD_RUS_REGEN);
    add_resync_job(c, ResyncJob{unit, kRaidRegenJob, 0, l.col_blocks(), 0});
    c.changed = true;
    return 0;
  });
}

}  // namespace mddrv
