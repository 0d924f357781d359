// Helpers the set operations share.
#pragma once

#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_sets.h"

namespace mdsets {

// The smallest length of the replicas on drive dnp in the list; -1 when
// none is known.
md_daddr_t smallest_replica(md_replicalist_t *rl, mddrivename_t *dnp);
// The replicas on drive dnp in the list.
int replicas_on(md_replicalist_t *rl, mddrivename_t *dnp);

// A new list with the same elements (the drives stay borrowed).
md_drive_desc *copy_drivedesc(const md_drive_desc *dd);

// The set's hosts, in side order.
std::vector<std::string> hosts_of(const md_set_desc *sd);

// The set lock on every host; unlock drops the key. A lock failure leaves
// every host unlocked again.
int lock_all(mdsetname_t *sp, const std::vector<std::string> &hosts, md_error_t *ep);
int unlock_all(mdsetname_t *sp, const std::vector<std::string> &hosts, md_error_t *ep);

// Brings every host's generation up to the highest among them. Replica
// changes update some drive records on this host alone; a host left behind
// would look as if it had lost a change (and refuse the next one).
void even_generations(mdsetname_t *sp, md_set_desc *sd);

// A name list of slice 7 of every drive of the list (the replicas' slice);
// the drives whose slice cannot be named are left out.
mdnamelist_t *replica_slices(md_drive_desc *dd);

}  // namespace mdsets
