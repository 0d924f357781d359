// Taking a shared set (its replicas handed to the driver and loaded) and
// releasing it, the data tags of its replicas, and the slices a shared set
// keeps for itself.
#include <cerrno>
#include <cstring>

#include "meta_base.h"
#include "meta_med.h"
#include "meta_sets.h"
#include "meta_units.h"
#include "set_ops_internal.h"

namespace {

// Builds the zeroed request that the set ioctls here start from. The copy stops one byte short of
// the field, so a long name is cut but still ends in a zero, and a null name becomes an empty
// string.
mddb_cfg_req set_request(mdsetname_t* sp, side_t side) {
  mddb_cfg_req c;
  std::memset(&c, 0, sizeof c);
  c.c_mde = mdnullerror;
  c.c_setno = sp->setno;
  c.c_sideno = side;
  std::strncpy(c.c_setname, sp->setname != nullptr ? sp->setname : "", sizeof c.c_setname - 1);
  return c;
}

void copy_drvnm(char* to, const char* from) {
  std::memset(to, 0, MD_DRIVERNAMELEN);
  std::strncpy(to, from != nullptr ? from : "", MD_DRIVERNAMELEN);
}

// Returns null when the drive has no entry for this side, which sends drive_location to its slice
// 7 lookup.
const mdsidenames_t* side_entry(const mddrivename_t* dnp, side_t side) {
  for (const mdsidenames_t* sn = dnp->side_names; sn != nullptr; sn = sn->next)
    if (sn->sideno == side) return sn;
  return nullptr;
}

// Where the replicas of one drive are as this host names them; false when
// the drive is to be skipped.
bool drive_location(mddrivename_t* dnp, side_t side, mddb_cfg_req& c) {
  if (const mdsidenames_t* sn = side_entry(dnp, side)) {
    // The side entry supplies a minor number and driver name but no device number, so c_devt is
    // set to -1 rather than left at 0.
    c.c_devt = static_cast<dev_md_t>(-1);
    c.c_mnum = sn->mnum;
    copy_drvnm(c.c_drvnm, sn->dname);
    if (sn->cname != nullptr) (void)splitname(sn->cname, &c.c_devname);
    return true;
  }
  md_error_t e = mdnullerror;
  mdname_t* np = metaslicename(dnp, 7, &e);
  mdcinfo_t* ci = np != nullptr ? metagetcinfo(np, &e) : nullptr;
  // Lookup errors are dropped here because the caller learns only that the drive is to be skipped.
  mdclrerror(&e);
  if (ci == nullptr || np->dev == MD_NODEV) return false;
  c.c_devt = np->dev;
  c.c_mnum = MD_DEV_MINOR(np->dev);
  copy_drvnm(c.c_drvnm, ci->dname);
  (void)splitname(np->bname, &c.c_devname);
  return true;
}

}  // namespace

extern "C" {

int snarf_set(mdsetname_t* sp, md_error_t* ep) {
  mdclrerror(ep);
  side_t side = getmyside(sp, ep);
  if (side == MD_SIDEWILD) return -1;
  mddb_cfg_req c = set_request(sp, side);
  if (metaioctl(MD_DB_TAKE_SET, &c, &c.c_mde, nullptr) != 0) return mdstealerror(ep, &c.c_mde);
  // The ioctl can succeed and still flag the set as stale, so the flags need their own check.
  if (c.c_flags & MDDB_STAT_STALE) return mdmddberror(ep, MDE_DB_STALE, static_cast<minor_t>(-1), sp->setno, 0, nullptr);
  return 0;
}

int halt_set(mdsetname_t* sp, md_error_t* ep) {
  mdclrerror(ep);
  side_t side = getmyside(sp, ep);
  if (side == MD_SIDEWILD) return -1;
  // A set this host does not own has nothing to release, so the call succeeds without reaching the
  // driver.
  if (s_ownset(sp->setno, ep) != MD_SETOWNER_YES) {
    mdclrerror(ep);
    return 0;
  }
  mddb_cfg_req c = set_request(sp, side);
  if (metaioctl(MD_DB_RELEASE_SET, &c, &c.c_mde, nullptr) != 0) return mdstealerror(ep, &c.c_mde);
  return 0;
}

int setup_db_bydd(mdsetname_t* sp, md_drive_desc* dd, int skip_mediators, md_error_t* ep) {
  mdclrerror(ep);
  md_set_desc* sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return -1;
  side_t side = getmyside(sp, ep);
  if (side == MD_SIDEWILD) return -1;
  mddb_cfg_req base = set_request(sp, side);
  base.c_timestamp[0] = sd->sd_ctime.tv_sec;
  base.c_timestamp[1] = sd->sd_ctime.tv_usec;
  // Must run before the loop: each replica's request is copied from base and so carries the
  // timestamp and whatever this call stores there.
  if (setup_med_cfg(sp, &base, skip_mediators, ep) != 0) return -1;
  for (; dd != nullptr; dd = dd->dd_next) {
    if (dd->dd_dbcnt <= 0) continue;
    mddb_cfg_req where = base;
    if (!drive_location(dd->dd_drive, side, where)) continue;
    for (int i = 0; i < dd->dd_dbcnt; ++i) {
      // Each replica starts from a fresh copy, so nothing the driver writes back into one request
      // reaches the next.
      mddb_cfg_req c = where;
      // Replicas lie back to back from block 16: with a dd_dbsize of 8192 they start at 16, 8208
      // and 16400.
      c.c_blk = 16 + i * dd->dd_dbsize;
      c.c_locflags = 0;
      if (metaioctl(MD_DB_SET_LOCATION, &c, &c.c_mde, nullptr) != 0) return mdstealerror(ep, &c.c_mde);
    }
  }
  return 0;
}

// Asks the driver for ids 0, 1, 2 and so on until it reports no further tag, building the list in
// id order. On success the caller frees the list with meta_free_tags.
int meta_set_query(mdsetname_t* sp, md_replica_tag_t** tagsp, md_error_t* ep) {
  mdclrerror(ep);
  *tagsp = nullptr;
  md_replica_tag_t** tail = tagsp;
  for (int32_t i = 0;; ++i) {
    mddb_dtag_req_t q;
    std::memset(&q, 0, sizeof q);
    q.setno = sp->setno;
    q.id = i;
    if (metaioctl(MD_DB_NEXT_TAG, &q, ep, nullptr) != 0) {
      // The request's block has no error record: the driver says "no such
      // tag" with ENOENT.
      if (mdiserror(ep, MDEC_SYS, ENOENT)) {
        mdclrerror(ep);
        (void)mdmddberror(ep, MDE_DB_NO_MATCHING_TAG, static_cast<minor_t>(-1), sp->setno, 0, nullptr);
      }
      // Running out of tags is the normal end only after at least one was found. At id 0 the same
      // answer stays in ep and the call returns -1.
      if (i > 0 && mdiserror(ep, MDEC_MDDB, MDE_DB_NO_MATCHING_TAG)) {
        mdclrerror(ep);
        return 0;
      }
      // A failure partway through discards the tags gathered so far, so the caller never gets a
      // partial list.
      meta_free_tags(*tagsp);
      *tagsp = nullptr;
      return -1;
    }
    // Nothing here sets next on the last entry, so the end of the list depends on Zalloc returning
    // zeroed memory.
    auto* t = static_cast<md_replica_tag_t*>(Zalloc(sizeof(md_replica_tag_t)));
    std::memcpy(t->tag, q.tag, sizeof t->tag);
    *tail = t;
    tail = &t->next;
  }
}

void meta_free_tags(md_replica_tag_t* tags) {
  while (tags != nullptr) {
    // The link must be read before the entry holding it is freed.
    md_replica_tag_t* next = tags->next;
    Free(tags);
    tags = next;
  }
}

// Appends slice 7 of each drive in the set, then the log device of each trans that has one. A
// local set adds nothing and returns 0.
int meta_get_reserved_names(mdsetname_t* sp, mdnamelist_t** nlpp, int /*options*/, md_error_t* ep) {
  mdclrerror(ep);
  if (metaislocalset(sp)) return 0;
  md_drive_desc* dd = metaget_drivedesc(sp, 1, ep);
  // A null list is a failure only if ep holds an error; a set without drives goes on to its trans
  // names.
  if (dd == nullptr && !mdisok(ep)) return -1;
  int count = 0;
  for (; dd != nullptr; dd = dd->dd_next) {
    mdname_t* np = metaslicename(dd->dd_drive, 7, ep);
    if (np == nullptr) return -1;
    metanamelist_append(nlpp, np);
    ++count;
  }
  mdnamelist_t* trans = nullptr;
  if (meta_get_trans_names(sp, &trans, 0, ep) < 0) return -1;
  for (mdnamelist_t* p = trans; p != nullptr; p = p->next) {
    md_trans_t* tp = meta_get_trans(sp, p->namep, ep);
    if (tp == nullptr) {
      // The list of trans names is only a working list, so it is freed on this exit as well as at
      // the end.
      metafreenamelist(trans);
      return -1;
    }
    if (tp->log_name != nullptr) metanamelist_append(nlpp, tp->log_name);
  }
  metafreenamelist(trans);
  return count;
}

}  // extern "C"
