// What the driver keeps for a set besides its replica list: named sections
// (the user records, the device-name space) and the driver's memory of them.
//
// Where they live:
// - While the set has a database on this node (its replicas in core), the
//   sections are part of the database image: every change is committed to
//   the set's replicas, so they travel with the disks, come back after a
//   restart from the replicas, and are found by another node that is handed
//   the set's replica locations.
// - Otherwise (the local set before its first replica, a shared set this
//   node does not hold) they are node-local state, kept across restarts.
// - Moving: the set's first replica takes the node-local sections into the
//   new database, in the commit that attaches it; its last replica leaves
//   them behind as node-local state. A database read in from replicas that
//   hold an image brings its own sections, which replace what the node kept
//   locally for the set (they were made while the node did not hold it).
//
// The memory is always node-local and in core only: a restart drops it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mddb_model.h"
#include "state.h"

namespace mddrv {

// Holds the driver lock for its lifetime. Not for use while the caller holds
// a StateLock of its own (read_limits takes one: call it first).
class SetData {
 public:
  SetData();
  SetData(const SetData&) = delete;
  SetData& operator=(const SetData&) = delete;

  // 0, or the errno of taking the lock or reading the state.
  int error() const { return error_; }

  // The set has a database on its replicas here (read in first when its
  // locations were handed over).
  bool replicated(uint32_t setno);
  // 0 when a request may read (change false) or change the set's sections;
  // else the replica error that answers it: MDE_DB_STALE when the set's
  // replicas hold no valid image, or (for a change) when too few of them
  // are usable.
  int refusal(uint32_t setno, bool change);

  // The set's database needs no reading in from its replicas and no
  // commit is under way: what the state file holds for it is all there is.
  bool settled(uint32_t setno);

  // The lines stay valid until the set's sections or memory change.
  const std::vector<std::string>& section(uint32_t setno, const std::string& name);
  const std::vector<std::string>& memory(uint32_t setno, const std::string& name);
  // The section's lines as a copy that shares them.
  mddb::Lines section_lines(uint32_t setno, const std::string& name);
  // Empty lines remove the entry.
  void set_memory(uint32_t setno, const std::string& name, const std::vector<std::string>& lines);
  // Replaces the sections given (empty lines remove one) and commits them
  // together: one image on the replicas, or the node-local state. 0, ENOSPC
  // when the image would not fit the replicas (nothing changed), or errno.
  int commit(uint32_t setno, const mddb::Sections& sections);

  // Numbers of the sets with anything kept for them.
  std::vector<uint32_t> set_numbers() const;

  // Writes the state when anything changed. 0 or errno.
  int save();

 private:
  mddb::SetDb* find(uint32_t setno);
  mddb::SetDb& entry(uint32_t setno);

  StateLock lock_;
  int error_ = 0;
  mddb::Sets sets_;
  bool changed_ = false;
};

}  // namespace mddrv
