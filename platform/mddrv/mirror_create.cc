// MD_IOC_CREATE_UNIT of a mirror: a new mirror of running submirrors from
// the record the library built. Every check comes before anything changes;
// the submirrors take the mirror as their parent.
#include <cstring>

#include "mddrv_ctl.h"
#include "mirror_handlers.h"
#include "mirror_model.h"
#include "namespace.h"
#include "unit_handlers.h"
#include "setdata.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {
namespace {

// Driver-owned bytes of the header, the record body and each slot: what
// the library sent there is not the driver's and is cleared.
constexpr std::pair<size_t, size_t> kHeaderOwned[] = {{0, 8}, {16, 8}, {28, 4}, {38, 2}, {58, 6}, {76, 12},
                                                     {90, 2}, {444, 20}, {474, 46}, {532, 28}};
// A dirty region of the resync bitmap covers this many blocks at least.
constexpr uint32_t kMinRegionBlocks = 64;
// Upper bound on the number of regions: on a large mirror the regions grow instead of becoming
// more numerous.
constexpr uint32_t kMaxRegions = 1024;

}  // namespace

// The refusal is recorded in ep, and create_mirror looks there rather than at the return value.
// Nothing is changed, so it can be run over every slot before the first one is taken.
int check_submirror(UnitCtx& c, mdkey_t key, dev_md_t dev, uint32_t blocks, minor_t mnum, md_error_t* ep) {
  if (key == MD_NOKEY || !names_have_key(c.data->section(c.setno, kNamesSection), key))
    return reply::dev(ep, MDE_DEV_NAMESPACE, dev);
  minor_t child = MD_DEV_MINOR(dev);
  auto it = c.units.units.find(MD_MIN2UNIT(child));
  // The size test guards the header reads that follow, which take fixed offsets in the child's
  // record.
  if (!is_meta_dev(dev) || MD_MIN2SET(child) != c.setno || it == c.units.units.end() ||
      it->second.rec.size() < MD_UN_HDR_SIZE)
    return reply::md(ep, MDE_MD_BAD_UNIT, child);
  const uint8_t* crec = it->second.rec.data();
  // Both bits are required, so the masked value is compared with the pair and not just with zero.
  // A mirror made by create_mirror lacks MD_CAN_SUB_MIRROR and is turned away here.
  if ((md_be32_get(crec, MD_UN_CAPABILITIES_OFF) & (MD_CAN_PARENT | MD_CAN_SUB_MIRROR)) !=
      (MD_CAN_PARENT | MD_CAN_SUB_MIRROR))
    return reply::md(ep, MDE_MD_BAD_UNIT, child);
  if (md_be32_get(crec, MD_UN_PARENT_OFF) != MD_NO_PARENT) return reply::md(ep, MDE_MD_IN_USE, child);
  // A larger submirror is accepted; its extra blocks stay unused until mirror_grow can take them.
  // This error names the mirror, while the checks above name the child.
  if (md_be32_get(crec, MD_UN_TOTAL_BLOCKS_OFF) < blocks) return reply::md(ep, MDE_MD_SUBMIRROR_SMALL, mnum);
  return 0;
}

int create_mirror(void* data) {
  auto* p = static_cast<md_i_create_unit_t*>(data);
  md_error_t* ep = &p->mde;
  Limits lim;
  if (int rc = read_limits(lim)) return reply::refuse(rc);
  set_t setno = MD_MIN2SET(p->mnum);
  uint32_t unit = MD_MIN2UNIT(p->mnum);
  // The set is given twice, in the driver header and in the minor number, and the two must agree
  // before the limits are applied.
  if (p->md_driver.setno != setno || setno >= lim.sets || unit >= lim.units)
    return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  if (p->mdp == 0 || p->size < MD_UN_HDR_SIZE || p->size > kMaxUnitRecord) return reply::sys(ep, EINVAL);
  const auto* src = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(p->mdp));
  // Later checks and edits work on this private copy, so the caller's record is left as it was
  // sent. The size was bounded just above.
  std::vector<uint8_t> rec(src, src + p->size);
  MirrorLayout l;
  MirrorFault fault = decode_mirror(rec.data(), rec.size(), true, l);
  if (fault == MirrorFault::Length) return reply::sys(ep, EINVAL);
  if (fault != MirrorFault::None) return reply::md(ep, MDE_MD_BAD_MIRROR, p->mnum);
  if (md_be32_get(rec.data(), MD_UN_SELF_ID_OFF) != p->mnum) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    if (c.units.units.count(unit) != 0) return reply::md(ep, MDE_MD_ALREADY_SETUP, p->mnum);
    for (const MirrorSlot& s : l.slots) {
      if (s.state == 0) continue;
      check_submirror(c, s.key, s.dev, l.total_blocks, p->mnum, ep);
      // Leaving here is still free of side effects: no parent has been set and no unit added.
      if (reply::filled(ep)) return 0;
    }
    for (auto [off, len] : kHeaderOwned) std::memset(rec.data() + off, 0, len);
    for (uint32_t i = 0; i < MD_MIRROR_NSUB; ++i)
      std::memset(rec.data() + MD_SM_FIELD(i, 16), 0, MD_SM_TIME_OFF - 16);
    md_be32_put(rec.data(), MD_UN_STATE_OFF, 0);
    // A mirror may stand under a trans device or a soft partition, not
    // under another mirror, and may hold soft partitions.
    md_be32_put(rec.data(), MD_UN_CAPABILITIES_OFF, MD_CAN_PARENT | MD_CAN_SP);
    md_be32_put(rec.data(), MD_UN_PARENT_OFF, MD_NO_PARENT);
    // The region size is rounded up so that the count stays within kMaxRegions. For 1000000 blocks
    // it is 977, which gives 1024 regions; for 10000 blocks the quotient is 10, so the minimum of
    // 64 applies and gives 157 regions.
    uint32_t region = std::max(kMinRegionBlocks, (l.total_blocks + kMaxRegions - 1) / kMaxRegions);
    md_be32_put(rec.data(), MD_MIRROR_RR_BLKSIZE_OFF, region);
    md_be32_put(rec.data(), MD_MIRROR_RR_NREGIONS_OFF, (l.total_blocks + region - 1) / region);
    md_be32_put(rec.data(), MD_MIRROR_RR_RECID_OFF, 0);
    // Runs only after every slot has passed its checks, so a refused mirror leaves no submirror
    // claimed.
    for (const MirrorSlot& s : l.slots)
      if (s.state != 0) set_parent(c.units, setno, s.dev, p->mnum);
    // The record is moved into the set here, so rec must not be read after this line.
    c.units.units[unit] = Unit{MD_MIRROR, std::move(rec)};
    c.changed = true;
    c.files[unit] = true;
    return 0;
  });
}

// Must run while the mirror's record is still in the set, because the list of submirrors is read
// from it. Does nothing when the unit is missing or is not a mirror.
void mirror_release_children(UnitCtx& c, uint32_t unit) {
  auto it = c.units.units.find(unit);
  MirrorLayout l;
  if (it == c.units.units.end() || !mirror_of(it->second, l)) return;
  for (const MirrorSlot& s : l.slots)
    if (s.state != 0) set_parent(c.units, c.setno, s.dev, MD_NO_PARENT);
}

// With submirrors of 8000 and 6000 blocks, a mirror of 5000 grows to 6000; were one of them only
// 4000, it would stay at 5000.
void mirror_grow(UnitCtx& c, uint32_t unit) {
  auto it = c.units.units.find(unit);
  MirrorLayout l;
  if (it == c.units.units.end() || !mirror_of(it->second, l)) return;
  uint32_t smallest = 0;
  bool any = false;
  for (const MirrorSlot& s : l.slots) {
    if (s.state == 0) continue;
    auto child = c.units.units.find(MD_MIN2UNIT(MD_DEV_MINOR(s.dev)));
    // One submirror of unknown size stops the whole grow, since the smallest can no longer be
    // told.
    if (child == c.units.units.end() || child->second.rec.size() < MD_UN_HDR_SIZE) return;
    uint32_t blocks = md_be32_get(child->second.rec.data(), MD_UN_TOTAL_BLOCKS_OFF);
    // The first size is taken as it is; a minimum with the initial 0 would always give 0.
    smallest = any ? std::min(smallest, blocks) : blocks;
    any = true;
  }
  uint8_t* rec = it->second.rec.data();
  if (!any || smallest <= md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF)) return;
  md_be32_put(rec, MD_UN_TOTAL_BLOCKS_OFF, smallest);
  md_be32_put(rec, MD_UN_ACTUAL_BLOCKS_OFF, smallest);
  c.changed = true;
}

}  // namespace mddrv
