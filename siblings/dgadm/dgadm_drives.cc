// dgadm's work on a set's drives and its ownership: adding and removing
// drives, taking and releasing the set, deleting it here, rebalancing.
#include <cstdio>
#include <cstring>
#include <string>

#include "dgadm.h"
#include "meta_base.h"
#include "meta_own.h"

namespace dgadm {
namespace {

// The drive name records of the names given, as this host names them.
mddrivenamelist_t *drive_list(mdsetname_t *sp, std::vector<std::string> &drives, md_error_t *ep) {
  std::vector<char *> argv;
  for (auto &d : drives) argv.push_back(d.data());
  mddrivenamelist_t *dnlp = nullptr;
  mdsetname_t *dsp = sp;
  if (metadrivenamelist(&dsp, &dnlp, static_cast<int>(argv.size()), argv.data(), ep) < 0) return nullptr;
  return dnlp;
}

}  // namespace

int add_drives(mdsetname_t *sp, std::vector<std::string> drives, int dbsize) {
  md_error_t e = mdnullerror;
  mddrivenamelist_t *dnlp = drive_list(sp, drives, &e);
  if (dnlp == nullptr) return fail(&e, sp->setname);
  int rc = meta_set_adddrives(sp, dnlp, dbsize, &e);
  metafreedrivenamelist(dnlp);
  return rc == 0 ? 0 : fail(&e, sp->setname);
}

int delete_drives(mdsetname_t *sp, std::vector<std::string> drives, bool force) {
  md_error_t e = mdnullerror;
  mddrivenamelist_t *dnlp = drive_list(sp, drives, &e);
  if (dnlp == nullptr) return fail(&e, sp->setname);
  int rc = meta_set_deletedrives(sp, dnlp, force ? 1 : 0, &e);
  metafreedrivenamelist(dnlp);
  return rc == 0 ? 0 : fail(&e, sp->setname);
}

namespace {

// Who owns the set among the hosts that answer; the first that does goes
// into owner. A host that does not answer (crashed, cut off) owns nothing
// any more: its reservations are to be taken from it. -1 only when this
// node's own daemon fails.
int answering_owner(mdsetname_t *sp, std::string &owner, md_error_t *ep) {
  owner.clear();
  int own = 0;
  if (clnt_ownset(mynode(), sp, &own, ep) != 0) return -1;
  if (own) return MD_OWNSET_ME;
  md_set_desc *sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return -1;
  for (side_t i = 0; i < MD_MAX_SIDES; ++i) {
    const char *host = sd->sd_nodes[i];
    if (host[0] == '\0' || std::strcmp(host, mynode()) == 0) continue;
    md_error_t e = mdnullerror;
    if (clnt_ownset(host, sp, &own, &e) != 0) {
      mde_perror(&e, "%s: a host does not answer; taking the set", sp->setname);
      mdclrerror(&e);
      continue;
    }
    if (own && owner.empty()) owner = host;
  }
  return owner.empty() ? MD_OWNSET_NOBODY : MD_OWNSET_OTHER;
}

}  // namespace

// Takes the set: its drives reserved for this host, their replicas handed
// to the driver and loaded. Succeeds only when this host then owns it.
// While a host that answers owns the set, its reservations stand (with -f
// as well); when none does, drives still reserved by another host are
// taken from it, since that host is down or cut off, and it fences itself.
int take(mdsetname_t *sp, bool force) {
  md_error_t e = mdnullerror;
  std::string owner;
  int own = answering_owner(sp, owner, &e);
  if (own < 0) return fail(&e, sp->setname);
  if (own == MD_OWNSET_OTHER && !force) {
    mddserror(&e, MDE_DS_OTHER_OWNER, sp->setno, owner.c_str(), nullptr, sp->setname);
    return fail(&e, sp->setname);
  }
  int flags = own == MD_OWNSET_OTHER ? 0 : MD_OWN_PREEMPT;
  md_drive_desc *dd = metaget_drivedesc(sp, 1, &e);
  if (dd == nullptr && !mdisok(&e)) return fail(&e, sp->setname);
  mhd_mhiargs_t mhiargs;
  if (clnt_gtimeout(mynode(), sp, &mhiargs, &e) != 0) return fail(&e, sp->setname);
  if (dd != nullptr && tk_own_bydd(sp, dd, &mhiargs, flags, &e) != 0) return fail(&e, sp->setname);
  if (setup_db_bydd(sp, dd, 1, &e) != 0 || snarf_set(sp, &e) != 0) {
    md_error_t r = mdnullerror;
    if (dd != nullptr) (void)rel_own_bydd(sp, dd, 0, &r);
    mdclrerror(&r);
    return fail(&e, sp->setname);
  }
  metaflushsetname(sp);
  own = own_set(sp, nullptr, 1, &e);
  if (own != MD_OWNSET_ME) {
    if (mdisok(&e)) mddserror(&e, MDE_DS_NOT_OWNER, sp->setno, mynode(), nullptr, sp->setname);
    return fail(&e, sp->setname);
  }
  return 0;
}

int release(mdsetname_t *sp) {
  md_error_t e = mdnullerror;
  int own = own_set(sp, nullptr, 1, &e);
  if (own < 0) return fail(&e, sp->setname);
  if (own != MD_OWNSET_ME) {
    mddserror(&e, MDE_DS_NOT_OWNER, sp->setno, mynode(), nullptr, sp->setname);
    return fail(&e, sp->setname);
  }
  md_drive_desc *dd = metaget_drivedesc(sp, 1, &e);
  if (dd == nullptr && !mdisok(&e)) return fail(&e, sp->setname);
  // The driver lets go of the replicas before the reservations go.
  if (halt_set(sp, &e) != 0) return fail(&e, sp->setname);
  if (dd != nullptr && rel_own_bydd(sp, dd, 0, &e) != 0) return fail(&e, sp->setname);
  metaflushsetname(sp);
  return 0;
}

int destroy(mdsetname_t *sp) {
  md_error_t e = mdnullerror;
  return meta_set_destroy(sp, 1, &e) == 0 ? 0 : fail(&e, sp->setname);
}

int balance(mdsetname_t *sp) {
  md_error_t e = mdnullerror;
  return meta_set_balance(sp, &e) == 0 ? 0 : fail(&e, sp->setname);
}

}  // namespace dgadm
