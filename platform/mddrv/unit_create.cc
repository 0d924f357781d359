// MD_IOC_CREATE_UNIT: a new stripe or concatenation from the record the
// library built. Every check comes before anything is changed; the unit
// stands once the set's database holds it.
#include <cstring>
#include <set>

#include "mddrv_ctl.h"
#include "namespace.h"
#include "raid_module.h"
#include "setdata.h"
#include "trans_model.h"
#include "sp_unit.h"
#include "mirror_handlers.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {
namespace {

// Driver-owned bytes of the header and of each component: what the library
// sent there is not the driver's and is cleared.
constexpr std::pair<size_t, size_t> kHeaderOwned[] = {{0, 8}, {16, 8}, {28, 4}, {38, 2}, {58, 6}, {76, 4}};
// These offsets count from the start of a component, not of the record: comp_field turns them into
// record offsets. Bytes 12 to 23 and 32 to 35 of a component are cleared.
constexpr std::pair<size_t, size_t> kCompOwned[] = {{12, 12}, {32, 4}};

// The checks of one component; 0 with ep clear when it may be used.
int check_component(UnitCtx& c, const std::vector<std::string>& names, const uint8_t* rec, const StripeLayout& l,
                    uint32_t comp, uint32_t per_comp, minor_t mnum, md_error_t* ep) {
  mdkey_t key = md_be32_get(rec, comp_field(l, comp, MD_COMP_KEY_OFF));
  dev_md_t dev = md_be32_get(rec, comp_field(l, comp, MD_COMP_DEV_OFF));
  uint32_t start = md_be32_get(rec, comp_field(l, comp, MD_COMP_START_OFF));
  if (dev == MD_NODEV || key == MD_NOKEY || !names_have_key(names, key))
    return reply::dev(ep, MDE_DEV_NAMESPACE, dev);
  // A new component must arrive okay and with no spare standing in for it; a record that says
  // otherwise is refused as a bad stripe.
  if (md_be32_get(rec, comp_field(l, comp, MD_COMP_STATE_OFF)) != CS_OKAY ||
      md_be32_get(rec, comp_field(l, comp, MD_COMP_HS_ACTIVE_OFF)) != 0)
    return reply::md(ep, MDE_MD_BAD_STRIPE, mnum);
  uint32_t user = 0;
  // ~0U excepts no unit from the search, unlike the trans checks, which pass the unit itself.
  if (device_user(c.units, dev, ~0U, user) || is_spare(c.units, dev))
    return reply::use(ep, MDE_USE_OVERLAP, dev);
  uint64_t blocks = 0;
  if (is_meta_dev(dev)) {
    // A metadevice below: one of the set's units that may take a parent
    // and has none.
    minor_t child = MD_DEV_MINOR(dev);
    auto it = c.units.units.find(MD_MIN2UNIT(child));
    if (MD_MIN2SET(child) != c.setno || it == c.units.units.end() || it->second.rec.size() < MD_UN_HDR_SIZE)
      return reply::md(ep, MDE_MD_BAD_UNIT, child);
    const uint8_t* crec = it->second.rec.data();
    if ((md_be32_get(crec, MD_UN_CAPABILITIES_OFF) & MD_CAN_PARENT) == 0) return reply::md(ep, MDE_MD_BAD_UNIT, child);
    if (md_be32_get(crec, MD_UN_PARENT_OFF) != MD_NO_PARENT) return reply::md(ep, MDE_MD_IN_USE, child);
    blocks = md_be32_get(crec, MD_UN_TOTAL_BLOCKS_OFF);
  } else if (slice_blocks(dev, blocks) != 0) {
    return reply::comp(ep, MDE_COMP_OPEN, mnum, dev);
  }
  // The sum is 64-bit so it cannot wrap. A start of 100 with 1000 blocks per component needs 1100
  // blocks: a device of exactly 1100 passes, one of 1099 gets ENOSPC.
  if (uint64_t{start} + per_comp > blocks) return reply::sys(ep, ENOSPC);
  return 0;
}

}  // namespace

// Checks the components numbered from and up, stopping at the first error. A return of 0 does not
// by itself mean they passed: callers must also look at ep. With rows of 2 and 3 components and
// from 2, components 2, 3 and 4 are checked, each against its own row's size.
int check_components(UnitCtx& c, const uint8_t* rec, const StripeLayout& l, uint32_t from, minor_t mnum,
                     md_error_t* ep) {
  const std::vector<std::string>& names = c.data->section(c.setno, kNamesSection);
  std::set<dev_md_t> seen;
  for (const StripeRow& row : l.rows) {
    for (uint32_t comp = row.first; comp < row.first + row.ncomp; ++comp) {
      if (comp < from) continue;
      dev_md_t dev = md_be32_get(rec, comp_field(l, comp, MD_COMP_DEV_OFF));
      // Catches a device named twice within this record, which a search of the stored units cannot
      // see. Components below from are not entered in the set.
      if (!seen.insert(dev).second) return reply::use(ep, MDE_USE_REPEATED, dev);
      check_component(c, names, rec, l, comp, row.per_comp(), mnum, ep);
      if (reply::filled(ep)) return 0;
    }
  }
  return 0;
}

// Clears the header ranges whatever from is, but component ranges only for from and up, so earlier
// components keep what the driver stored in them.
void clear_driver_owned(std::vector<uint8_t>& rec, const StripeLayout& l, uint32_t from) {
  for (auto [off, len] : kHeaderOwned) std::memset(rec.data() + off, 0, len);
  for (uint32_t comp = from; comp < l.ncomps; ++comp)
    for (auto [off, len] : kCompOwned) std::memset(rec.data() + comp_field(l, comp, off), 0, len);
}

// Checks the request's set, unit number and size, then copies its record into rec. The bool tells
// the caller whether to go on; when it is false, answer is what the request must return, which
// need not be nonzero when the error is in ep.
bool create_request_record(md_i_create_unit_t* p, std::vector<uint8_t>& rec, int& answer) {
  md_error_t* ep = &p->mde;
  Limits lim;
  if (int rc = read_limits(lim)) return answer = reply::refuse(rc), false;
  set_t setno = MD_MIN2SET(p->mnum);
  uint32_t unit = MD_MIN2UNIT(p->mnum);
  if (p->md_driver.setno != setno || setno >= lim.sets || unit >= lim.units)
    return answer = reply::md(ep, MDE_MD_BAD_UNIT, p->mnum), false;
  // The size is bounded before the copy. The lower bound covers only the header, so the decoder
  // must still check the full length.
  if (p->mdp == 0 || p->size < MD_UN_HDR_SIZE || p->size > kMaxUnitRecord)
    return answer = reply::sys(ep, EINVAL), false;
  const auto* src = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(p->mdp));
  // Later edits go to this copy and leave the caller's buffer as it was.
  rec.assign(src, src + p->size);
  return true;
}

// Hands the request to the module it names and handles stripes itself. The record is decoded
// before with_units, as that needs only the request; checks against other units and pools run
// inside it.
int create_unit(void* data) {
  auto* p = static_cast<md_i_create_unit_t*>(data);
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  if (module == MD_TRANS) return trans_create(p);
  if (module == MD_SP) return sp_create_unit(p);
  if (module == MD_RAID) return raid_create(p);
  if (module == MD_MIRROR) return create_mirror(data);
  if (module != MD_STRIPE) return reply::refuse(ENOTTY);  // no other module here creates units
  set_t setno = MD_MIN2SET(p->mnum);
  uint32_t unit = MD_MIN2UNIT(p->mnum);
  std::vector<uint8_t> rec;
  if (int answer = 0; !create_request_record(p, rec, answer)) return answer;
  StripeLayout l;
  RecordFault fault = decode_stripe(rec.data(), rec.size(), l);
  if (fault == RecordFault::Short || fault == RecordFault::Length) return reply::sys(ep, EINVAL);
  if (fault != RecordFault::None) return reply::md(ep, MDE_MD_BAD_STRIPE, p->mnum);
  if (md_be32_get(rec.data(), MD_UN_SELF_ID_OFF) != p->mnum) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    if (c.units.units.count(unit) != 0) return reply::md(ep, MDE_MD_ALREADY_SETUP, p->mnum);
    // An hsp of -1 means no pool. Any other must belong to this set and already exist.
    if (l.hsp != static_cast<hsp_t>(-1) && (HSP_SET(l.hsp) != setno || c.units.pools.count(l.hsp) == 0))
      return reply::hsp(ep, MDE_HSP_BAD, l.hsp);
    if (check_components(c, rec.data(), l, 0, p->mnum, ep) != 0 || reply::filled(ep)) return 0;
    // Must come before the writes below, or a field lying in a cleared range would lose the value
    // the driver gives it.
    clear_driver_owned(rec, l, 0);
    md_be32_put(rec.data(), MD_UN_STATE_OFF, 0);
    // A stripe may be a submirror and hold soft partitions.
    md_be32_put(rec.data(), MD_UN_CAPABILITIES_OFF, MD_CAN_PARENT | MD_CAN_SUB_MIRROR | MD_CAN_SP);
    md_be32_put(rec.data(), MD_UN_PARENT_OFF, MD_NO_PARENT);
    // Has to run before rec is moved into the map, since the device numbers are read from it.
    for (uint32_t comp = 0; comp < l.ncomps; ++comp)
      set_parent(c.units, setno, md_be32_get(rec.data(), comp_field(l, comp, MD_COMP_DEV_OFF)), p->mnum);
    c.units.units[unit] = Unit{MD_STRIPE, std::move(rec)};
    // Set only once everything is in place, so the refusals above return without marking a change.
    c.changed = true;
    c.files[unit] = true;
    return 0;
  });
}

}  // namespace mddrv
