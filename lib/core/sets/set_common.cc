// Pieces the set operations share: drive lists, the set lock on every host,
// the replicas' slices of a drive list, bringing the hosts' generation
// numbers in line, and rebalancing a set's replicas.
#include <cstring>

#include "meta_base.h"
#include "meta_sets.h"
#include "set_ops_internal.h"

namespace mdsets {

// Holds the helpers that set operations use to work on all hosts of a set, and the rebalancing
// operation built on them. An operation copies the descriptors it needs, locks the hosts with
// lock_all, makes its change, levels the generation numbers with even_generations and ends with
// unlock_all. Levelling reads each host's set record and has resync_genid send updates to the
// hosts that lag. Drives are matched by pointer, so a replica counts for a drive only if both
// refer to the same mddrivename_t; smallest_replica returns -1 when none does.
md_daddr_t smallest_replica(md_replicalist_t* rl, mddrivename_t* dnp) {
  md_daddr_t smallest = -1;
  for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next) {
    if (p->rl_repp->namep->drivenamep != dnp) continue;
    md_daddr_t n = p->rl_repp->nblks;
    if (n >= 0 && (smallest < 0 || n < smallest)) smallest = n;
  }
  return smallest;
}

int replicas_on(md_replicalist_t* rl, mddrivename_t* dnp) {
  int n = 0;
  for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next) n += p->rl_repp->namep->drivenamep == dnp;
  return n;
}

// Copies the descriptors but shares the drive names they point to, so the copy survives a flush of
// the cached list only as far as those names do.
md_drive_desc* copy_drivedesc(const md_drive_desc* dd) {
  md_drive_desc* list = nullptr;
  for (; dd != nullptr; dd = dd->dd_next) {
    md_timeval32_t t = dd->dd_ctime;
    metadrivedesc_append(&list, dd->dd_drive, dd->dd_dbcnt, dd->dd_dbsize, &t, dd->dd_genid, dd->dd_flags);
  }
  return list;
}

std::vector<std::string> hosts_of(const md_set_desc* sd) {
  std::vector<std::string> hosts;
  // Empty slots are skipped, so a position in the result is not a slot number: hosts in slots 0
  // and 2 come out at 0 and 1.
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    if (sd->sd_nodes[i][0] != '\0') hosts.emplace_back(sd->sd_nodes[i]);
  return hosts;
}

int unlock_all(mdsetname_t* sp, const std::vector<std::string>& hosts, md_error_t* ep) {
  mdclrerror(ep);
  md_setkey_t* key = cl_get_setkey(sp->setno, sp->setname);
  md_error_t e = mdnullerror;
  // Every host is unlocked; the first failure is the answer.
  for (const auto& h : hosts) {
    if (clnt_unlock_set(h.c_str(), key, &e) != 0 && mdisok(ep)) mdstealerror(ep, &e);
    mdclrerror(&e);
  }
  // The key is dropped only after the last host, since every unlock above uses it.
  cl_set_setkey(nullptr);
  return mdisok(ep) ? 0 : -1;
}

int lock_all(mdsetname_t* sp, const std::vector<std::string>& hosts, md_error_t* ep) {
  mdclrerror(ep);
  for (const auto& h : hosts) {
    if (clnt_lock_set(h.c_str(), sp, ep) == 0) continue;
    // The clean-up unlocks all the hosts, including those not reached yet, and uses its own error
    // so that ep still tells why the lock failed.
    md_error_t e = mdnullerror;
    (void)unlock_all(sp, hosts, &e);
    mdclrerror(&e);
    return -1;
  }
  return 0;
}

// Raises lagging hosts to the highest number found: with 7, 5 and 7 the second host gets two
// updates. A host whose record cannot be read does not affect the maximum.
void even_generations(mdsetname_t* sp, md_set_desc* sd) {
  u_long highest = 0;
  for (const auto& h : hosts_of(sd)) {
    md_error_t e = mdnullerror;
    md_set_record* sr = nullptr;
    if (clnt_getset(h.c_str(), sp->setname, static_cast<set_t>(-1), &sr, &e) == 0 && sr != nullptr &&
        sr->sr_genid > highest)
      highest = sr->sr_genid;
    if (sr != nullptr) free_sr(sr);
    mdclrerror(&e);
  }
  resync_genid(sp, sd, highest, 0, nullptr);
}

mdnamelist_t* replica_slices(md_drive_desc* dd) {
  mdnamelist_t* nl = nullptr;
  for (; dd != nullptr; dd = dd->dd_next) {
    md_error_t e = mdnullerror;
    mdname_t* np = metaslicename(dd->dd_drive, 7, &e);
    mdclrerror(&e);
    // A drive without a slice 7 is left out, so the result may be shorter than dd, or null. The
    // caller frees it.
    if (np != nullptr) metanamelist_append(&nl, np);
  }
  return nl;
}

}  // namespace mdsets

extern "C" {

md_drive_desc* metadrivedesc_append(md_drive_desc** ddpp, mddrivename_t* dnp, int dbcnt, int dbsize,
                                    md_timeval32_t* ctime, u_long genid, u_int flags) {
  // dd_next is never set here: the end of the list relies on Zalloc returning zeroed memory, as
  // does the time when ctime is null.
  auto* dd = static_cast<md_drive_desc*>(Zalloc(sizeof(md_drive_desc)));
  if (ctime != nullptr) dd->dd_ctime = *ctime;
  dd->dd_genid = genid;
  dd->dd_flags = flags;
  dd->dd_drive = dnp;
  dd->dd_dbcnt = dbcnt;
  dd->dd_dbsize = dbsize;
  while (*ddpp != nullptr) ddpp = &(*ddpp)->dd_next;
  *ddpp = dd;
  return dd;
}

void resync_genid(mdsetname_t* sp, md_set_desc* sd, u_long target, int count, char** hosts) {
  md_error_t e = mdnullerror;
  if (count > 0) {
    for (int i = 0; i < count; ++i) {
      (void)clnt_upd_sr_flags(hosts[i], sp, SR_STATE_OK, &e);
      mdclrerror(&e);
    }
    // The updates above moved the listed hosts on by one, so the goal moves too: a target of 4
    // becomes 5.
    ++target;
  }
  for (const auto& h : mdsets::hosts_of(sd)) {
    u_long genid = 0;
    md_set_record* sr = nullptr;
    if (clnt_getset(h.c_str(), sp->setname, static_cast<set_t>(-1), &sr, &e) == 0 && sr != nullptr) genid = sr->sr_genid;
    if (sr != nullptr) free_sr(sr);
    mdclrerror(&e);
    // Each update is a commit there, one generation further.
    for (u_long g = genid; g < target; ++g) {
      if (clnt_upd_sr_flags(h.c_str(), sp, SR_STATE_OK, &e) != 0) {
        mdclrerror(&e);
        // Gives up on this host only; the remaining hosts are still brought forward.
        break;
      }
    }
  }
}

int meta_set_balance(mdsetname_t* sp, md_error_t* ep) {
  mdclrerror(ep);
  md_set_desc* sd = metaget_setdesc(sp, ep);
  if (sd == nullptr || meta_check_ownership(sp, ep) != 0) return -1;
  md_drive_desc* cached = metaget_drivedesc(sp, 0, ep);
  // A null list with a clear ep is a set without drives, which is no failure.
  if (cached == nullptr && !mdisok(ep)) return -1;
  // A copy: balancing may flush the cached descriptor.
  md_drive_desc* dd = mdsets::copy_drivedesc(cached);
  md_daddr_t size = meta_db_minreplica(sp, ep);
  if (size < 0) {
    mdclrerror(ep);
    size = MD_DBSIZE_DEFAULT;
  }
  sigset_t old;
  // Signals are held before the first lock, so a failure here has only the copy to free.
  if (procsigs(1, &old, ep) != 0) {
    metafreedrivedesc(&dd);
    return -1;
  }
  std::vector<std::string> hosts = mdsets::hosts_of(sd);
  int rc = mdsets::lock_all(sp, hosts, ep);
  if (rc == 0) {
    md_set_desc copy = *sd;
    // The copy is needed for its hosts after balancing; its drive pointer is cleared because that
    // list may be flushed meanwhile.
    copy.sd_drives = nullptr;
    rc = meta_db_balance(sp, nullptr, dd, size, ep);
    // Must run while the hosts are still locked.
    if (rc == 0) mdsets::even_generations(sp, &copy);
    md_error_t e = mdnullerror;
    // An unlocking failure is reported only if everything before it succeeded, so it cannot hide
    // the first error.
    if (mdsets::unlock_all(sp, hosts, &e) != 0 && rc == 0) rc = mdstealerror(ep, &e);
    mdclrerror(&e);
  }
  md_error_t e = mdnullerror;
  (void)procsigs(0, &old, &e);
  mdclrerror(&e);
  cl_set_setkey(nullptr);
  metafreedrivedesc(&dd);
  metaflushsetname(sp);
  return rc;
}

}  // extern "C"
