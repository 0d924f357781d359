// Replica balancing over the controllers and drives of a shared set: the
// drives looked up, and the replicas of each drive's slice 7 replaced
// through the replica operations.
#include <cstring>
#include <string>
#include <vector>

#include "balance_internal.h"
#include "meta_sets.h"
#include "plxkx_binding.h"

namespace mdbalance {
namespace {

// Gathers every drive that can be looked up into one list of entries, has a level chosen from it,
// and then moves replicas toward that level by detaching and attaching them. Groups and drives
// hold pointers into the entry list, so the list must stay unchanged until the moves are done. The
// moves reach the replica operations through one callback, which also reports whether the old
// replicas are already gone.
constexpr uint32_t kReplicaSlice = 7;

// The path as the cluster names it; unchanged when it cannot be converted.
std::string cluster_name(const char* path) {
  char* out = nullptr;
  std::string name = path;
  if (plxkx_convert_cluster_path != nullptr && plxkx_convert_cluster_path(path, &out) == PLXKX_OK && out != nullptr)
    name = out;
  // Freed whatever the conversion returned, and only after name has taken its copy.
  if (out != nullptr) plxkx_convert_path_free(out);
  return name;
}

int default_size(mdsetname_t* sp) {
  static int size = 0;
  // The first answer is kept for the life of the process; a failed query or a zero minimum falls
  // back to the default.
  if (size == 0) {
    md_error_t e = mdnullerror;
    md_daddr_t least = meta_db_minreplica(sp, &e);
    mdclrerror(&e);
    size = least > 0 ? static_cast<int>(least) : MDDB_BAL_DEFSIZE;
  }
  return size;
}

bool replica_in_error(const md_replicalist_t* rl, const mdname_t* np) {
  for (; rl != nullptr; rl = rl->rl_next) {
    const mdname_t* r = rl->rl_repp->namep;
    if (r != nullptr && r->bname != nullptr && np->bname != nullptr && std::strcmp(r->bname, np->bname) == 0 &&
        (rl->rl_repp->flags & MDDB_F_ERRMASK) != 0)
      return true;
  }
  return false;
}

// Looks the drive up; false when it is left out (no slice 7 or no
// controller information).
bool look_up(mddrivename_t* dnp, const md_replicalist_t* rl, Entry& out) {
  md_error_t e = mdnullerror;
  mdname_t* np = metaslicename(dnp, kReplicaSlice, &e);
  mdcinfo_t* cinfo = np != nullptr ? metagetcinfo(np, &e) : nullptr;
  if (cinfo == nullptr) {
    mdclrerror(&e);
    return false;
  }
  out.dnp = dnp;
  out.name = cluster_name(dnp->cname != nullptr ? dnp->cname : "");
  out.cinfo = *cinfo;
  // The length is bounded by the array, so a controller name that fills it without a terminator is
  // still read correctly.
  out.ctlr = cluster_name(std::string(cinfo->cname, strnlen(cinfo->cname, sizeof cinfo->cname)).c_str());
  out.unusable = metagetvtoc(np, 0, nullptr, &e) == nullptr || replica_in_error(rl, np);
  mdclrerror(&e);
  md_daddr_t size = metagetsize(np, &e);
  mdclrerror(&e);
  // With 8192 blocks the room is 8176, so one replica of 8192 blocks does not fit. A slice of 16
  // blocks or fewer has room 0.
  out.room = size > kReservedBlocks ? size - kReservedBlocks : 0;
  return true;
}

int collect(mdsetname_t* sp, md_drive_desc* opdd, md_drive_desc* curdd, md_daddr_t dbsize, std::vector<Entry>& out,
            md_error_t* ep) {
  md_replicalist_t* rl = nullptr;
  if (metareplicalist(sp, MDDB_LIST_NOCHK, &rl, ep) < 0) {
    // A set with no replicas yet, or one not owned here, can still be balanced; other errors end
    // the run.
    if (!mdiserror(ep, MDEC_MDDB, MDE_DB_NONE) && !mdiserror(ep, MDEC_MDDB, MDE_DB_NOT_OWNER)) return -1;
    mdclrerror(ep);
  }
  // The set's drives go in first: build_groups takes a changed entry whose name is already present
  // as a drive that leaves.
  for (md_drive_desc* dd = curdd; dd != nullptr; dd = dd->dd_next) {
    Entry e;
    if (!look_up(dd->dd_drive, rl, e)) continue;
    e.dbcnt = dd->dd_dbcnt;
    e.dbsize = dd->dd_dbsize != 0 ? dd->dd_dbsize : default_size(sp);
    out.push_back(std::move(e));
  }
  for (md_drive_desc* dd = opdd; dd != nullptr; dd = dd->dd_next) {
    Entry e;
    if (!look_up(dd->dd_drive, rl, e)) continue;
    e.changed = true;
    e.dbsize = static_cast<int>(dbsize);
    out.push_back(std::move(e));
  }
  metafreereplicalist(rl);
  return 0;
}

// Why a drive being added cannot be used.
int unusable_drive(const Entry& bad, mdsetname_t* sp, md_error_t* ep) {
  // look_up cleared its errors, so the lookups are repeated to fill ep; if both succeed, the drive
  // was refused for a replica in error.
  mdname_t* np = metaslicename(bad.dnp, kReplicaSlice, ep);
  if (np == nullptr) return -1;
  if (metagetvtoc(np, 0, nullptr, ep) == nullptr) return -1;
  return mdmddberror(ep, MDE_DB_BAD_DATA, static_cast<minor_t>(-1), sp->setno, 0, np->cname);
}

// Replaces the replicas of d's slice 7 with count replicas of its size.
int recreate(mdsetname_t* sp, md_set_desc* sd, Drive& d, int count, bool* removed, md_error_t* ep) {
  *removed = false;
  mdname_t* np = metaslicename(d.entry->dnp, kReplicaSlice, ep);
  if (np == nullptr) return -1;
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, np);
  int rc = 0;
  if (d.dbcnt > 0) rc = meta_db_detach(sp, nlp, MDDB_DET_LOCKED | MDDB_DET_FORCE_DS, nullptr, ep);
  // Set before the attach, so that a failed attach still tells the caller the old replicas are
  // lost and its counts must drop.
  if (rc == 0) {
    *removed = true;
    if (count > 0)
      rc = meta_db_attach(sp, nlp, MDDB_ATT_LOCKED | MDDB_ATT_NOINUSE, sd, count, d.dbsize, nullptr, ep);
  }
  metafreenamelist(nlp);
  return rc;
}

bool new_drive_unusable(const Groups& groups) {
  for (const Group& g : groups)
    for (const Drive& d : g.drives)
      if (d.state == ADDING && d.unusable()) return true;
  return false;
}

}  // namespace
}  // namespace mdbalance

using namespace mdbalance;

extern "C" int meta_db_balance(mdsetname_t* sp, md_drive_desc* opdd, md_drive_desc* curdd, md_daddr_t dbsize,
                               md_error_t* ep) {
  mdclrerror(ep);
  std::vector<Entry> entries;
  if (collect(sp, opdd, curdd, dbsize, entries, ep) != 0) return -1;
  int level = 1;
  const Entry* bad = nullptr;
  if (!choose_level(entries, &level, &bad)) return unusable_drive(*bad, sp, ep);
  Groups groups;
  build_groups(entries, false, groups, &bad);
  md_set_desc* sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return -1;
  ReplicaOps ops{[&](Drive& d, int count, bool* removed, md_error_t* e) { return recreate(sp, sd, d, count, removed, e); }};

  if (move_replicas(groups, level, ops, ep) != 0) {
    // A new drive that failed ends the run, unless the error is too many replicas, which clearing
    // unwanted ones may cure.
    if (!mdiserror(ep, MDEC_MDDB, MDE_DB_TOO_MANY) && new_drive_unusable(groups)) return -1;
    // The set's own drives failed: clear out what cannot stay and try once
    // more with the drives that are left.
    mdclrerror(ep);
    if (remove_unwanted(groups, ops, ep) != 0) return -1;
    if (move_replicas(groups, level, ops, ep) != 0) {
      // Still too many after the clearing is accepted: the set keeps the replicas it has reached.
      if (!mdiserror(ep, MDEC_MDDB, MDE_DB_TOO_MANY)) return -1;
      mdclrerror(ep);
    }
    return 0;
  }
  // Leaving drives lose their replicas only after the staying drives have received theirs.
  return remove_unwanted(groups, ops, ep);
}
