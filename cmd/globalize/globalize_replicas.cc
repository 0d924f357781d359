// The replica step: the replicas of a drive of a set this host owns move
// from slice 7 of the drive's ctd name to slice 7 of its did name. Both
// names reach the same blocks; the replicas already there are taken over as
// they are, and only then do the old name's go.
//
// What is left to do is read from the driver's replica list, not from how
// far the drive record got, so a run stopped anywhere in the step (before
// the attach, within it, between it and the removal, within the removal) is
// finished by the next run in the drive loop, to the same replicas an
// uninterrupted run leaves.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "globalize.h"
#include "meta_replicas.h"
#include "meta_sets.h"
#include "meta_units.h"

namespace globalize {
namespace {

const uint32_t kReplicaSlice = 7;  // where a set's drive keeps its replicas

// The set's replicas as the driver lists them; none when it cannot.
struct Replicas {
  md_replicalist_t *list = nullptr;
  explicit Replicas(mdsetname_t *sp) {
    md_error_t status = mdnullerror;
    if (metareplicalist(sp, MDDB_LIST_NOCHK, &list, &status) < 0) list = nullptr;
    mdclrerror(&status);
  }
  ~Replicas() { metafreereplicalist(list); }
  Replicas(const Replicas &) = delete;
  Replicas &operator=(const Replicas &) = delete;
};

bool on_slice(const md_replica_t *r, const mdname_t *np) {
  return r->namep->bname != nullptr && np->bname != nullptr && std::strcmp(r->namep->bname, np->bname) == 0;
}

// The set's replicas on one disk, seen from the drive's did slice: those on
// it, and those under the disk's other names (the ctd name's slice 7).
struct DiskReplicas {
  std::set<md_daddr_t> on_target;  // first blocks
  std::set<md_daddr_t> elsewhere;  // first blocks of the other names' replicas
  mdnamelist_t *old_names = nullptr;
  mdnamelist_t *target = nullptr;  // the did slice, for the library calls
  md_daddr_t size = -1;            // the other names' replicas' length
  bool old_sound = true;           // every replica under another name is kept up to date

  DiskReplicas(mdsetname_t *sp, mdname_t *slice) {
    metanamelist_append(&target, slice);
    Replicas have(sp);
    md_error_t status = mdnullerror;
    for (md_replicalist_t *p = have.list; p != nullptr; p = p->rl_next) {
      md_replica_t *r = p->rl_repp;
      if (on_slice(r, slice)) {
        on_target.insert(r->blkno);
        continue;
      }
      // Another name of the disk, not another slice under the same name.
      if (r->namep->drivenamep == slice->drivenamep || meta_check_samedrive(r->namep, slice, &status) != 1) {
        mdclrerror(&status);
        continue;
      }
      elsewhere.insert(r->blkno);
      if (size < 0 && r->nblks > 0) size = r->nblks;
      old_sound = old_sound && r->blkno >= 0 && (r->flags & MDDB_F_ACTIVE) != 0;
      bool listed = false;
      for (mdnamelist_t *n = old_names; n != nullptr && !listed; n = n->next) listed = n->namep == r->namep;
      if (!listed) metanamelist_append(&old_names, r->namep);
    }
  }
  ~DiskReplicas() {
    metafreenamelist(old_names);
    metafreenamelist(target);
  }
  DiskReplicas(const DiskReplicas &) = delete;
  DiskReplicas &operator=(const DiskReplicas &) = delete;

  // Whether the did slice holds all count areas an attach of count
  // replicas of size blocks makes.
  bool holds_areas(int count, md_daddr_t blocks) const {
    for (int i = 0; i < count; ++i)
      if (on_target.count(MDDB_START_BLK + static_cast<md_daddr_t>(i) * blocks) == 0) return false;
    return true;
  }
};

// Removes the replicas on the slices of nlp (only this host's records);
// errors go to standard error. 0 when they went.
int remove_replicas(mdsetname_t *sp, mdnamelist_t *nlp) {
  md_error_t status = mdnullerror;
  if (meta_db_detach(sp, nlp, MDDB_DET_FORCE_DS, nullptr, &status) == 0) return 0;
  print_error(&status, "");
  return -1;
}

// An attach that failed part-way leaves the replicas it added: they go
// again, so that the set keeps its replicas as they were.
void undo_attach(mdsetname_t *sp, mdnamelist_t *added) {
  bool any = false;
  {
    Replicas have(sp);
    for (md_replicalist_t *p = have.list; p != nullptr && !any; p = p->rl_next) any = on_slice(p->rl_repp, added->namep);
  }
  if (any) (void)remove_replicas(sp, added);
}

// The did slice of the drive: its did name's slice 7, or its own when the
// drive is converted already (did empty).
mdname_t *target_slice(mdsetname_t *sp, mddrivename_t *dnp, const std::string &did) {
  md_error_t status = mdnullerror;
  if (!did.empty()) {
    mdsetname_t *nsp = sp;
    dnp = metadrivename(&nsp, did.c_str(), &status);
    if (dnp == nullptr) {
      mdclrerror(&status);
      std::printf(tr("Can't get mddrivename_t for %s\n"), did.c_str());
      return nullptr;
    }
  }
  mdname_t *np = metaslicename(dnp, kReplicaSlice, &status);
  if (np == nullptr) print_error(&status, "");
  return np;
}

// Adds count replicas on the did slice, taking those of the other names in
// place. False (reported) when the driver would not.
bool attach_target(mdsetname_t *sp, md_set_desc *sd, mdnamelist_t *target, int count, md_daddr_t size) {
  md_error_t status = mdnullerror;
  note(tr("      Add db for %s\n"), target->namep->cname);
  int attached = meta_db_attach(sp, target, MDDB_ATT_NOINUSE, sd, count, static_cast<int>(size), nullptr, &status);
  // The set daemon has the drive records' new replica counts; committing
  // the records this process read before would put the old ones back.
  sr_cache_flush(0);
  if (attached == 0) return true;
  std::printf(tr("Failed to attach db for %s\n"), target->namep->cname);
  print_error(&status, "");  // the reason, on standard error
  undo_attach(sp, target);
  return false;
}

// The replicas under the disk's other names go; the did slice holds the
// same blocks and more.
void remove_old_names(mdsetname_t *sp, mdnamelist_t *old) {
  for (mdnamelist_t *n = old; n != nullptr; n = n->next) note(tr("      Remove db for %s\n"), n->namep->cname);
  md_error_t status = mdnullerror;
  if (meta_db_detach(sp, old, MDDB_DET_FORCE_DS, nullptr, &status) == 0) {
    // As after the attach: the set daemon has the counts, not this cache.
    sr_cache_flush(0);
    commit_set(sp);
    return;
  }
  mdclrerror(&status);
  for (mdnamelist_t *n = old; n != nullptr; n = n->next) note(tr("%s not in local db\n"), n->namep->cname);
}

void move_drive_replicas(mdsetname_t *sp, mddrivename_t *dnp, const std::string &did) {
  md_error_t status = mdnullerror;
  md_set_desc *sd = metaget_setdesc(sp, &status);
  side_t side = sd != nullptr ? getmyside(sp, &status) : MD_SIDEWILD;
  md_drive_desc *dd = sd != nullptr && side != MD_SIDEWILD ? metaget_drivedesc_sideno(sp, side, 0x1, &status) : nullptr;
  mdclrerror(&status);
  if (dd == nullptr) return;
  mdname_t *slice = target_slice(sp, dnp, did);
  if (slice == nullptr) return;
  DiskReplicas disk(sp, slice);
  // Nothing under another name: the drive's replicas are where they
  // belong, or it has none, and none are made for it.
  if (disk.old_names == nullptr) return;
  // One more than the old name holds. The count is the drive's own, not
  // another drive's: another drive's changes as the run moves its
  // replicas, so a run stopped part-way would give the later drives more.
  const int count = static_cast<int>(disk.elsewhere.size()) + 1;
  const md_daddr_t size = disk.size > 0 ? disk.size : dd->dd_dbsize;
  if (!disk.holds_areas(count, size)) {
    if (!disk.on_target.empty()) {
      // An attach cut short: what it added goes and the attach is made
      // again whole. The old name still holds the database meanwhile.
      if (!disk.old_sound) return;
      note(tr("      Remove db for %s\n"), slice->cname);
      if (remove_replicas(sp, disk.target) != 0) return;
    }
    if (!attach_target(sp, sd, disk.target, count, size)) return;
  }
  remove_old_names(sp, disk.old_names);
}

}  // namespace

void move_replica(mdsetname_t *sp, mddrivename_t *dnp) {
  std::string did = did_name(dnp);
  if (did.empty() || dnp->rname == nullptr || did != dnp->rname) move_drive_replicas(sp, dnp, did);
  refresh_set_daemon();
}

}  // namespace globalize
