// MD_IOC_GET_UNIT: a unit's driver record, or a pool's record, in two
// calls: the first (no buffer) answers the length, the second fills a
// buffer of at least that length.
#include <cstring>

#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"
#include "trans_model.h"

namespace mddrv {
namespace {

std::vector<uint8_t> pool_record(const SetUnits& s, hsp_t id, const Pool& pool) {
  std::vector<uint8_t> rec(MD_HSP_REC_SIZE(pool.spares.size()));
  md_be32_put(rec.data(), MD_HSP_ID_OFF, id);
  md_be32_put(rec.data(), MD_HSP_REFCOUNT_OFF, pool_refcount(s, id));
  md_be32_put(rec.data(), MD_HSP_NSPARES_OFF, static_cast<uint32_t>(pool.spares.size()));
  for (size_t i = 0; i < pool.spares.size(); ++i) md_be32_put(rec.data(), MD_HSP_KEYS_OFF + 4 * i, pool.spares[i].key);
  return rec;
}

// Hands rec over as the two calls ask.
int answer(md_i_get_unit_t* p, const uint8_t* rec, size_t len) {
  if (p->mdp == 0) {
    p->size = static_cast<uint32_t>(len);
    return 0;
  }
  // A buffer shorter than the record is refused with nothing copied.
  if (p->size < len) return reply::refuse(EINVAL);
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(p->mdp)), rec, len);
  p->size = static_cast<uint32_t>(len);
  return 0;
}

}  // namespace

int get_unit(void* data) {
  auto* p = static_cast<md_i_get_unit_t*>(data);
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  bool pool = module == MD_HOTSPARES;
  set_t setno = pool ? HSP_SET(p->mnum) : MD_MIN2SET(p->mnum);
  if (module == MD_TRANS) settle_trans_detaches(setno);
  int rc = 0;
  const SetUnits* s = read_units(ep, setno, rc);
  if (s == nullptr) return rc;
  if (pool) {
    auto it = s->pools.find(p->mnum);
    if (it == s->pools.end()) return reply::hsp(ep, MDE_HSP_BAD, p->mnum);
    std::vector<uint8_t> rec = pool_record(*s, it->first, it->second);
    return answer(p, rec.data(), rec.size());
  }
  auto it = s->units.find(MD_MIN2UNIT(p->mnum));
  if (it == s->units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->mnum);
  if (it->second.module != module) return wrong_module(ep, module, p->mnum);
  // A unit given by hand has no record to hand out.
  if (it->second.rec.empty()) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  return answer(p, it->second.rec.data(), it->second.rec.size());
}

}  // namespace mddrv
