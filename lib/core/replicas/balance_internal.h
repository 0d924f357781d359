// Replica balancing, in three steps that share these records: the drives of
// the set as looked up (Entry), grouped by controller (Group), a level
// chosen by planning on copies of the counts, and replicas moved to it.
//
// A level n means n replicas per controller when the set spans three or
// more controllers, else n per drive. Planning and moving walk each group's
// drives in order and raise (or lower) one drive at a time, always the
// first drive below (or at) the group's highest count, so that the counts
// of a group never differ by more than one where room allows.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_replicas.h"

namespace mdbalance {

constexpr int kMaxReplicas = MDDB_BAL_MAXDBS;
constexpr int kMaxStartLevel = MDDB_BAL_MAXLEVEL;
// Blocks at the start of slice 7 that never hold a replica.
constexpr md_daddr_t kReservedBlocks = 16;

enum DriveState { IN_SET = 0, ADDING = 1, LEAVING = 2 };
enum DriveFlags : unsigned { UNUSABLE = 0x1, WAS_IN_SET = 0x2 };

// One drive of the set or of the change, as looked up.
struct Entry {
  mddrivename_t* dnp = nullptr;
  std::string name;        // short name, converted for the cluster
  mdcinfo_t cinfo{};       // its controller
  std::string ctlr;        // the controller's name, converted
  bool unusable = false;   // label unreadable, or a replica on slice 7 in error
  bool changed = false;    // from the list of drives added or leaving
  int dbcnt = 0;
  int dbsize = 0;
  md_daddr_t room = 0;     // blocks of slice 7 a replica may use
};

struct Drive {
  const Entry* entry = nullptr;
  int state = IN_SET;
  unsigned flags = 0;
  int dbcnt = 0;
  int planned = 0;
  int dbsize = 0;
  bool leaving() const { return state == LEAVING; }
  bool unusable() const { return (flags & UNUSABLE) != 0; }
  bool has_room_for(int count) const {
    return static_cast<long long>(count) * dbsize <= entry->room;
  }
};

struct Group {
  const Entry* first = nullptr;  // the drive that brought the controller in
  int dbcnt = 0;                 // replicas of the drives that stay
  int ndrives = 0;               // drives that stay
  std::vector<Drive> drives;
};

using Groups = std::vector<Group>;

// Groups the entries (the set's drives first, then the changed ones). A
// changed drive already entered is leaving. Strict: drives are on one
// controller only when its bus matches too. False when a drive being added
// is unusable: *bad is set to its entry.
bool build_groups(const std::vector<Entry>& entries, bool strict, Groups& out, const Entry** bad);

// Groups that have drives, and the smallest drive count among them.
int groups_with_drives(const Groups& groups, int* min_drives);

// Plans level n on the planned counts: the total it gives, or -1 when a
// group cannot reach its target.
int plan_level(Groups& groups, int n);

// The level to move to. False when the entries cannot be grouped (*bad as
// for build_groups).
bool choose_level(const std::vector<Entry>& entries, int* level, const Entry** bad);

// What moving does to one drive's slice 7: replaces its replicas with
// count replicas of size blocks (count 0: none). removed tells whether the
// old replicas are gone (they are when the new ones could not be made).
struct ReplicaOps {
  std::function<int(Drive& d, int count, bool* removed, md_error_t* ep)> recreate;
};

// Moves replicas group by group to level n. 0, or -1 with ep filled.
int move_replicas(Groups& groups, int n, const ReplicaOps& ops, md_error_t* ep);

// Removes the replicas of the drives that leave or are unusable. Drives
// that were in the set are forgiven their failures. 0 or -1.
int remove_unwanted(Groups& groups, const ReplicaOps& ops, md_error_t* ep);

}  // namespace mdbalance
