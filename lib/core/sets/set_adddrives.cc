// Adding drives to a shared set: a transaction across every host of the
// set. Every check that can refuse runs before the first host is locked;
// after that each step that fails, or a signal that arrived meanwhile,
// raises the roll-back level, and the roll-back undoes exactly the steps
// up to that level, so that a refusal on any host leaves no drive record
// on any host and the hosts' generation numbers equal.
#include <cerrno>
#include <cstring>

#include "meta_base.h"
#include "meta_sets.h"
#include "set_ops_internal.h"

namespace {

using mdsets::hosts_of;

int check_new_drives(mdsetname_t* sp, md_set_desc* sd, mddrivenamelist_t* dnlp, md_error_t* ep) {
  for (mddrivenamelist_t* p = dnlp; p != nullptr; p = p->next)
    for (mddrivenamelist_t* q = p->next; q != nullptr; q = q->next)
      if (std::strcmp(p->drivenamep->cname, q->drivenamep->cname) == 0)
        return mddserror(ep, MDE_DS_DUP_DRIVE, sp->setno, nullptr, p->drivenamep->cname, sp->setname);
  for (const auto& h : hosts_of(sd))
    for (mddrivenamelist_t* p = dnlp; p != nullptr; p = p->next)
      if (checkdrive_onnode(sp, p->drivenamep, h.c_str(), ep) != 0) return -1;
  for (mddrivenamelist_t* p = dnlp; p != nullptr; p = p->next) {
    mdsetname_t* holder = nullptr;
    if (meta_is_drive_in_anyset(p->drivenamep, &holder, 0, ep) != 0) return -1;
    if (holder != nullptr)
      return mddserror(ep, MDE_DS_DRIVE_IN_SET, sp->setno, nullptr, p->drivenamep->cname, holder->setname);
  }
  return 0;
}

// The levels of the roll-back, in the order the steps are taken.
enum Level { kNothing = 0, kRecords = 1, kOwnership = 2, kReplicas = 3 };

}  // namespace

extern "C" int meta_set_adddrives(mdsetname_t* sp, mddrivenamelist_t* dnlp, md_daddr_t dbsize, md_error_t* ep) {
  mdclrerror(ep);
  md_set_desc* sd = metaget_setdesc(sp, ep);
  if (sd == nullptr || meta_check_ownership(sp, ep) != 0) return -1;
  sd = metaget_setdesc(sp, ep);
  if (sd == nullptr || check_new_drives(sp, sd, dnlp, ep) != 0) return -1;
  for (mddrivenamelist_t* p = dnlp; p != nullptr; p = p->next)
    if (partitiondrive(sp, p->drivenamep, ep) != 0 || meta_make_sidenmlist(sp, p->drivenamep, ep) != 0) return -1;

  // Copies: the steps below may flush the set's cached descriptor.
  md_drive_desc* cached = metaget_drivedesc(sp, 0, ep);
  if (cached == nullptr && !mdisok(ep)) return -1;
  md_drive_desc* old = mdsets::copy_drivedesc(cached);
  md_set_desc sdcopy = *sd;
  sdcopy.sd_drives = nullptr;
  const bool had_drives = old != nullptr;
  const md_timeval32_t ctime = sd->sd_ctime;
  const u_long genid = sd->sd_genid;
  const std::vector<std::string> hosts = hosts_of(sd);
  md_drive_desc* added = nullptr;
  for (mddrivenamelist_t* p = dnlp; p != nullptr; p = p->next) {
    md_timeval32_t t = ctime;
    metadrivedesc_append(&added, p->drivenamep, 0, 0, &t, genid, DR_STATE_ADDING);
  }
  mhd_mhiargs_t mhiargs;
  if (clnt_gtimeout(mynode(), sp, &mhiargs, ep) != 0) {
    metafreedrivedesc(&added);
    metafreedrivedesc(&old);
    return -1;
  }
  md_rb_sig_handling_on();
  if (mdsets::lock_all(sp, hosts, ep) != 0) {
    metafreedrivedesc(&added);
    metafreedrivedesc(&old);
    md_rb_sig_handling_off(md_got_sig(), md_which_sig());
    return -1;
  }

  Level level = kNothing;
  bool failed = md_got_sig() != 0;
  for (size_t i = 0; !failed && i < hosts.size(); ++i) {
    level = kRecords;
    failed = clnt_adddrvs(hosts[i].c_str(), sp, added, ctime, genid, ep) != 0 || md_got_sig();
  }
  if (!failed) {
    level = kOwnership;
    failed = tk_own_bydd(sp, added, &mhiargs, 0, ep) != 0 || md_got_sig();
  }
  if (!failed) {
    level = kReplicas;
    failed = meta_db_balance(sp, added, old, dbsize, ep) != 0 || md_got_sig();
  }
  for (size_t i = 0; !failed && i < hosts.size(); ++i)
    failed = clnt_upd_dr_flags(hosts[i].c_str(), sp, added, DR_STATE_OK, ep) != 0 || md_got_sig();

  if (!failed) {
    mdsets::even_generations(sp, &sdcopy);
    md_error_t e = mdnullerror;
    (void)mdsets::unlock_all(sp, hosts, &e);
    mdclrerror(&e);
    metafreedrivedesc(&added);
    metafreedrivedesc(&old);
    metaflushsetname(sp);
    md_rb_sig_handling_off(md_got_sig(), md_which_sig());
    return 0;
  }
  // A signal seen at a check point is the reason when no call failed.
  if (mdisok(ep)) mdsyserror(ep, EINTR, sp->setname);

  sigset_t old_mask;
  md_error_t e = mdnullerror;
  (void)procsigs(1, &old_mask, &e);
  mdclrerror(&e);
  if (level >= kReplicas) {
    mdnamelist_t* slices = mdsets::replica_slices(added);
    if (slices != nullptr) (void)meta_db_detach(sp, slices, MDDB_DET_FORCE_DS | MDDB_DET_LOCKED, nullptr, &e);
    mdclrerror(&e);
    metafreenamelist(slices);
    (void)meta_db_balance(sp, nullptr, old, 0, &e);
    mdclrerror(&e);
    if (!had_drives) {
      mhd_mhiargs_t def = defmhiargs;
      (void)clnt_stimeout(mynode(), sp, &def, &e);
      mdclrerror(&e);
      (void)halt_set(sp, &e);
      mdclrerror(&e);
    }
  }
  if (level >= kOwnership) {
    (void)rel_own_bydd(sp, added, 0, &e);
    mdclrerror(&e);
  }
  if (level >= kRecords) {
    for (const auto& h : hosts) {
      (void)clnt_deldrvs(h.c_str(), sp, added, &e);
      mdclrerror(&e);
    }
    resync_genid(sp, &sdcopy, genid + (level >= kReplicas ? 3 : 2), 0, nullptr);
    mdsets::even_generations(sp, &sdcopy);
  }
  (void)mdsets::unlock_all(sp, hosts, &e);
  mdclrerror(&e);
  (void)procsigs(0, &old_mask, &e);
  mdclrerror(&e);
  metafreedrivedesc(&added);
  metafreedrivedesc(&old);
  metaflushsetname(sp);
  md_rb_sig_handling_off(md_got_sig(), md_which_sig());
  return -1;
}
