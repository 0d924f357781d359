// MD_IOC_GROW_UNIT: a plain grow (the units below grew; a stripe's layout
// stays what it is) or the attach of a new row to a stripe. The attach
// record holds only the new row and its components in a record sized for
// all rows; the driver puts the old rows and components in front, takes the
// new size and geometry from it, and accepts the whole only when it decodes
// as a stripe and the new components pass the checks of a create.
#include <cstring>

#include "sp_unit.h"
#include "raid_module.h"
#include "mirror_handlers.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {
namespace {

// Header fields an attach sets: the size and the adjusted geometry.
constexpr std::pair<size_t, size_t> kAttachFields[] = {
    {MD_UN_SIZE_OFF, 4}, {MD_UN_TOTAL_BLOCKS_OFF, 4}, {MD_UN_ACTUAL_BLOCKS_OFF, 4}, {MD_UN_NHEAD_OFF, 10},
    {MD_STRIPE_NROWS_OFF, 4}, {MD_STRIPE_COMP_OFFSET_OFF, 4}};

// The stored record with the attach record's row added; empty when the
// attach record does not fit onto the unit.
std::vector<uint8_t> merged(const std::vector<uint8_t>& old, const StripeLayout& ol, const uint8_t* add, size_t len,
                            uint32_t new_row) {
  if (len < MD_STRIPE_ROWS_OFF || new_row != ol.rows.size() ||
      md_be32_get(add, MD_STRIPE_NROWS_OFF) != ol.rows.size() + 1)
    return {};
  uint32_t comp_offset = MD_STRIPE_COMP_OFFSET(ol.rows.size() + 1);
  if (md_be32_get(add, MD_STRIPE_COMP_OFFSET_OFF) != comp_offset || len <= comp_offset ||
      len != md_be32_get(add, MD_UN_SIZE_OFF))
    return {};
  std::vector<uint8_t> out(old.begin(), old.begin() + MD_STRIPE_ROWS_OFF);
  out.resize(len);
  for (auto [off, width] : kAttachFields) std::memcpy(out.data() + off, add + off, width);
  std::memcpy(out.data() + MD_STRIPE_ROWS_OFF, old.data() + MD_STRIPE_ROWS_OFF, MD_STRIPE_ROW_SIZE * ol.rows.size());
  std::memcpy(out.data() + row_field(new_row, 0), add + row_field(new_row, 0), MD_STRIPE_ROW_SIZE);
  size_t old_comps = size_t{MD_STRIPE_COMP_SIZE} * ol.ncomps;
  if (comp_offset + old_comps > len) return {};
  std::memcpy(out.data() + comp_offset, old.data() + ol.comp_offset, old_comps);
  std::memcpy(out.data() + comp_offset + old_comps, add + comp_offset + old_comps, len - comp_offset - old_comps);
  return out;
}

}  // namespace

int grow_unit(void* data) {
  auto* p = static_cast<md_i_grow_unit_t*>(data);
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  set_t setno = MD_MIN2SET(p->mnum);
  uint32_t unit = MD_MIN2UNIT(p->mnum);
  if (p->md_driver.setno != setno) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  if (module == MD_SP && p->mdp != 0) return sp_grow_unit(p);
  if (module == MD_RAID) return raid_grow(p);
  bool attach = p->mdp != 0;
  if (attach && (p->size > kMaxUnitRecord || p->npar > 1 || (p->npar == 1 && p->par == 0))) return reply::sys(ep, EINVAL);
  std::vector<uint8_t> add;
  if (attach) {
    const auto* src = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(p->mdp));
    add.assign(src, src + p->size);
  }
  // A mirror's plain grow takes up what its submirrors grew.
  return with_units(ep, setno, attach || module == MD_MIRROR, [&](UnitCtx& c) {
    auto it = c.units.units.find(unit);
    if (it == c.units.units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->mnum);
    if (it->second.module != module) return wrong_module(ep, module, p->mnum);
    if (!attach && module == MD_MIRROR) mirror_grow(c, unit);
    if (!attach) return 0;
    StripeLayout ol, nl;
    if (module != MD_STRIPE || !stripe_of(it->second, ol)) return reply::md(ep, MDE_MD_NOT_STRIPE, p->mnum);
    std::vector<uint8_t> rec = merged(it->second.rec, ol, add.data(), add.size(), p->nrows);
    if (rec.empty() || decode_stripe(rec.data(), rec.size(), nl) != RecordFault::None ||
        nl.total_blocks < ol.total_blocks)
      return reply::md(ep, MDE_MD_BAD_STRIPE, p->mnum);
    if (check_components(c, rec.data(), nl, ol.ncomps, p->mnum, ep) != 0 || reply::filled(ep)) return 0;
    clear_driver_owned(rec, nl, ol.ncomps);
    for (uint32_t comp = ol.ncomps; comp < nl.ncomps; ++comp)
      set_parent(c.units, setno, md_be32_get(rec.data(), comp_field(nl, comp, MD_COMP_DEV_OFF)), p->mnum);
    it->second.rec = std::move(rec);
    c.changed = true;
    return 0;
  });
}

}  // namespace mddrv
