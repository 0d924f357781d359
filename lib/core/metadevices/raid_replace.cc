// RAID devices: a column replaced by another device, or enabled again
// after its device was repaired (or came back under another number), with
// the checks the new device passes first.
#include <libintl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "meta_base.h"
#include "raid_internal.h"
#include "units_internal.h"

using namespace mdunits;

using raidrec::raid_record;
using raidrec::say;

namespace {

// The checks of a device that is to take a column's place, and the
// request's size, label flag and start block from it. With tolerate the
// device may already be in use by this very unit.
int check_replacement(mdsetname_t* sp, mdname_t* np, mdname_t* newnp, bool tolerate, md_replace_params_t& req,
                      md_error_t* ep) {
  void* rec = raid_record(sp, np, ep);
  if (rec == nullptr) return -1;
  uint64_t d = uint64_t{md_be32_get(rec, MD_RAID_INTERLACE_OFF)} * md_be32_get(rec, MD_RAID_SEGS_PER_COL_OFF);
  uint32_t maxio = md_be32_get(rec, MD_RAID_MAXIO_OFF);
  Free(rec);
  if (meta_check_column(sp, newnp, ep) != 0) {
    if (!tolerate || !mdiserror(ep, MDEC_USE, MDE_USE_REPEATED)) return -1;
    mdclrerror(ep);
  }
  md_daddr_t size = metagetsize(newnp, ep);
  if (size < 0) return -1;
  md_daddr_t label = metagetlabel(newnp, ep);
  if (label < 0) return -1;
  md_daddr_t start = metagetstart(sp, newnp, ep);
  if (start < 0) return -1;
  mdcinfo_t* cinfo = metagetcinfo(newnp, ep);
  if (cinfo == nullptr) return -1;
  req.number_blks = size;
  req.has_label = label > 0 ? 1 : 0;
  req.start_blk = start;
  if (int64_t{size} - start < 0 || static_cast<uint64_t>(int64_t{size} - start) < d)
    return mdsyserror(ep, ENOSPC, newnp->cname);
  if (cinfo->maxtransfer < maxio)
    return mdcomperror(ep, MDE_COMP_MAXTRANSFER, req.mnum, newnp->dev, newnp->cname);
  return 0;
}

int send_replace(mdsetname_t* sp, mdname_t* np, mdname_t* newnp, md_replace_params_t& req, bool record,
                 md_error_t* ep) {
  bool added = false;
  if (record) {
    if (add_key_name(sp, newnp, nullptr, ep) != 0) return -1;
    added = true;
    req.new_key = newnp->key;
  }
  if (metaioctl(MD_IOC_REPLACE_COMP, &req, &req.mde, np->cname) != 0) {
    if (added) {
      md_error_t e = mdnullerror;
      del_key_name(sp, newnp, &e);
      mdclrerror(&e);
    }
    return mdstealerror(ep, &req.mde), -1;
  }
  return 0;
}

// The device number a column of the unit has now (-1 when none).
dev_md_t column_dev(md_raid_t* raidp, mdname_t* colnp) {
  for (u_int c = 0; c < raidp->cols.cols_len; ++c) {
    mdname_t* cnp = raidp->cols.cols_val[c].col_name;
    if (cnp == colnp || std::strcmp(cnp->cname, colnp->cname) == 0) return cnp->dev;
  }
  return colnp->dev;
}

}  // namespace

extern "C" int meta_raid_replace(mdsetname_t* sp, mdname_t* np, mdname_t* oldnp, mdname_t* newnp,
                                 mdcmdopts_t options, md_error_t* ep) {
  if (metachkmeta(np, ep) != 0) return -1;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  dev_md_t new_dev = newnp->dev;
  md_daddr_t new_start = newnp->start_blk, new_end = newnp->end_blk;
  meta_invalidate_name(np);
  if (meta_get_raid(sp, np, ep) == nullptr) return -1;
  if (oldnp->dev == MD_NODEV) return mdsyserror(ep, ENODEV, oldnp->cname);
  md_replace_params_t req;
  init_request(req, MD_RAID, MD_MIN2SET(mnum));
  req.cmd = (options & CMD_FORCE) != 0 ? MD_RAID_REPLACE_FORCE : MD_RAID_REPLACE;
  req.mnum = mnum;
  req.old_dev = oldnp->dev;
  if ((options & MD_RAID_CMD_UNCHECKED) != 0) {
    void* rec = raid_record(sp, np, ep);
    if (rec == nullptr) return -1;
    Free(rec);
    md_error_t e = mdnullerror;
    md_daddr_t size = metagetsize(newnp, &e), label = metagetlabel(newnp, &e), start = metagetstart(sp, newnp, &e);
    mdclrerror(&e);
    req.number_blks = size;
    req.has_label = label > 0 ? 1 : 0;
    req.start_blk = start;
    req.reserved = 1;
  } else {
    // The same slice under a new device number (moved disks): the numbers
    // from before the re-read stand, and it may be in use by this unit.
    bool moved = oldnp->rname != nullptr && newnp->rname != nullptr && std::strcmp(oldnp->rname, newnp->rname) == 0 &&
                 oldnp->dev != new_dev;
    if (moved) {
      newnp->dev = new_dev;
      newnp->start_blk = new_start;
      newnp->end_blk = new_end;
    }
    if (check_replacement(sp, np, newnp, moved, req, ep) != 0) return -1;
  }
  req.new_dev = newnp->dev;
  if (send_replace(sp, np, newnp, req, true, ep) != 0) return -1;
  meta_invalidate_name(oldnp);
  meta_invalidate_name(newnp);
  meta_invalidate_name(np);
  if ((options & CMD_PRINT) != 0) say("%s: device %s is replaced with %s\n", np->cname, oldnp->cname, newnp->cname);
  return 0;
}

extern "C" int meta_raid_enable(mdsetname_t* sp, mdname_t* np, mdname_t* compnp, mdcmdopts_t options,
                                md_error_t* ep) {
  if (metachkmeta(np, ep) != 0) return -1;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  md_raid_t* raidp = meta_get_raid(sp, np, ep);
  if (raidp == nullptr) return -1;
  dev_md_t was = column_dev(raidp, compnp);
  meta_invalidate_name(np);
  raidp = meta_get_raid(sp, np, ep);
  if (raidp == nullptr) return -1;
  if (compnp->dev == MD_NODEV) return mdsyserror(ep, ENODEV, compnp->cname);
  if (compnp->dev != was) {
    // The disk came back under another number: the column is replaced by
    // itself, and the old number's name-space entry goes.
    dev_md_t now_dev = compnp->dev;
    compnp->dev = was;
    compnp->start_blk = -1;
    compnp->end_blk = -1;
    mdname_t old = *compnp;
    old.dev = was;
    compnp->dev = now_dev;
    if (meta_raid_replace(sp, np, &old, compnp, options & ~CMD_PRINT, ep) != 0) return -1;
    char* drv = nullptr;
    minor_t m = 0;
    mdkey_t key = MD_NOKEY;
    md_error_t e = mdnullerror;
    char* path = meta_getnmentbydev(MD_MIN2SET(mnum), MD_SIDEWILD, was, &drv, &m, &key, &e);
    if (path != nullptr && key != MD_NOKEY) (void)del_name(sp, MD_SIDEWILD, key, &e);
    mdclrerror(&e);
    Free(path);
    Free(drv);
    if ((options & CMD_PRINT) != 0) say("%s: device %s is enabled\n", np->cname, compnp->cname);
    return 0;
  }
  md_replace_params_t req;
  init_request(req, MD_RAID, MD_MIN2SET(mnum));
  req.cmd = (options & CMD_FORCE) != 0 ? MD_RAID_ENABLE_FORCE : MD_RAID_ENABLE;
  req.mnum = mnum;
  req.old_dev = compnp->dev;
  req.new_dev = compnp->dev;
  if (check_replacement(sp, np, compnp, true, req, ep) != 0) return -1;
  if (send_replace(sp, np, compnp, req, false, ep) != 0) return -1;
  meta_invalidate_name(compnp);
  meta_invalidate_name(np);
  if ((options & CMD_PRINT) != 0) say("%s: device %s is enabled\n", np->cname, compnp->cname);
  return 0;
}

