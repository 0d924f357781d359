// Who owns a shared set and whether a host may change it: the answer of the
// hosts' set daemons, and the tidying of a set that has lost its drives.
// Also the checks on a set's hosts: which of them has this set, and that a
// host list names no host twice.
#include <cstring>

#include "meta_base.h"
#include "meta_sets.h"
#include "set_ops_internal.h"

namespace {

bool same_time(const md_timeval32_t& a, const md_timeval32_t& b) {
  return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

// A set that has lost every drive while this host owned it: its replicas go
// with the drives, so the reservations and the driver's copy are let go.
void release_driveless_set(mdsetname_t* sp) {
  md_error_t e = mdnullerror;
  md_replicalist_t* rl = nullptr;
  md_drive_desc* dd = nullptr;
  if (metareplicalist(sp, MDDB_LIST_NOCHK | MDDB_LIST_FAST, &rl, &e) >= 0) {
    for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next) {
      mddrivename_t* dnp = p->rl_repp->namep->drivenamep;
      bool listed = false;
      for (md_drive_desc* q = dd; q != nullptr; q = q->dd_next) listed = listed || q->dd_drive == dnp;
      if (listed) continue;
      md_daddr_t size = mdsets::smallest_replica(rl, dnp);
      md_timeval32_t none = {0, 0};
      metadrivedesc_append(&dd, dnp, 1, size > 0 ? size : MD_DBSIZE_DEFAULT, &none, 0, 0);
    }
    metafreereplicalist(rl);
  }
  mdclrerror(&e);
  (void)rel_own_bydd(sp, dd, 0, &e);
  mdclrerror(&e);
  (void)halt_set(sp, &e);
  mdclrerror(&e);
  metafreedrivedesc(&dd);
}

}  // namespace

extern "C" {

int own_set(mdsetname_t* sp, char** owner, int this_host_only, md_error_t* ep) {
  mdclrerror(ep);
  if (owner != nullptr) *owner = nullptr;
  if (metaislocalset(sp)) return MD_OWNSET_ME;
  int own = 0;
  if (clnt_ownset(mynode(), sp, &own, ep) != 0) return -1;
  if (own) return MD_OWNSET_ME;
  if (this_host_only) return MD_OWNSET_NOBODY;
  md_set_desc* sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return -1;
  side_t me = getnodeside(mynode(), sd->sd_nodes);
  for (side_t i = 0; i < MD_MAX_SIDES; ++i) {
    if (sd->sd_nodes[i][0] == '\0' || i == me) continue;
    if (clnt_ownset(sd->sd_nodes[i], sp, &own, ep) != 0) return -1;
    if (own) {
      if (owner != nullptr) *owner = Strdup(sd->sd_nodes[i]);
      return MD_OWNSET_OTHER;
    }
  }
  return MD_OWNSET_NOBODY;
}

int meta_check_ownership(mdsetname_t* sp, md_error_t* ep) {
  mdclrerror(ep);
  if (metaislocalset(sp)) return 0;
  int own = own_set(sp, nullptr, 1, ep);
  if (own < 0) return -1;
  md_drive_desc* dd = metaget_drivedesc(sp, 0x81, ep);
  if (dd == nullptr && !mdisok(ep)) return -1;
  if (dd != nullptr) {
    // The list was made with fast names; the next caller wants full ones.
    metafreedrivedesc(&sp->setdesc->sd_drives);
    if (own == MD_OWNSET_ME) return 0;
    return mddserror(ep, MDE_DS_NOT_OWNER, sp->setno, mynode(), nullptr, sp->setname);
  }
  if (own == MD_OWNSET_ME) release_driveless_set(sp);
  return 0;
}

int meta_check_ownership_on_host(mdsetname_t* sp, const char* host, md_error_t* ep) {
  mdclrerror(ep);
  if (metaislocalset(sp)) return 0;
  md_set_desc* sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return -1;
  if (getnodeside(host, sd->sd_nodes) == MD_SIDEWILD)
    return mddserror(ep, MDE_DS_HOST_NOT_IN_SET, sp->setno, host, nullptr, sp->setname);
  int own = 0;
  if (clnt_ownset(host, sp, &own, ep) != 0) return -1;
  md_drive_desc* dd = metaget_drivedesc(sp, 0x81, ep);
  if (dd == nullptr && !mdisok(ep)) return -1;
  if (dd != nullptr) metafreedrivedesc(&sp->setdesc->sd_drives);
  if (dd == nullptr || own) return 0;
  return mddserror(ep, MDE_DS_HOST_NOT_OWNER, sp->setno, host, nullptr, sp->setname);
}

int nodehasset(mdsetname_t* sp, const char* host, u_int flags, md_error_t* ep) {
  mdclrerror(ep);
  md_set_desc* sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return -1;
  md_set_record* sr = nullptr;
  if (clnt_getset(host, sp->setname, static_cast<set_t>(-1), &sr, ep) != 0) return -1;
  if (sr == nullptr) return 0;
  bool num = sr->sr_setno == sd->sd_setno;
  bool ctime = num && same_time(sr->sr_ctime, sd->sd_ctime);
  bool gen = ctime && sr->sr_genid == sd->sd_genid;
  bool newer = same_time(sr->sr_ctime, sd->sd_ctime) && sr->sr_genid > sd->sd_genid;
  free_sr(sr);
  int has = (flags & NHS_N_EQ) || (num && (flags & NHS_NS_EQ)) || (ctime && (flags & NHS_NST_EQ)) ||
            (gen && (flags & NHS_NSTG_EQ)) || (newer && (flags & NHS_NST_EQ_G_GT));
  return has ? 1 : 0;
}

int nodesuniq(mdsetname_t* sp, int count, char** names, md_error_t* ep) {
  mdclrerror(ep);
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j)
      if (names[i] != nullptr && names[j] != nullptr && std::strcmp(names[i], names[j]) == 0)
        return mddserror(ep, MDE_DS_DUP_HOST, sp->setno, names[i], nullptr, sp->setname);
  return 0;
}

}  // extern "C"
