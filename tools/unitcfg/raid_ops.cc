// unitcfg's RAID operations.
#include "raid_ops.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "meta_base.h"

namespace unitcfg {

// A name that is no metadevice skips the module lookup, and a lookup error is dropped, so both
// give false.
bool unit_is_raid(mdname_t* np) {
  md_error_t e = mdnullerror;
  const char* misc = metaismeta(np) ? metagetmiscname(np, &e) : nullptr;
  mdclrerror(&e);
  return misc != nullptr && std::strcmp(misc, MD_RAID) == 0;
}

// Prints no errors itself: main turns 2 into the usage text and any other nonzero result into a
// report of ep.
int raid_verb(mdsetname_t* sp, int argc, char** argv, md_error_t* ep) {
  std::string verb = argv[0];
  // The counts include the verb, so "hsp d20 none" is 3.
  if ((verb == "regen" && argc != 2) || (verb == "hsp" && argc != 3)) return 2;
  if (meta_lock(sp, 1, ep) != 0) return -1;
  mdsetname_t* tsp = sp;
  mdname_t* np = metaname(&tsp, argv[1], ep);
  if (np == nullptr) return -1;
  if (verb == "regen") {
    if (meta_raid_regen_byname(tsp, np, 1, ep) != 0) return -1;
    std::printf("%s: parity regeneration started\n", np->cname);
    return 0;
  }
  mr_params_t params{};
  params.change_hsp_id = 1;
  // This value stands when the argument is "none"; otherwise the checked pool's id replaces it.
  params.hsp_id = MD_HSP_NONE;
  if (std::strcmp(argv[2], "none") != 0) {
    mdhspname_t* hspnp = metahspname(&tsp, argv[2], ep);
    if (hspnp == nullptr) return -1;
    // The pool's id is known once it exists.
    if (metachkhsp(tsp, hspnp, ep) != 0) return -1;
    params.hsp_id = hspnp->hsp;
  }
  return meta_raid_set_params(tsp, np, &params, ep);
}

}  // namespace unitcfg
