// State-database replicas of the stand-in driver.
//
// The driver keeps, per set, the list of the set's replicas (location,
// flags, per-side names) and the set's database: that list plus named
// sections that other parts of the driver may keep there. The in-core copy
// is node-wide state ("mddb"); every change is also written into the data
// blocks of each usable replica on disk (an image with a generation number
// and a checksum), so the database travels with the disks: a node that is
// handed the locations later (the location file at start-up, or the drives
// of a shared set) loads the newest valid image it finds on them.
//
// The image written to the replicas is the commit point. Each replica has
// two image slots and a commit overwrites the older one, so a commit cut
// short (its process killed) leaves the image before it whole; the next
// request re-reads such a set from its replicas.
//
// A replica whose disk cannot be read or written keeps its place in the
// list with error flags (MDDB_F_EREAD, MDDB_F_EWRITE, MDDB_F_EFMT, and
// MDDB_F_NOLOC when its device cannot be found on this node). A set loaded
// from disk is stale when no more than half of its replicas could be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mddrv {

// Request handlers (MD_DB_ATTACH_DEV, MD_DB_DETACH_DEV, MD_DB_GET_DEV,
// MD_DB_ENDDEV, MD_DB_SET_LOCATION, MD_DB_ADD_SIDENAME, MD_DB_DEL_SIDENAME
// on an mddb_cfg_req; MD_DB_GETOPTLOC on an mddb_optloc_t). Same contract as
// dispatch_request.
int mddb_request(unsigned long cmd, void* data);

// Forgets every set's in-core database: the replicas on disk stay, and the
// sets must be handed their locations again. The driver's memory and the
// sets taken by this node go too; node-local sections of sets without
// replicas, the limits and the faults stay. Lighter than a boot (boot.h),
// which also drops those and takes the local set's locations from
// /etc/system. 0 or errno.
int mddb_restart();

// Sections of a set's database kept by other parts of the driver (the user
// records and the name space keep theirs here: setdata.h): read from the
// in-core copy; a write replaces the section and commits the database to
// the set's replicas. ENOENT when the set has no database on this node,
// ENOSPC when the image would not fit the replicas.
int mddb_read_section(uint32_t setno, const std::string& name, std::vector<std::string>& lines);
int mddb_write_section(uint32_t setno, const std::string& name, const std::vector<std::string>& lines);

// For tests that stop a commit half-way: a commit writes every replica's
// image but its first block and syncs them all, then calls this once per
// replica (done false); then it writes the first blocks, calling this after
// each one (done true), and syncs them all. Null: none.
void mddb_set_write_observer(void (*observer)(bool done));

}  // namespace mddrv
