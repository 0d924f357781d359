// Component failure: injected with mddrvctl, or met by the data path when a
// component's device fails.
#include "mddrv_ctl.h"
#include "raid_module.h"
#include "mirror_model.h"
#include "unit_model.h"
#include "unit_reply.h"
#include "unit_store.h"

namespace mddrv {

int fail_unit_component(uint32_t mnum, uint32_t comp) {
  md_error_t e{};
  bool found = false;
  int rc = with_units(&e, MD_MIN2SET(mnum), true, [&](UnitCtx& c) {
    auto it = c.units.units.find(MD_MIN2UNIT(mnum));
    if (it != c.units.units.end() && it->second.module == MD_RAID) {
      found = raid_fail_column(c, it->first, comp);
      return 0;
    }
    StripeLayout l;
    if (it == c.units.units.end() || !stripe_of(it->second, l) || comp >= l.ncomps) return 0;
    found = true;
    // Without a spare in its place, the mirror above (if any) learns of it.
    if (!fail_component(c.units, it->first, comp)) mirror_child_failed(c.units, c.setno, it->first, comp);
    c.changed = true;
    return 0;
  });
  if (rc != 0) return errno;
  if (reply::filled(&e)) return EIO;
  return found ? 0 : ENXIO;
}

}  // namespace mddrv
