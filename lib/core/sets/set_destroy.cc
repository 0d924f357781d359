// Deleting a shared set on this host: its drives are let go (their replicas
// removed when no other host still has the set), the set is released, the
// mediator hosts learn who is left, and this host's set daemon forgets it.
// All signals are blocked meanwhile: half a deletion is worse than none.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "meta_base.h"
#include "meta_med.h"
#include "meta_notify.h"
#include "meta_sets.h"
#include "plxkx_binding.h"
#include "set_ops_internal.h"

namespace {

// Event of a mediator host slot emptied by the set's deletion.
constexpr uint32_t kEvMediatorType = 12;
constexpr uint32_t kEvDeleted = 5;

int hosts_with_set(mdsetname_t* sp, md_set_desc* sd) {
  int n = 0;
  for (const auto& h : mdsets::hosts_of(sd)) {
    md_error_t e = mdnullerror;
    n += nodehasset(sp, h.c_str(), NHS_NST_EQ, &e) == 1;
    mdclrerror(&e);
  }
  return n;
}

// Lets each drive go on its own: one that fails keeps the others going.
int release_drives(mdsetname_t* sp, md_drive_desc* dd, bool last_host, md_error_t* ep) {
  for (; dd != nullptr; dd = dd->dd_next) {
    md_error_t e = mdnullerror;
    mdname_t* np = metaslicename(dd->dd_drive, 7, &e);
    if (np == nullptr) {
      mdclrerror(&e);
      np = metaslicename(dd->dd_drive, 0, ep);
      if (np == nullptr) return -1;
    }
    md_drive_desc one = *dd;
    one.dd_next = nullptr;
    (void)rel_own_bydd(sp, &one, 0, &e);
    mdclrerror(&e);
    if (dd->dd_dbcnt > 0 && last_host) {
      mdnamelist_t* nl = nullptr;
      metanamelist_append(&nl, np);
      (void)meta_db_detach(sp, nl, MDDB_DET_FORCE_DS | MDDB_DET_LOCKED, nullptr, &e);
      mdclrerror(&e);
      metafreenamelist(nl);
    }
  }
  return 0;
}

// The record the mediator hosts keep of the set once this host has left it.
void mediator_record(mdsetname_t* sp, md_set_desc* sd, bool last_host, med_rec_t* rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->med_rec_mag = MED_REC_MAGIC;
  rec->med_rec_rev = MED_REC_REV;
  rec->med_rec_sn = sp->setno;
  std::strncpy(rec->med_rec_snm, sp->setname, sizeof rec->med_rec_snm - 1);
  rec->med_rec_meds = sd->sd_med;
  if (last_host) {
    for (int i = 0; i < MED_MAX_HOSTS; ++i) {
      if (rec->med_rec_meds.n_lst[i].a_cnt > 0) meta_notify_sendev(kEvMediatorType, sp->setno, i, kEvDeleted);
      std::memset(&rec->med_rec_meds.n_lst[i], 0, sizeof rec->med_rec_meds.n_lst[i]);
    }
    rec->med_rec_meds.n_cnt = 0;
  } else {
    side_t me = getnodeside(mynode(), sd->sd_nodes);
    for (side_t i = 0; i < MD_MAX_SIDES; ++i)
      if (i != me) std::memcpy(rec->med_rec_nodes[i], sd->sd_nodes[i], sizeof rec->med_rec_nodes[i]);
  }
  meta_med_rec_checksum(rec);
}

}  // namespace

extern "C" int meta_set_destroy(mdsetname_t* sp, int lock, md_error_t* ep) {
  mdclrerror(ep);
  sigset_t old_mask;
  if (procsigs(1, &old_mask, ep) != 0) return -1;
  int rc = -1;
  bool locked = false;
  md_set_desc* sd = metaget_setdesc(sp, ep);
  md_drive_desc* dd = nullptr;
  int count = 0;
  med_rec_t rec;
  if (sd == nullptr) goto out;
  count = hosts_with_set(sp, sd);
  dd = metaget_drivedesc(sp, 1, ep);
  if (dd == nullptr && !mdisok(ep)) goto out;
  dd = mdsets::copy_drivedesc(dd);
  if (setup_db_bydd(sp, dd, 1, ep) != 0) goto out;
  if (lock == 1) {
    if (clnt_lock_set(mynode(), sp, ep) != 0) goto out;
    locked = true;
  }
  {
    md_error_t e = mdnullerror;
    (void)snarf_set(sp, &e);
    mdclrerror(&e);
  }
  if (std::getenv("META_DESTROY_SET_OK") == nullptr) {
    for (md_drive_desc* p = dd; p != nullptr; p = p->dd_next) {
      if (meta_check_drive_inuse(sp, p->dd_drive, 0, ep) == 0) continue;
      md_error_t inuse = mdnullerror;
      mdstealerror(&inuse, ep);
      if (metaget_setownership(sp, ep) != 0) {
        mdclrerror(&inuse);
        goto out;
      }
      side_t me = getmyside(sp, ep);
      mdclrerror(ep);
      if (me == MD_SIDEWILD || !sp->setdesc->sd_owned[me]) {
        md_error_t e = mdnullerror;
        (void)halt_set(sp, &e);
        mdclrerror(&e);
      }
      mdstealerror(ep, &inuse);
      goto out;
    }
  }
  {
    md_error_t e = mdnullerror;
    (void)clnt_deldrvs(mynode(), sp, dd, &e);
    mdclrerror(&e);
  }
  if (release_drives(sp, dd, count == 1, ep) != 0) goto out;
  if (halt_set(sp, ep) != 0) goto out;
  sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) goto out;
  mediator_record(sp, sd, count == 1, &rec);
  // A program that never bound the plug-in still gets its stubs.
  if (plxkx_delete_begin == nullptr || plxkx_delete_end == nullptr) (void)plxkx_bind_library();
  if (plxkx_delete_begin(sp->setname) == 1) {
    // The cluster framework carries the deletion through.
    mdclrerror(ep);
    rc = 0;
    goto out;
  }
  for (int i = 0; i < MED_MAX_HOSTS; ++i) {
    if (sd->sd_med.n_lst[i].a_cnt <= 0) continue;
    md_error_t e = mdnullerror;
    (void)clnt_med_upd_rec(&sd->sd_med.n_lst[i], sp, &rec, &e);
    mdclrerror(&e);
  }
  {
    md_error_t e = mdnullerror;
    (void)clnt_delset(mynode(), sp, &e);
    mdclrerror(&e);
  }
  rc = plxkx_delete_end(sp->setname, 0) == 1 ? -1 : 0;
  if (rc != 0 && mdisok(ep)) mdsyserror(ep, EIO, sp->setname);

out:
  {
    md_error_t e = mdnullerror;
    (void)procsigs(0, &old_mask, &e);
    mdclrerror(&e);
    if (locked) {
      if (clnt_unlock_set(mynode(), cl_get_setkey(sp->setno, sp->setname), &e) != 0 && rc == 0)
        rc = mdstealerror(ep, &e);
      mdclrerror(&e);
      cl_set_setkey(nullptr);
    }
  }
  metafreedrivedesc(&dd);
  metaflushsetname(sp);
  return rc;
}
