// The soft partitions on a component, listed once per operation.
#pragma once

#include "meta_sp.h"

namespace mdunits {

// While one is alive, a listing without refresh is answered again from the
// listing made in it, as long as it is for the same component of the same
// set and this process has sent the driver no change since. Without one,
// every listing asks the driver. The operation holds the configuration
// lock, so no other command changes the set meanwhile. Scopes nest; the
// listing goes with the outermost.
class SpListingScope {
 public:
  SpListingScope();
  ~SpListingScope();
  SpListingScope(const SpListingScope&) = delete;
  SpListingScope& operator=(const SpListingScope&) = delete;
};

// Drops the kept listing: the component's blocks changed under it (a
// repartitioned drive) without a request to the driver.
void sp_listing_forget();

}  // namespace mdunits
