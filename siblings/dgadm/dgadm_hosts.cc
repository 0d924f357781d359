// dgadm's changes to a set's hosts and mediator hosts, and what it shows.
#include <cstdio>
#include <cstring>

#include "dgadm.h"
#include "dgdctl_ops.h"
#include "meta_base.h"

namespace dgadm {
namespace {

// The first set number that no host of the new set uses.
set_t free_setno(const std::vector<std::string> &hosts, md_error_t *ep) {
  // Tries numbers upward from 1, since 0 is the local set, and asks the hosts about each. If 1 is
  // in use on one host and 2 on none, the answer is 2. A return of 0 means no number was found, so
  // the caller must test for it.
  set_t max_sets = get_max_sets(ep);
  for (set_t n = 1; n < max_sets; ++n) {
    bool busy = false;
    for (const auto &h : hosts) {
      int b = 0;
      // A host that fails to answer ends the search, because whether it uses n is then unknown.
      if (clnt_setnumbusy(h.c_str(), n, &b, ep) != 0) return 0;
      busy = busy || b;
    }
    if (!busy) return n;
  }
  // An error already in ep is kept rather than replaced by the one for having no free numbers.
  if (mdisok(ep)) mddserror(ep, MDE_DS_NO_SETNUMS, 0, mynode(), nullptr, nullptr);
  return 0;
}

// Every host of the set under the lock, in side order, running change on
// each; the first failure is reported and stops the rest.
template <typename Change>
int on_every_host(mdsetname_t *sp, md_set_desc *sd, Change change) {
  // Works in three passes: lock all hosts, change each, unlock all. The caller passes its own copy
  // of the descriptor, and e holds the first failure through to the end.
  md_error_t e = mdnullerror;
  std::vector<std::string> hosts;
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    if (sd->sd_nodes[i][0] != '\0') hosts.emplace_back(sd->sd_nodes[i]);
  // A refused lock ends this pass with e set, and the next pass tests e before its first change,
  // so no host is changed unless all the locks were granted.
  for (const auto &h : hosts)
    if (clnt_lock_set(h.c_str(), sp, &e) != 0) break;
  for (const auto &h : hosts) {
    // With hosts A, B and C and a failure on B, A keeps its change and C is not asked; nothing is
    // undone here.
    if (!mdisok(&e)) break;
    (void)change(h, &e);
  }
  // Unlocking goes to every host, even after a failure and even where no lock was obtained. Its
  // errors go into u and are dropped, so they can't hide the failure in e.
  md_error_t u = mdnullerror;
  for (const auto &h : hosts) {
    (void)clnt_unlock_set(h.c_str(), cl_get_setkey(sp->setno, sp->setname), &u);
    mdclrerror(&u);
  }
  // The key is forgotten only now, because each unlock request above had to present it.
  cl_set_setkey(nullptr);
  // What is cached about the set dates from before the changes, so later lookups must read it
  // anew.
  metaflushsetname(sp);
  return mdisok(&e) ? 0 : fail(&e, sp->setname);
}

// A slot with a count of zero is empty. Otherwise only its first name is compared, and it must
// match exactly.
bool same_host(const md_h_t &slot, const std::string &host) { return slot.a_cnt > 0 && host == slot.a_nm[0]; }

}  // namespace

int fail(md_error_t *ep, const char *setname) {
  (void)setname;  // the set's errors name it themselves
  mde_perror(ep, "");
  return 1;
}

// Looks the set up by name to choose between two paths: a set this node has is extended, and an
// unknown one is created after further checks.
int add_hosts(const char *setname, const std::vector<std::string> &hosts) {
  md_error_t e = mdnullerror;
  md_set_record *sr = getsetbyname(setname, &e);
  // Having no such set is the one lookup failure that is expected here, as it leads to creation;
  // any other ends the command.
  if (sr == nullptr && !mdiserror(&e, MDEC_VOID, MDE_NO_SET)) return fail(&e, setname);
  mdclrerror(&e);
  std::vector<char *> names;
  for (const auto &h : hosts) names.push_back(const_cast<char *>(h.c_str()));
  // Only named in the error: not entered in the set name cache.
  mdsetname_t named = {const_cast<char *>(setname), sr != nullptr ? sr->sr_setno : 0, nullptr, -2};
  if (nodesuniq(&named, static_cast<int>(names.size()), names.data(), &e) != 0) {
    if (sr != nullptr) free_sr(sr);
    return fail(&e, setname);
  }
  if (sr != nullptr) {
    // The record served only to show that the set exists and to give its number, so it is freed
    // before the hosts are added by set name.
    free_sr(sr);
    return dgdctl::addhosts(setname, hosts);
  }
  bool me = false;
  // The creating node must be listed under exactly the name mynode() gives; another spelling of it
  // does not count.
  for (const auto &h : hosts) me = me || h == mynode();
  if (!me) {
    mddserror(&e, MDE_DS_CREATOR_MISSING, 0, mynode(), nullptr, setname);
    return fail(&e, setname);
  }
  // Checked before free_setno, so a list that is too long is refused without asking any host about
  // set numbers.
  if (hosts.size() > MD_MAX_SIDES) {
    mddserror(&e, MDE_DS_TOO_MANY_NODES, 0, mynode(), nullptr, setname);
    return fail(&e, setname);
  }
  set_t setno = free_setno(hosts, &e);
  if (setno == 0) return fail(&e, setname);
  return dgdctl::create(setname, setno, hosts);
}

int delete_hosts(mdsetname_t *sp, const std::vector<std::string> &hosts) {
  md_error_t e = mdnullerror;
  md_set_desc *sd = metaget_setdesc(sp, &e);
  if (sd == nullptr) return fail(&e, sp->setname);
  // A set with drives is left to meta_set_deletehosts; only one without drives is handled by the
  // locking and per-host calls below.
  if (metaget_drivedesc(sp, 1, &e) != nullptr) {
    std::vector<char *> leaving;
    for (const auto &h : hosts) leaving.push_back(const_cast<char *>(h.c_str()));
    int rc = meta_set_deletehosts(sp, static_cast<int>(leaving.size()), leaving.data(), &e);
    return rc == 0 ? 0 : fail(&e, sp->setname);
  }
  // A null drive list means either no drives or a failed lookup, and only e tells them apart.
  if (!mdisok(&e)) return fail(&e, sp->setname);
  // All names are checked before the first lock, so one wrong name leaves every host as it was.
  for (const auto &h : hosts)
    if (getnodeside(h.c_str(), sd->sd_nodes) == MD_SIDEWILD) {
      mddserror(&e, MDE_DS_HOST_NOT_IN_SET, sp->setno, h.c_str(), nullptr, sp->setname);
      return fail(&e, sp->setname);
    }
  std::vector<char *> names;
  for (const auto &h : hosts) names.push_back(const_cast<char *>(h.c_str()));
  md_set_desc copy = *sd;
  copy.sd_drives = nullptr;
  // The leaving hosts forget the set; those that stay forget the leaving ones.
  return on_every_host(sp, &copy, [&](const std::string &h, md_error_t *ep) {
    // For a set of A, B and C losing C, A and B are each told to delete host C, while C is told to
    // delete the whole set.
    bool leaving = false;
    for (const auto &x : hosts) leaving = leaving || x == h;
    if (leaving) return clnt_delset(h.c_str(), sp, ep);
    return clnt_delhosts(h.c_str(), sp, static_cast<int>(names.size()), names.data(), ep);
  });
}

// The new mediator is entered in meds, a local copy of the table, which is sent first to the set's
// hosts and then, within a record, to the mediator itself. This node must own the set.
int add_mediator(mdsetname_t *sp, const std::string &host) {
  md_error_t e = mdnullerror;
  md_set_desc *sd = metaget_setdesc(sp, &e);
  if (sd == nullptr || meta_check_ownership(sp, &e) != 0) return fail(&e, sp->setname);
  md_h_arr_t meds = sd->sd_med;
  int free_slot = -1;
  // Counting down leaves free_slot at the lowest empty slot: with 0 used and 1 and 2 empty, 2 is
  // noted and then replaced by 1. The loop doesn't stop at an empty slot, so a host already listed
  // in a lower one is still found.
  for (int i = MED_MAX_HOSTS - 1; i >= 0; --i) {
    if (same_host(meds.n_lst[i], host)) {
      mddserror(&e, MDE_DS_IS_MED, sp->setno, host.c_str(), nullptr, sp->setname);
      return fail(&e, sp->setname);
    }
    if (meds.n_lst[i].a_cnt == 0) free_slot = i;
  }
  if (free_slot < 0) {
    std::fprintf(stderr, "dgadm: %s: set %s has %d mediator hosts already\n", host.c_str(), sp->setname,
                 MED_MAX_HOSTS);
    return 1;
  }
  // A mediator host that does not answer would vouch for nothing.
  if (clnt_med_null(host.c_str(), &e) != 0) {
    mde_perror(&e, "%s: mediator host %s", sp->setname, host.c_str());
    return 1;
  }
  // A reference into meds, so filling the slot also changes the table sent out below.
  md_h_t &slot = meds.n_lst[free_slot];
  std::memset(&slot, 0, sizeof slot);
  slot.a_cnt = 1;
  std::strncpy(slot.a_nm[0], host.c_str(), sizeof slot.a_nm[0] - 1);
  ++meds.n_cnt;
  md_set_desc copy = *sd;
  copy.sd_drives = nullptr;
  int rc = on_every_host(sp, &copy, [&](const std::string &h, md_error_t *ep) { return clnt_updmeds(h.c_str(), sp, &meds, ep); });
  // If any host of the set failed to take the new table, the mediator host is sent no record.
  if (rc != 0) return rc;
  // The new mediator host learns the set and its hosts.
  med_rec_t rec;
  std::memset(&rec, 0, sizeof rec);
  rec.med_rec_mag = MED_REC_MAGIC;
  rec.med_rec_rev = MED_REC_REV;
  rec.med_rec_sn = sp->setno;
  std::strncpy(rec.med_rec_snm, sp->setname, sizeof rec.med_rec_snm - 1);
  std::memcpy(rec.med_rec_nodes, copy.sd_nodes, sizeof rec.med_rec_nodes);
  rec.med_rec_meds = meds;
  // The checksum comes last, since a field changed after it would no longer match.
  meta_med_rec_checksum(&rec);
  if (clnt_med_upd_rec(&slot, sp, &rec, &e) != 0) return fail(&e, sp->setname);
  return 0;
}

int delete_mediator(mdsetname_t *sp, const std::string &host) {
  md_error_t e = mdnullerror;
  md_set_desc *sd = metaget_setdesc(sp, &e);
  if (sd == nullptr || meta_check_ownership(sp, &e) != 0) return fail(&e, sp->setname);
  md_h_arr_t meds = sd->sd_med;
  bool found = false;
  // The slot is cleared in place and the others don't move, so gaps can arise: removing slot 0 of
  // two leaves slot 1 in use with a count of 1. Code reading the table must therefore test each
  // slot's a_cnt and not stop after n_cnt slots.
  for (auto &slot : meds.n_lst)
    if (same_host(slot, host)) {
      std::memset(&slot, 0, sizeof slot);
      --meds.n_cnt;
      found = true;
    }
  if (!found) {
    mddserror(&e, MDE_DS_NOT_MED, sp->setno, host.c_str(), nullptr, sp->setname);
    return fail(&e, sp->setname);
  }
  md_set_desc copy = *sd;
  copy.sd_drives = nullptr;
  return on_every_host(sp, &copy, [&](const std::string &h, md_error_t *ep) { return clnt_updmeds(h.c_str(), sp, &meds, ep); });
}

int show(mdsetname_t *sp) {
  md_error_t e = mdnullerror;
  md_set_desc *sd = metaget_setdesc(sp, &e);
  if (sd == nullptr) return fail(&e, sp->setname);
  char *owner = nullptr;
  int own = own_set(sp, &owner, 0, &e);
  if (own < 0) {
    // A host that cannot be asked leaves the owner unknown.
    mdclrerror(&e);
  }
  std::printf("Set name = %s, Set number = %u, Generation = %lu\n", sp->setname, static_cast<unsigned>(sp->setno),
              static_cast<unsigned long>(sd->sd_genid));
  std::printf("\nHost                Owner\n");
  for (int i = 0; i < MD_MAX_SIDES; ++i) {
    const char *h = sd->sd_nodes[i];
    if (h[0] == '\0') continue;
    // After a failed own_set neither case holds, so the Owner column stays blank for every host.
    bool owns = (own == MD_OWNSET_ME && std::strcmp(h, mynode()) == 0) ||
                (own == MD_OWNSET_OTHER && owner != nullptr && std::strcmp(h, owner) == 0);
    std::printf("  %-18s%s\n", h, owns ? "Yes" : "");
  }
  Free(owner);
  if (sd->sd_med.n_cnt > 0) {
    std::printf("\nMediator Host(s)\n");
    for (const auto &slot : sd->sd_med.n_lst)
      if (slot.a_cnt > 0) std::printf("  %s\n", slot.a_nm[0]);
  }
  md_drive_desc *dd = metaget_drivedesc(sp, 0x81, &e);
  // A null list without an error is a set with no drives: the drive table is left out and the
  // command still succeeds. On an error, the hosts and mediators have already been printed.
  if (dd == nullptr && !mdisok(&e)) return fail(&e, sp->setname);
  if (dd != nullptr) std::printf("\nDrive     Replicas\n");
  for (; dd != nullptr; dd = dd->dd_next)
    std::printf("  %-8s%d\n", dd->dd_drive->cname, dd->dd_dbcnt);
  return 0;
}

}  // namespace dgadm
