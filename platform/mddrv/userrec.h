// User records of the stand-in driver (MD_DB_RECORD_REQ) and the owner
// query (MD_DB_QUERY_OWNER).
//
// User records live in the node-wide state in two forms: the data in the
// driver's memory (what DB_REC_SETDATA changes) and the committed data (what
// the replicas hold). DB_REC_COMMIT copies the listed records from memory to
// the committed form in one atomic replacement of the state file, so a
// process killed during a commit leaves the old records. A record created
// but never committed exists in memory only. A restart of the driver
// (restart_driver) throws the memory away and reloads the committed records.
#pragma once

#include <cstdint>

namespace mddrv {

// Request handlers; same contract as dispatch_request.
int user_record_request(void* data);
int query_owner(void* data);

// Drops what only the driver's memory holds: uncommitted record data and
// records never committed, and the sets taken by this node. 0 or errno.
int restart_driver();

// Marks a set as taken (or released) by this node, as taking the set's
// replicas does. 0 or errno (EINVAL for set 0 or beyond the limits).
int set_taken(uint32_t setno, bool taken);

}  // namespace mddrv
