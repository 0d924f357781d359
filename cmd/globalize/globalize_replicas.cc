// The replica step: the replicas of a drive of a set this host owns move
// from slice 7 of the drive's ctd name to slice 7 of its did name. Both
// names reach the same blocks; the replicas already there are taken over as
// they are, and only then do the old name's go.
#include <cstdio>
#include <cstring>
#include <string>

#include "globalize.h"
#include "meta_replicas.h"
#include "meta_sets.h"
#include "meta_units.h"

namespace globalize {
namespace {

const uint32_t kReplicaSlice = 7;  // where a set's drive keeps its replicas

// The slice holding the replicas of a drive named name, in a new list.
mdnamelist_t *replica_slice(mdsetname_t *sp, const char *name) {
  md_error_t status = mdnullerror;
  mdsetname_t *nsp = sp;
  mddrivename_t *dnp = metadrivename(&nsp, name, &status);
  if (dnp == nullptr) {
    mdclrerror(&status);
    std::printf(tr("Can't get mddrivename_t for %s\n"), name);
    return nullptr;
  }
  mdname_t *np = metaslicename(dnp, kReplicaSlice, &status);
  if (np == nullptr) {
    print_error(&status, "");
    return nullptr;
  }
  mdnamelist_t *nlp = nullptr;
  metanamelist_append(&nlp, np);
  return nlp;
}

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

// Removes the replicas on the slices of nlp (only this host's records);
// errors go to standard error. 0 when they went.
int remove_replicas(mdsetname_t *sp, mdnamelist_t *nlp) {
  md_error_t status = mdnullerror;
  if (meta_db_detach(sp, nlp, 0x4, nullptr, &status) == 0) return 0;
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

// A run cut short between adding the replicas on a drive's did slice and
// removing those of its old name leaves both names on the same blocks.
// The old name's replicas go, but only those whose blocks the current name
// lists too: nothing of the database is on them alone.
void remove_old_names(mdsetname_t *sp, mddrivename_t *dnp) {
  md_error_t status = mdnullerror;
  mdname_t *slice = metaslicename(dnp, kReplicaSlice, &status);
  mdclrerror(&status);
  if (slice == nullptr) return;
  mdnamelist_t *old = nullptr;
  {
    Replicas have(sp);
    for (md_replicalist_t *p = have.list; p != nullptr; p = p->rl_next) {
      md_replica_t *r = p->rl_repp;
      // Another name of the disk, not another slice under the same name.
      if (r->namep->drivenamep == slice->drivenamep || r->blkno < 0 ||
          meta_check_samedrive(r->namep, slice, &status) != 1) {
        mdclrerror(&status);
        continue;
      }
      bool covered = false;
      for (md_replicalist_t *q = have.list; q != nullptr && !covered; q = q->rl_next)
        covered = on_slice(q->rl_repp, slice) && q->rl_repp->blkno == r->blkno && q->rl_repp->nblks == r->nblks;
      bool listed = false;
      for (mdnamelist_t *n = old; n != nullptr && !listed; n = n->next) listed = n->namep == r->namep;
      if (!covered) {
        // Blocks only the old name reaches: leave that name alone.
        metafreenamelist(old);
        return;
      }
      if (!listed) metanamelist_append(&old, r->namep);
    }
  }
  for (mdnamelist_t *n = old; n != nullptr; n = n->next) note(tr("      Remove db for %s\n"), n->namep->cname);
  if (old != nullptr && remove_replicas(sp, old) == 0) {
    sr_cache_flush(0);
    commit_set(sp);
  }
  metafreenamelist(old);
}

}  // namespace

void move_replica(mdsetname_t *sp, mddrivename_t *dnp) {
  std::string old = dnp->cname;
  std::string did = did_name(dnp);
  if (did.empty()) {
    remove_old_names(sp, dnp);
    refresh_set_daemon();
    return;
  }
  if (dnp->rname != nullptr && did == dnp->rname) return;
  md_error_t status = mdnullerror;
  md_set_desc *sd = metaget_setdesc(sp, &status);
  side_t side = sd != nullptr ? getmyside(sp, &status) : MD_SIDEWILD;
  md_drive_desc *dd = sd != nullptr && side != MD_SIDEWILD ? metaget_drivedesc_sideno(sp, side, 0x1, &status) : nullptr;
  mdclrerror(&status);
  if (dd == nullptr) return;
  int dbcnt = dd->dd_dbcnt + 1, dbsize = dd->dd_dbsize;
  mdnamelist_t *added = replica_slice(sp, did.c_str());
  if (added == nullptr) {
    refresh_set_daemon();
    return;
  }
  // The old replicas go only once the new ones are there: a refused attach
  // leaves the set's replicas as they were.
  note(tr("      Add db for %s\n"), added->namep->cname);
  int attached = meta_db_attach(sp, added, 0x20, sd, dbcnt, dbsize, nullptr, &status);
  // The set daemon has the drive records' new replica counts; committing
  // the records this process read before would put the old ones back.
  sr_cache_flush(0);
  if (attached != 0) {
    std::printf(tr("Failed to attach db for %s\n"), added->namep->cname);
    print_error(&status, "");  // the reason, on standard error
    undo_attach(sp, added);
    metafreenamelist(added);
    refresh_set_daemon();
    return;
  }
  mdnamelist_t *removed = replica_slice(sp, old.c_str());
  if (removed != nullptr) {
    note(tr("      Remove db for %s\n"), removed->namep->cname);
    if (meta_db_detach(sp, removed, 0x4, nullptr, &status) == 0) {
      commit_set(sp);
    } else {
      mdclrerror(&status);
      note(tr("%s not in local db\n"), removed->namep->cname);
    }
  }
  metafreenamelist(removed);
  metafreenamelist(added);
  refresh_set_daemon();
}

}  // namespace globalize
