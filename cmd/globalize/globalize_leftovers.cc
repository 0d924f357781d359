// Replicas a killed run left behind: once a drive's record is re-keyed to
// its did name, the drive loop finds the drive converted and never moves
// its replicas, so a run stopped between the re-key and the move would
// leave them on the ctd slice for good. They are found from the set's
// replica list instead and moved as the loop moves them.
#include <algorithm>
#include <string>
#include <vector>

#include "globalize.h"
#include "meta_replicas.h"
#include "plxkx_binding.h"

namespace globalize {

void move_left_replicas(mdsetname_t *sp, const std::vector<std::string> &moving) {
  md_error_t status = mdnullerror;
  md_replicalist_t *rl = nullptr;
  if (metareplicalist(sp, MDDB_LIST_NOCHK, &rl, &status) < 0) {
    mdclrerror(&status);
    return;
  }
  // Copied first: moving a replica changes the list and the name caches.
  std::vector<std::string> left;
  for (md_replicalist_t *p = rl; p != nullptr; p = p->rl_next) {
    mddrivename_t *dnp = p->rl_repp->namep != nullptr ? p->rl_repp->namep->drivenamep : nullptr;
    if (dnp == nullptr || dnp->cname == nullptr || dnp->rname == nullptr) continue;
    const std::string name = dnp->cname, raw = dnp->rname;
    if (std::find(moving.begin(), moving.end(), raw) != moving.end()) continue;
    if (std::find(left.begin(), left.end(), name) != left.end()) continue;
    char *did = nullptr;
    if (plxkx_convert_ctd_path(name.c_str(), &did) != PLXKX_OK || did == nullptr) continue;  // a did slice
    if (raw != did) left.push_back(name);
    plxkx_convert_path_free(did);
  }
  metafreereplicalist(rl);
  for (const std::string &name : left) {
    mdsetname_t *nsp = sp;
    mddrivename_t *dnp = metadrivename(&nsp, name.c_str(), &status);
    mdclrerror(&status);
    if (dnp != nullptr) move_replica(sp, dnp);
  }
}

}  // namespace globalize
