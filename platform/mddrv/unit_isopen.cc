// MD_IOC_IS_OPEN: whether a process of this node holds one of the unit's
// special files open.
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {

int is_open(void* data) {
  auto* p = static_cast<md_isopen_t*>(data);
  md_error_t* ep = &p->mde;
  if (!is_meta_dev(p->dev)) return reply::dev(ep, MDE_DEV_NOT_META, p->dev);
  minor_t mnum = MD_DEV_MINOR(p->dev);
  int rc = 0;
  const SetUnits* s = read_units(ep, MD_MIN2SET(mnum), rc);
  if (s == nullptr) return rc;
  if (s->units.count(MD_MIN2UNIT(mnum)) == 0) return reply::md(ep, MDE_MD_NOT_SETUP, mnum);
  p->isopen = unit_is_open(mnum) ? 1 : 0;
  return 0;
}

}  // namespace mddrv
