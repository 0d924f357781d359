// The modules whose units have resync jobs: each registers its kind here.
#include "raid_module.h"
#include "resync_worker.h"

namespace mddrv {

void register_mirror_resync();

void register_resync_kinds() {
  static bool done = false;
  if (done) return;
  done = true;
  register_raid_kinds();
  register_mirror_resync();
}

}  // namespace mddrv
