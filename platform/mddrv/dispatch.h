// Answering one request on an admin handle.
#pragma once

#include "requests.h"

namespace mddrv {

// Carries out request r on the block data. Returns 0 when accepted (an [M]
// or [R] block may then hold the driver's error record), or -1 with errno set.
int dispatch_request(const Request& r, void* data);

}  // namespace mddrv
