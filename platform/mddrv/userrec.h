// User records of the stand-in driver (MD_DB_RECORD_REQ) and the owner
// query (MD_DB_QUERY_OWNER).
//
// Each set has its own user records, in two forms: the data in the driver's
// memory (what DB_REC_SETDATA changes) and the committed data, a section of
// the set's database (setdata.h says where that lives before the set has
// replicas). DB_REC_COMMIT copies the listed records from memory to the
// committed form in one commit of the set's database, so a process killed
// during a commit leaves the old records (or, once the image is on a
// replica, the new ones, all of them). A record created but never committed
// exists in memory only; deleting a committed record commits at once.
// While the set's replicas hold no valid image, or too few of them are
// usable for a change, requests are answered with MDE_DB_STALE; a commit
// that would not fit the replicas, with MDE_DB_FULL.
//
// A restart of the driver (restart_driver) throws the memory away and reads
// the sets in again from their replicas, whose locations it keeps (for
// every set, where a boot keeps only the local set's: boot.h).
#pragma once

#include <cstdint>

namespace mddrv {

// Request handlers; same contract as dispatch_request.
int user_record_request(void* data);
int query_owner(void* data);

// Drops what only the driver's memory holds: uncommitted record data and
// records never committed, the in-core copies of the sets' databases (read
// again from their replicas at the next request), and the sets taken by
// this node, and the event queues. 0 or errno.
int restart_driver();

// Forgets the sets taken by this node; the caller holds an exclusive
// StateLock. 0 or errno.
int forget_owners_locked();

// Marks a set as taken (or released) by this node, as taking the set's
// replicas does. 0 or errno (EINVAL for set 0 or beyond the limits).
int set_taken(uint32_t setno, bool taken);

// MD_DB_TAKE_SET and MD_DB_RELEASE_SET on an mddb_cfg_req (mddb_take.cc):
// the set read in from its locations (c_flags MDDB_STAT_STALE when no more
// than half its replicas could be read) and held by this node; released,
// its database forgotten in core and no longer held.
int take_set(void* data);
int release_set(void* data);
// MD_DB_NEXT_TAG: the data tags of a set's replicas, one per index.
int next_tag(void* data);

}  // namespace mddrv
