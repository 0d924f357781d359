// Removing drives from a shared set: a transaction across every host of the
// set, rolled back level by level as adding is. The last drive of a set
// goes only when forced; the set is then released, its ownership
// parameters back at their defaults.
#include <cerrno>
#include <cstring>

#include "meta_base.h"
#include "meta_sets.h"
#include "set_ops_internal.h"

namespace {

using mdsets::hosts_of;

// The roll-back levels: each names the last step that may have been done.
enum Level { kNothing = 0, kFlags = 1, kReplicas = 2, kRecords = 3, kOwnership = 4, kTimeouts = 5, kHalted = 6 };

// Runs before any host is locked or changed, so a refusal needs no roll-back. The duplicate test
// comes first because the count of leaving drives below is right only when each name occurs once.
int check_leaving_drives(mdsetname_t* sp, md_set_desc* sd, mddrivenamelist_t* dnlp, int force, md_error_t* ep) {
  for (mddrivenamelist_t* p = dnlp; p != nullptr; p = p->next)
    for (mddrivenamelist_t* q = p->next; q != nullptr; q = q->next)
      if (std::strcmp(p->drivenamep->cname, q->drivenamep->cname) == 0)
        return mddserror(ep, MDE_DS_DUP_DRIVE, sp->setno, nullptr, p->drivenamep->cname, sp->setname);
  side_t me = getnodeside(mynode(), sd->sd_nodes);
  for (const auto& h : hosts_of(sd)) {
    if (getnodeside(h.c_str(), sd->sd_nodes) == me) continue;
    // NHS_NSTG_EQ asks for the same set number, creation time and generation: a host at generation
    // 7 while this one is at 8 answers 0, and the deletion is refused.
    int has = nodehasset(sp, h.c_str(), NHS_NSTG_EQ, ep);
    if (has < 0) return -1;
    if (has == 0) return mddserror(ep, MDE_DS_HOST_NO_SET, sp->setno, h.c_str(), nullptr, sp->setname);
  }
  int leaving = 0;
  for (mddrivenamelist_t* p = dnlp; p != nullptr; p = p->next, ++leaving) {
    int in = meta_is_drive_in_thisset(sp, p->drivenamep, 0, ep);
    if (in < 0) return -1;
    if (in == 0) return mddserror(ep, MDE_DS_DRIVE_NOT_IN_SET, sp->setno, nullptr, p->drivenamep->cname, sp->setname);
    if (meta_check_drive_inuse(sp, p->drivenamep, 0, ep) != 0) return -1;
  }
  int all = 0;
  md_drive_desc* dd = metaget_drivedesc(sp, 1, ep);
  // A null list means either a set without drives or a failure; only ep tells them apart.
  if (dd == nullptr && !mdisok(ep)) return -1;
  for (; dd != nullptr; dd = dd->dd_next) ++all;
  // Every leaving drive is known to be a distinct member by now, so equality means an empty set: 3
  // of 3 needs force, 2 of 3 does not.
  if (leaving >= all && !force) return mderror(ep, MDE_TOO_FEW_DBS, sp->setname);
  return 0;
}

// The set's drives (with their replica counts) that are in the name list.
md_drive_desc* leaving_drives(md_drive_desc* all, mddrivenamelist_t* dnlp) {
  // Follows the order of the name list, and a name the set lacks adds nothing. The caller frees
  // the result.
  md_drive_desc* out = nullptr;
  for (mddrivenamelist_t* p = dnlp; p != nullptr; p = p->next)
    for (md_drive_desc* dd = all; dd != nullptr; dd = dd->dd_next)
      if (std::strcmp(dd->dd_drive->cname, p->drivenamep->cname) == 0) {
        md_timeval32_t t = dd->dd_ctime;
        metadrivedesc_append(&out, dd->dd_drive, dd->dd_dbcnt, dd->dd_dbsize, &t, dd->dd_genid, DR_STATE_DELETING);
        break;
      }
  return out;
}

// Null when the host cannot be asked or has no such set; the error is dropped, as only the
// roll-back calls this. A record returned is freed with free_sr.
md_set_record* host_record(const char* host, mdsetname_t* sp) {
  md_error_t e = mdnullerror;
  md_set_record* sr = nullptr;
  if (clnt_getset(host, sp->setname, static_cast<set_t>(-1), &sr, &e) != 0) sr = nullptr;
  mdclrerror(&e);
  return sr;
}

}  // namespace

extern "C" int meta_set_deletedrives(mdsetname_t* sp, mddrivenamelist_t* dnlp, int force, md_error_t* ep) {
  mdclrerror(ep);
  md_set_desc* sd = metaget_setdesc(sp, ep);
  if (sd == nullptr || meta_check_ownership(sp, ep) != 0) return -1;
  // Fetched again because the ownership check may have freed the drive list hanging from the
  // descriptor.
  sd = metaget_setdesc(sp, ep);
  if (sd == nullptr || check_leaving_drives(sp, sd, dnlp, force, ep) != 0) return -1;
  md_drive_desc* cached = metaget_drivedesc(sp, 1, ep);
  if (cached == nullptr && !mdisok(ep)) return -1;
  // A private copy: the roll-back still needs the old replica counts and sizes after the cached
  // list has changed.
  md_drive_desc* all = mdsets::copy_drivedesc(cached);
  md_drive_desc* deleted = leaving_drives(all, dnlp);
  // Drives left afterwards: 5 in the set with 2 leaving gives 3. At 0 the set itself is released
  // too.
  size_t remaining = 0;
  for (md_drive_desc* dd = all; dd != nullptr; dd = dd->dd_next) ++remaining;
  for (md_drive_desc* dd = deleted; dd != nullptr; dd = dd->dd_next) --remaining;
  md_set_desc sdcopy = *sd;
  sdcopy.sd_drives = nullptr;
  const u_long genid = sd->sd_genid;
  const std::vector<std::string> hosts = hosts_of(sd);
  // The way out once signal handling is on. It flushes the cached set, so that the next reader
  // fetches the new state.
  auto finish = [&](int rc) {
    metafreedrivedesc(&deleted);
    metafreedrivedesc(&all);
    metaflushsetname(sp);
    md_rb_sig_handling_off(md_got_sig(), md_which_sig());
    return rc;
  };

  mhd_mhiargs_t mhiargs;
  md_rb_sig_handling_on();
  // The timeouts are read before anything changes, since the roll-back puts them back from
  // mhiargs. A failed lock_all has unlocked every host itself, so finish has nothing to unlock.
  if (clnt_gtimeout(mynode(), sp, &mhiargs, ep) != 0 || mdsets::lock_all(sp, hosts, ep) != 0) return finish(-1);

  Level level = kNothing;
  bool failed = md_got_sig() != 0;
  // The level rises before the call, so a step that fails halfway through the hosts is undone as
  // well. A signal after a successful call counts as a failure.
  auto step = [&](Level reached, auto&& call) {
    if (failed) return;
    level = reached;
    failed = call() != 0 || md_got_sig();
  };
  // The mark goes to every host before any record is removed.
  step(kFlags, [&] {
    for (const auto& h : hosts)
      if (clnt_upd_dr_flags(h.c_str(), sp, deleted, DR_STATE_DELETING, ep) != 0) return -1;
    return 0;
  });
  step(kReplicas, [&] { return meta_db_balance(sp, deleted, all, 0, ep); });
  step(kRecords, [&] {
    for (const auto& h : hosts)
      if (clnt_deldrvs(h.c_str(), sp, deleted, ep) != 0) return -1;
    return 0;
  });
  step(kOwnership, [&] { return rel_own_bydd(sp, deleted, 0, ep); });
  if (remaining == 0) {
    step(kTimeouts, [&] {
      mhd_mhiargs_t def = defmhiargs;
      return clnt_stimeout(mynode(), sp, &def, ep);
    });
    step(kHalted, [&] { return halt_set(sp, ep); });
  }
  if (!failed) {
    mdsets::even_generations(sp, &sdcopy);
    // The drives are gone by now, so a failed unlock does not turn success into an error.
    md_error_t e = mdnullerror;
    (void)mdsets::unlock_all(sp, hosts, &e);
    mdclrerror(&e);
    return finish(0);
  }
  // Failed without an error in ep means that a signal stopped the steps.
  if (mdisok(ep)) mdsyserror(ep, EINTR, sp->setname);

  sigset_t old_mask;
  // The roll-back reports into e, so ep keeps the failure that started it; signals stay blocked
  // until it ends.
  md_error_t e = mdnullerror;
  (void)procsigs(1, &old_mask, &e);
  mdclrerror(&e);
  // Levels are cumulative: kOwnership passes this test and those for kReplicas and kFlags, but not
  // the one for kTimeouts.
  if (level >= kRecords) {
    // Drive by drive: a host that kept some of them gets back the others.
    for (const auto& h : hosts) {
      md_set_record* sr = host_record(h.c_str(), sp);
      if (sr == nullptr) continue;
      for (md_drive_desc* dd = deleted; dd != nullptr; dd = dd->dd_next) {
        md_drive_desc one = *dd;
        // Cut from the list, so that the call sees this one drive and a refusal concerns it alone.
        one.dd_next = nullptr;
        (void)clnt_adddrvs(h.c_str(), sp, &one, sr->sr_ctime, sr->sr_genid, &e);
        mdclrerror(&e);
      }
      free_sr(sr);
    }
  }
  if (level >= kReplicas) {
    mdsetname_t* lsp = sp;
    for (md_drive_desc* dd = deleted; dd != nullptr; dd = dd->dd_next) {
      // A drive that held no replicas gets none back.
      if (dd->dd_dbcnt <= 0) continue;
      mdname_t* np = metaslicename(dd->dd_drive, 7, &e);
      mdnamelist_t* one = nullptr;
      if (np != nullptr) metanamelist_append(&one, np);
      if (one != nullptr)
        (void)meta_db_attach(lsp, one, MDDB_ATT_NOINUSE | MDDB_ATT_LOCKED, &sdcopy, dd->dd_dbcnt, dd->dd_dbsize,
                             nullptr, &e);
      mdclrerror(&e);
      metafreenamelist(one);
    }
    (void)meta_db_balance(sp, nullptr, all, 0, &e);
    mdclrerror(&e);
  }
  if (level >= kOwnership) {
    (void)tk_own_bydd(sp, deleted, &mhiargs, 0, &e);
    mdclrerror(&e);
  }
  if (level >= kTimeouts) {
    (void)clnt_stimeout(mynode(), sp, &mhiargs, &e);
    mdclrerror(&e);
  }
  if (level >= kHalted) {
    // The set is read into the driver again only when its replica locations could be set up.
    if (setup_db_bydd(sp, deleted, 1, &e) == 0) (void)snarf_set(sp, &e);
    mdclrerror(&e);
  }
  if (level >= kFlags) {
    for (const auto& h : hosts) {
      (void)clnt_upd_dr_flags(h.c_str(), sp, deleted, DR_STATE_OK, &e);
      mdclrerror(&e);
    }
    // With a starting generation of 10 this passes 14 if the record step was reached and 12 if
    // not; even_generations then lifts every host to the highest.
    resync_genid(sp, &sdcopy, genid + (level >= kRecords ? 4 : 2), 0, nullptr);
    mdsets::even_generations(sp, &sdcopy);
  }
  (void)mdsets::unlock_all(sp, hosts, &e);
  mdclrerror(&e);
  (void)procsigs(0, &old_mask, &e);
  mdclrerror(&e);
  return finish(-1);
}
