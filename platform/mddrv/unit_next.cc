// MD_IOC_NEXT_UNIT: the set's next unit of the request's module, or its
// next pool for the hot-spare module, from the number given on.
#include "unit_handlers.h"
#include "unit_reply.h"

namespace mddrv {

int next_unit(void* data) {
  auto* p = static_cast<md_i_next_unit_t*>(data);
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  set_t setno = p->md_driver.setno;
  int rc = 0;
  const SetUnits* s = read_units(ep, setno, rc);
  if (s == nullptr) return rc;
  if (module == MD_HOTSPARES) {
    // Pool ids carry the set in bits 26 to 30; ids of other sets are not this set's.
    auto it = s->pools.lower_bound(p->mnum);
    if (it == s->pools.end() || HSP_SET(it->first) != setno) return reply::nothing(ep, MDE_UNIT_NOT_FOUND);
    p->mnum = it->first;
    return 0;
  }
  // From a number of an earlier set the set's first unit, of a later one none.
  set_t from_set = MD_MIN2SET(p->mnum);
  if (from_set > setno) return reply::nothing(ep, MDE_UNIT_NOT_FOUND);
  uint32_t from = from_set < setno ? 0 : MD_MIN2UNIT(p->mnum);
  for (auto it = s->units.lower_bound(from); it != s->units.end(); ++it) {
    if (it->second.module != module) continue;
    p->mnum = MD_MKMIN(setno, it->first);
    return 0;
  }
  return reply::nothing(ep, MDE_UNIT_NOT_FOUND);
}

}  // namespace mddrv
