// Replica balancing: moving replicas to the chosen level, one drive at a
// time, and clearing the drives that leave or cannot be used.
//
// Each move replaces all of a drive's replicas (so that they stay
// contiguous from block 16). A failed move marks the drive unusable; a
// drive that was in the set before is forgiven and the search goes on,
// while a failure on a drive being added ends the move.
#include <algorithm>

#include "balance_internal.h"

namespace mdbalance {
namespace {

int highest_count(const Group& g) {
  int level = 0;
  for (const Drive& d : g.drives)
    if (!d.leaving()) level = std::max(level, d.dbcnt);
  return level;
}

bool replica_error(md_error_t* ep, md_mddb_errno_t code) { return mdiserror(ep, MDEC_MDDB, code) != 0; }

// After a failed move of d from c replicas: true when the whole move must
// stop, false when the drive is set aside and the search goes on.
bool set_aside(Group& g, Drive& d, int c, bool removed, bool growing, md_error_t* ep) {
  if (removed) {
    // Its replicas are gone with the failed re-creation.
    d.dbcnt = 0;
    g.dbcnt -= c;
    if (replica_error(ep, MDE_DB_TOO_MANY) || (growing && replica_error(ep, MDE_DB_TOO_SMALL))) return true;
  }
  d.flags |= UNUSABLE;
  if ((d.flags & WAS_IN_SET) == 0) return true;
  mdclrerror(ep);
  return false;
}

// 1 when a replica was added or a drive set aside, 0 when none can be
// added up to level n, -1 on failure.
int add_one(Group& g, int n, const ReplicaOps& ops, md_error_t* ep) {
  int level = std::max(1, highest_count(g));
  for (;;) {
    // A drive without room for one more is passed over, as the plan did:
    // trying it would only lose its replicas.
    auto d = std::find_if(g.drives.begin(), g.drives.end(), [&](const Drive& x) {
      return !x.leaving() && !x.unusable() && x.dbcnt < level && x.has_room_for(x.dbcnt + 1);
    });
    if (d == g.drives.end()) {
      if (++level > n) return 0;
      continue;
    }
    int c = d->dbcnt;
    bool removed = false;
    if (ops.recreate(*d, c + 1, &removed, ep) == 0) {
      d->dbcnt = c + 1;
      ++g.dbcnt;
      return 1;
    }
    if (set_aside(g, *d, c, removed, true, ep)) return -1;
    return 1;
  }
}

// 1 when a replica was removed or a drive set aside, 0 when none can be,
// -1 on failure.
int remove_one(Group& g, const ReplicaOps& ops, md_error_t* ep) {
  int level = highest_count(g);
  for (;;) {
    auto d = std::find_if(g.drives.begin(), g.drives.end(), [&](const Drive& x) {
      return !x.leaving() && !x.unusable() && x.dbcnt > 0 && x.dbcnt >= level;
    });
    if (d == g.drives.end()) {
      if (level < 2) return 0;
      --level;
      continue;
    }
    int c = d->dbcnt;
    bool removed = false;
    if (ops.recreate(*d, c - 1, &removed, ep) == 0) {
      d->dbcnt = c - 1;
      --g.dbcnt;
      return 1;
    }
    if (set_aside(g, *d, c, removed, false, ep)) return -1;
    return 1;
  }
}

}  // namespace

int move_replicas(Groups& groups, int n, const ReplicaOps& ops, md_error_t* ep) {
  int k = groups_with_drives(groups, nullptr);
  for (Group& g : groups) {
    if (g.ndrives <= 0) continue;
    int target = k >= 3 ? n : n * g.ndrives;
    while (g.dbcnt < target) {
      int rc = add_one(g, n, ops, ep);
      if (rc < 0) return -1;
      if (rc == 0) break;
    }
    while (g.dbcnt > target) {
      int rc = remove_one(g, ops, ep);
      if (rc < 0) return -1;
      if (rc == 0) break;
    }
  }
  return 0;
}

int remove_unwanted(Groups& groups, const ReplicaOps& ops, md_error_t* ep) {
  for (Group& g : groups) {
    for (Drive& d : g.drives) {
      if ((!d.leaving() && !d.unusable()) || d.dbcnt <= 0) continue;
      bool removed = false;
      int rc = ops.recreate(d, 0, &removed, ep);
      if (rc == 0 || removed) {
        if (!d.leaving()) g.dbcnt -= d.dbcnt;
        d.dbcnt = 0;
      }
      if (rc == 0) continue;
      if ((d.flags & WAS_IN_SET) == 0) return -1;
      mdclrerror(ep);
    }
  }
  return 0;
}

}  // namespace mdbalance
