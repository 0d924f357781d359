// MD_IOC_GET_DEVS: the devices a unit sits on directly, in two calls: the
// first (no array) answers their number, the second fills an array with
// room for at least that many.
#include <cstring>
#include <vector>

#include "raid_module.h"
#include "sp_unit.h"
#include "trans_model.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {

int get_devs(void* data) {
  auto* p = static_cast<md_getdevs_params_t*>(data);
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver, strnlen(p->md_driver.md_driver, sizeof p->md_driver.md_driver));
  int rc = 0;
  const SetUnits* s = read_units(ep, MD_MIN2SET(p->mnum), rc);
  if (s == nullptr) return rc;
  auto it = s->units.find(MD_MIN2UNIT(p->mnum));
  if (it == s->units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->mnum);
  if (it->second.module != module) return wrong_module(ep, module, p->mnum);
  std::vector<dev_md_t> devs;
  StripeLayout l;
  SpLayout sl;
  RaidLayout rl;
  TransLayout tl;
  if (sp_of(it->second, sl)) {
    devs.push_back(sl.dev);
  } else if (raid_of(it->second, rl)) {
    // Each column's own device, and the spare standing in for it.
    for (const RaidColumn& col : rl.cols) {
      devs.push_back(col.orig_dev);
      if (col.dev != col.orig_dev && col.dev != MD_NODEV) devs.push_back(col.dev);
    }
  } else if (trans_of(it->second, tl)) {
    devs.push_back(tl.m_dev);
    dev_md_t log = md_be32_get(it->second.rec.data(), kTransLogDevOff);
    if (tl.has_log && log != MD_NODEV) devs.push_back(log);
  } else if (stripe_of(it->second, l)) {
    const uint8_t* rec = it->second.rec.data();
    for (uint32_t c = 0; c < l.ncomps; ++c) devs.push_back(md_be32_get(rec, comp_field(l, c, MD_COMP_DEV_OFF)));
  } else {
    // Only stripes keep records this module decodes; a unit given by hand
    // has none to list.
    return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  }
  if (p->devs == 0) {
    p->cnt = static_cast<int32_t>(devs.size());
    return 0;
  }
  if (p->cnt < 0 || static_cast<size_t>(p->cnt) < devs.size()) return reply::refuse(EINVAL);
  if (!devs.empty())
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(p->devs)), devs.data(), devs.size() * sizeof(dev_md_t));
  p->cnt = static_cast<int32_t>(devs.size());
  return 0;
}

}  // namespace mddrv
