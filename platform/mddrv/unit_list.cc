// MD_IOC_LIST_UNITS: the set's units of the request's module (or its pools
// for the hot-spare module) from the number given on, as many as the
// caller's buffer holds, in one request.
#include <cerrno>
#include <string>

#include "unit_handlers.h"
#include "unit_reply.h"

namespace mddrv {
namespace {

// Appends one entry; false once the buffer is full (more is set then).
class Filler {
 public:
  explicit Filler(md_i_list_units_t* p)
      : p_(p), out_(reinterpret_cast<minor_t*>(static_cast<uintptr_t>(p->mdp))), room_(p->count) {
    p_->count = 0;
    p_->more = 0;
  }
  bool put(minor_t id) {
    if (p_->count == room_) {
      p_->more = 1;
      p_->mnum = id;
      return false;
    }
    out_[p_->count++] = id;
    return true;
  }

 private:
  md_i_list_units_t* p_;
  minor_t* out_;
  uint32_t room_;
};

}  // namespace

int list_units(void* data) {
  auto* p = static_cast<md_i_list_units_t*>(data);
  md_error_t* ep = &p->mde;
  if (p->count > MD_LIST_UNITS_MAX || (p->count != 0 && p->mdp == 0)) return reply::refuse(EINVAL);
  std::string module(p->md_driver.md_driver);
  set_t setno = p->md_driver.setno;
  return visit_units(ep, setno, [&](const SetUnits& s) {
    Filler fill(p);
    if (module == MD_HOTSPARES) {
      // Pool ids carry the set in bits 26 to 30; ids of other sets are not this set's.
      for (auto it = s.pools.lower_bound(p->mnum); it != s.pools.end() && HSP_SET(it->first) == setno; ++it)
        if (!fill.put(it->first)) break;
      return;
    }
    // From a number of an earlier set the set's first unit on, of a later one none.
    set_t from_set = MD_MIN2SET(p->mnum);
    if (from_set > setno) return;
    uint32_t from = from_set < setno ? 0 : MD_MIN2UNIT(p->mnum);
    for (auto it = s.units.lower_bound(from); it != s.units.end(); ++it)
      if (it->second.module == module && !fill.put(MD_MKMIN(setno, it->first))) break;
  });
}

}  // namespace mddrv
