// MD_IOC_CREATE_UNIT of the RAID module: a new RAID from the record the
// library built. The record must decode, its pre-write area must be the one
// the sizing gives for the columns it names (the smallest usable column,
// the slot size, a slot count the library can ask for), its columns must be
// in the name space, unused, big enough and not named twice. A RAID that is
// to keep its data (Okay) must find its own pre-write headers on its
// columns, in order; a new one (Initializing) gets them written and its
// columns zeroed by the resync worker. Nothing changes before every check.
#include <cstring>
#include <random>
#include <set>

#include "mddrv_ctl.h"
#include "namespace.h"
#include "raid_module.h"
#include "resync_worker.h"
#include "setdata.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {
namespace {

// The sizing of a new RAID's pre-write area for nslots slots: the
// segments per column it leaves.
uint64_t segs_for(uint64_t usable, uint32_t interlace, uint32_t slot, uint32_t nslots) {
  uint64_t p = (uint64_t{nslots} * slot + 1) & ~uint64_t{1};
  return usable < p ? 0 : (usable - p) / interlace;
}

// Blocks of a column device: a slice's, or a metadevice's of this set that
// may be a column (0 with ep filled when it may not).
int column_blocks(UnitCtx& c, dev_md_t dev, minor_t mnum, uint64_t& blocks, md_error_t* ep) {
  if (!is_meta_dev(dev)) {
    if (slice_blocks(dev, blocks) != 0) return reply::comp(ep, MDE_COMP_OPEN, mnum, dev);
    return 0;
  }
  minor_t child = MD_DEV_MINOR(dev);
  auto it = c.units.units.find(MD_MIN2UNIT(child));
  if (MD_MIN2SET(child) != c.setno || it == c.units.units.end() || it->second.rec.size() < MD_UN_HDR_SIZE)
    return reply::md(ep, MDE_MD_BAD_UNIT, child);
  const uint8_t* crec = it->second.rec.data();
  if ((md_be32_get(crec, MD_UN_CAPABILITIES_OFF) & MD_CAN_PARENT) == 0) return reply::md(ep, MDE_MD_BAD_UNIT, child);
  if (md_be32_get(crec, MD_UN_PARENT_OFF) != MD_NO_PARENT) return reply::md(ep, MDE_MD_IN_USE, child);
  blocks = md_be32_get(crec, MD_UN_TOTAL_BLOCKS_OFF);
  return 0;
}

}  // namespace

// The checks of columns from on: 0 with ep clear when they may be used.
// The smallest usable size of the original columns goes to *usablep.
int raid_check_columns(UnitCtx& c, const uint8_t* rec, const RaidLayout& l, uint32_t from, minor_t mnum,
                       uint64_t* usablep, md_error_t* ep) {
  const std::vector<std::string>& names = c.data->section(c.setno, kNamesSection);
  std::set<dev_md_t> seen;
  for (uint32_t i = 0; i < from; ++i) seen.insert(l.cols[i].dev);
  uint64_t smallest = UINT64_MAX;
  for (uint32_t i = from; i < l.cols.size(); ++i) {
    const RaidColumn& col = l.cols[i];
    auto get = [&](size_t f) { return md_be32_get(rec, raid_col(i, f)); };
    if (col.dev == MD_NODEV || col.key == MD_NOKEY || !names_have_key(names, col.key))
      return reply::dev(ep, MDE_DEV_NAMESPACE, col.dev);
    if (get(MD_RCOL_ORIG_DEV_OFF) != col.dev || get(MD_RCOL_HS_ID_OFF) != 0 ||
        get(MD_RCOL_ORIG_PW_START_OFF) != col.pw_start || get(MD_RCOL_ORIG_DATA_START_OFF) != col.data_start)
      return reply::md(ep, MDE_MD_BAD_RAID, mnum);
    if (!seen.insert(col.dev).second) return reply::use(ep, MDE_USE_REPEATED, col.dev);
    uint32_t user = 0;
    if (device_user(c.units, col.dev, ~0U, user) || is_spare(c.units, col.dev))
      return reply::use(ep, MDE_USE_OVERLAP, col.dev);
    uint64_t blocks = 0;
    column_blocks(c, col.dev, mnum, blocks, ep);
    if (reply::filled(ep)) return 0;
    if (blocks < col.pw_start || blocks - col.pw_start < uint64_t{l.pw_size} + l.col_blocks())
      return reply::sys(ep, ENOSPC);
    if (i < l.orig_ncol) smallest = std::min<uint64_t>(smallest, blocks - col.pw_start);
  }
  if (usablep != nullptr) *usablep = smallest;
  return 0;
}

int raid_create(md_i_create_unit_t* p) {
  md_error_t* ep = &p->mde;
  set_t setno = MD_MIN2SET(p->mnum);
  uint32_t unit = MD_MIN2UNIT(p->mnum);
  std::vector<uint8_t> rec;
  if (int answer = 0; !create_request_record(p, rec, answer)) return answer;
  RaidLayout l;
  RaidFault fault = decode_raid(rec.data(), rec.size(), l);
  if (fault == RaidFault::Short || fault == RaidFault::Length) return reply::sys(ep, EINVAL);
  if (fault != RaidFault::None) return reply::md(ep, MDE_MD_BAD_RAID, p->mnum);
  if (md_be32_get(rec.data(), MD_UN_SELF_ID_OFF) != p->mnum) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  bool init = l.state == MD_RUS_INIT;
  if (!init && l.state != MD_RUS_OKAY) return reply::md(ep, MDE_MD_BAD_RAID, p->mnum);
  for (uint32_t i = 0; i < l.cols.size(); ++i) {
    // Original columns start as the unit does; concatenated ones may start
    // initialising in a unit that keeps its data.
    uint32_t want = init ? MD_RCS_INIT : MD_RCS_OKAY;
    if (l.cols[i].state != want && !(i >= l.orig_ncol && l.cols[i].state == MD_RCS_INIT))
      return reply::md(ep, MDE_MD_BAD_RAID, p->mnum);
  }
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    if (c.units.units.count(unit) != 0) return reply::md(ep, MDE_MD_ALREADY_SETUP, p->mnum);
    if (l.hsp != static_cast<hsp_t>(-1) && (HSP_SET(l.hsp) != setno || c.units.pools.count(l.hsp) == 0))
      return reply::hsp(ep, MDE_HSP_BAD, l.hsp);
    uint64_t usable = 0;
    if (raid_check_columns(c, rec.data(), l, 0, p->mnum, &usable, ep) != 0 || reply::filled(ep)) return 0;
    // The pre-write area is what the sizing gives these columns.
    uint64_t d = l.col_blocks();
    uint64_t area = (usable - d) / 2 * 2;
    if (usable < d || l.pw_count != area / l.slot_size || l.segs > segs_for(usable, l.interlace, l.slot_size, MD_RAID_MIN_PW) ||
        l.segs < segs_for(usable, l.interlace, l.slot_size, MD_RAID_MAX_PW))
      return reply::md(ep, MDE_MD_BAD_RAID, p->mnum);
    uint32_t unique = 0;
    if (!init) {
      // Columns that keep their data: each must carry this RAID's header.
      std::vector<uint8_t> blk(MD_RPW_HDR_BYTES);
      for (uint32_t i = 0; i < l.cols.size(); ++i) {
        if (!raid_col_io(l.cols[i].dev, false, blk.data(), blk.size(), uint64_t{l.cols[i].pw_start} * 512))
          return reply::comp(ep, MDE_COMP_OPEN, p->mnum, l.cols[i].dev);
        if (i == 0) unique = md_be32_get(blk.data(), MD_RPW_UNIQUE_OFF);
        if (l.cols[i].state == MD_RCS_OKAY && !md_raid_pw_matches(blk.data(), rec.data(), rec.size(), i, unique))
          return reply::nothing(ep, MDE_RAID_ORDER);
      }
    } else {
      std::random_device rd;
      unique = rd();
    }
    clear_driver_owned_raid(rec);
    md_be32_put(rec.data(), kRaidUniqueOff, unique);
    md_be32_put(rec.data(), MD_UN_STATE_OFF, 0);
    // A RAID device may hold soft partitions.
    md_be32_put(rec.data(), MD_UN_CAPABILITIES_OFF, MD_CAN_PARENT | MD_CAN_SP);
    md_be32_put(rec.data(), MD_UN_PARENT_OFF, MD_NO_PARENT);
    if (!raid_write_headers(rec)) return reply::sys(ep, EIO);
    for (const RaidColumn& col : l.cols) set_parent(c.units, setno, col.dev, p->mnum);
    bool any_init = false;
    for (const RaidColumn& col : l.cols) any_init = any_init || col.state == MD_RCS_INIT;
    if (any_init) add_resync_job(c, ResyncJob{unit, kRaidInitJob, 0, d, 0});
    c.units.units[unit] = Unit{MD_RAID, std::move(rec)};
    c.changed = true;
    c.files[unit] = true;
    return 0;
  });
}

void clear_driver_owned_raid(std::vector<uint8_t>& rec) {
  constexpr std::pair<size_t, size_t> header[] = {{0, 8}, {16, 8}, {28, 4}, {38, 2}, {58, 6},
                                                  {76, 8}, {108, 4}, {128, 16}, {152, 56}};
  for (auto [off, len] : header) std::memset(rec.data() + off, 0, len);
  uint32_t ncol = md_be32_get(rec.data(), MD_RAID_NCOL_OFF);
  for (uint32_t i = 0; i < ncol; ++i) {
    std::memset(rec.data() + raid_col(i, 16), 0, 4);
    md_be32_put(rec.data(), raid_col(i, MD_RCOL_OWNED1_OFF), 0xffffffffU);
    std::memset(rec.data() + raid_col(i, MD_RCOL_OWNED2_OFF), 0, 8);
  }
}

}  // namespace mddrv
