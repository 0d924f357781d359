// What the two halves of soft-partition recovery share: the checks of
// both views and the answers of the operator.
#pragma once

#include "meta_sp.h"

namespace mdsprecover {

// Verbose output (option 0x100).
constexpr mdcmdopts_t kVerbose = 0x100;
inline bool verbose(mdcmdopts_t options) { return (options & kVerbose) != 0; }

// Leaves "recovery failed" naming the component in ep; -1.
int failed(mdname_t* compnp, md_error_t* ep);
// Asks on standard output; true when standard input answers yes.
bool confirmed(const char* question);

// The watermark chain ordered by owner, its owners' sequence numbers
// checked; -1 after printing why not.
int ondisk_check(mdsetname_t* sp, mdname_t* compnp, mdcmdopts_t options, sp_ext_node_t** listp, md_error_t* ep);
// The soft partitions on the component as the driver holds them, checked.
int driver_check(mdsetname_t* sp, mdname_t* compnp, mdcmdopts_t options, mdnamelist_t** nlpp, md_error_t* ep);

}  // namespace mdsprecover
