// RAID devices after creation: columns concatenated, the pool changed, the parity regenerated, the unit cleared (with
// the units under it), and the in-use scan of RAID columns.
#include <libintl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "meta_base.h"
#include "raid_internal.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

// The vector owns only its array; the names still belong to whoever made them.
std::vector<mdname_t*> col_names(md_raid_t* raidp) {
  std::vector<mdname_t*> out;
  for (u_int c = 0; c < raidp->cols.cols_len; ++c) out.push_back(raidp->cols.cols_val[c].col_name);
  return out;
}

}  // namespace

namespace raidrec {

// Formats here may use fewer than three strings: printf evaluates the extra arguments and ignores
// them. The flush shows the message at once, even when output goes to a pipe.
void say(const char* fmt, const char* a, const char* b, const char* c) {
  std::printf(dgettext(TEXT_DOMAIN, fmt), a, b, c);
  std::fflush(stdout);
}

// Returns a record the caller must release with Free, or null with ep set. A unit of another type
// or with a layout that does not hold up is refused here, so callers can read the column fields.
void* raid_record(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  void* rec = meta_get_mdunit(sp, np, ep);
  if (rec == nullptr) return nullptr;
  if (md_be32_get(rec, MD_UN_TYPE_OFF) != MD_TYPE_RAID || !layout_ok(rec)) {
    Free(rec);
    bad_record(ep, MDE_MD_BAD_RAID, mnum_of(np), np);
    return nullptr;
  }
  return rec;
}

}  // namespace raidrec

using raidrec::raid_record;
using raidrec::say;

// Checks the new columns, copies the unit's record into a larger one, appends the columns with
// add_column and hands the result to the driver. The unit keeps its interlace and segment count.
extern "C" int meta_raid_attach(mdsetname_t* sp, mdname_t* np, mdnamelist_t* nlp, mdcmdopts_t options,
                                md_error_t* ep) {
  if (metachkmeta(np, ep) != 0) return -1;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  std::vector<mdname_t*> added;
  for (mdnamelist_t* p = nlp; p != nullptr; p = p->next) added.push_back(p->namep);
  if (added.empty()) return mdmderror(ep, MDE_MD_FEW_COMPS, mnum, np->cname);
  for (size_t i = 0; i < added.size(); ++i) {
    if (meta_check_column(sp, added[i], ep) != 0) return -1;
    // Starting at i + 1 compares each pair of new columns once.
    for (size_t j = i + 1; j < added.size(); ++j)
      if (meta_check_overlap(np->cname, added[i], 0, -1, added[j], 0, -1, ep) != 0) return -1;
  }
  void* old = raid_record(sp, np, ep);
  if (old == nullptr) return -1;
  uint32_t old_size = record_size(old);
  // Added in 64 bits, so a sum too large for the record's 32-bit size field is seen and refused
  // with EFBIG.
  uint64_t new_size = uint64_t{old_size} + uint64_t{MD_RAID_COL_SIZE} * added.size();
  if (new_size > UINT32_MAX) {
    Free(old);
    return mdsyserror(ep, EFBIG, np->cname);
  }
  auto* rec = static_cast<uint8_t*>(Zalloc(static_cast<size_t>(new_size)));
  // The old columns keep their place; the zeroed space after them takes the new ones.
  std::memcpy(rec, old, old_size);
  Free(old);
  md_be32_put(rec, MD_UN_SIZE_OFF, static_cast<uint32_t>(new_size));
  struct timeval now;
  gettimeofday(&now, nullptr);
  mdnamelist_t* keynlp = nullptr;
  int rc = 0;
  // Read once before the loop, since add_column raises the field. Two columns added to a unit of
  // four get the indexes 4 and 5.
  uint32_t ncol = md_be32_get(rec, MD_RAID_NCOL_OFF);
  for (size_t i = 0; rc == 0 && i < added.size(); ++i)
    rc = raidrec::add_column(sp, rec, ncol + static_cast<uint32_t>(i), added[i], RCS_INIT, true, now, &keynlp, ep);
  if (rc == 0) {
    md_i_grow_unit_t req;
    init_request(req, MD_RAID, MD_MIN2SET(mnum));
    req.mnum = mnum;
    req.mdp = reinterpret_cast<uintptr_t>(rec);
    req.size = static_cast<uint32_t>(new_size);
    // The comma moves the driver's error into ep and makes rc -1.
    if (metaioctl(MD_IOC_GROW_UNIT, &req, &req.mde, np->cname) != 0) rc = (mdstealerror(ep, &req.mde), -1);
  }
  Free(rec);
  if (rc == 0) {
    // The names must be read afresh now that the unit has grown.
    for (mdname_t* cnp : added) meta_invalidate_name(cnp);
    meta_invalidate_name(np);
    if ((options & CMD_PRINT) != 0)
      say(added.size() == 1 ? "%s: column is attached\n" : "%s: columns are attached\n", np->cname);
    // The unit has grown by now, so a failure here is returned but does not take the columns back.
    rc = meta_concat_parent(sp, np, ep);
  } else {
    // The names entered by add_column are removed again with a separate error record, so that ep
    // keeps the reason for the failure.
    md_error_t e = mdnullerror;
    del_key_names(sp, keynlp, &e);
    mdclrerror(&e);
  }
  metafreenamelist(keynlp);
  return rc;
}

// Only the pool can be read back. Without one hsp_id is MD_HSP_NONE.
extern "C" int meta_raid_get_params(mdsetname_t* sp, mdname_t* np, mr_params_t* paramsp, md_error_t* ep) {
  md_raid_t* raidp = meta_get_raid(sp, np, ep);
  if (raidp == nullptr) return -1;
  *paramsp = mr_params_t{};
  paramsp->hsp_id = raidp->hsp_name != nullptr ? raidp->hsp_name->hsp : MD_HSP_NONE;
  return 0;
}

extern "C" int meta_raid_set_params(mdsetname_t* sp, mdname_t* np, mr_params_t* paramsp, md_error_t* ep) {
  (void)sp;
  return send_hsp_params<md_raid_params_t>(MD_RAID, np, paramsp->change_hsp_id, paramsp->hsp_id, ep);
}

// The driver module is compared first, so a metadevice of another type gets MDE_MD_NOT_RAID
// instead of reaching the driver.
extern "C" int meta_raid_regen_byname(mdsetname_t* sp, mdname_t* np, int regen_type, md_error_t* ep) {
  (void)sp;
  minor_t mnum = 0;
  if (metachkmeta(np, ep) != 0 || unit_number(np, &mnum, ep) != 0) return -1;
  const char* misc = metagetmiscname(np, ep);
  if (misc == nullptr) return -1;
  if (std::strcmp(misc, MD_RAID) != 0) return mdmderror(ep, MDE_MD_NOT_RAID, mnum, np->cname);
  md_regen_param_t req;
  init_request(req, MD_RAID, MD_MIN2SET(mnum));
  req.mnum = mnum;
  req.regen = static_cast<int32_t>(regen_type);
  if (metaioctl(MD_IOC_REGEN, &req, &req.mde, np->cname) != 0) return mdstealerror(ep, &req.mde), -1;
  meta_invalidate_name(np);
  return 0;
}

// A null np clears every RAID of the set and stops at the first failure. For one unit, the columns
// are cleared too if CMD_RECURSE is given, but only after the unit itself is gone.
extern "C" int meta_raid_reset(mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, md_error_t* ep) {
  if (np == nullptr) {
    mdnamelist_t* nlp = nullptr;
    if (meta_get_raid_names(sp, &nlp, 0, ep) < 0) return -1;
    int rc = 0;
    for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) rc = meta_raid_reset(sp, p->namep, options, ep);
    metafreenamelist(nlp);
    return rc;
  }
  if (metachkmeta(np, ep) != 0) return -1;
  md_raid_t* raidp = meta_get_raid(sp, np, ep);
  if (raidp == nullptr) return -1;
  // A unit that is part of another metadevice must not be cleared under it.
  if (raidp->common.parent != MD_NO_PARENT) return mdmderror(ep, MDE_MD_IN_USE, mnum_of(np), np->cname);
  // The record goes with the unit's name: keep the column names.
  std::vector<mdname_t*> cols = col_names(raidp);
  for (mdname_t* cnp : cols) meta_invalidate_name(cnp);
  int rc = meta_reset(sp, np, options, ep);
  if (rc == 0) {
    if ((options & CMD_PRINT) != 0) say("%s: RAID is cleared\n", np->cname);
    if ((options & CMD_RECURSE) != 0) {
      for (mdname_t* cnp : cols) {
        // Only columns that are metadevices themselves can be cleared.
        if (!metaismeta(cnp)) continue;
        md_error_t e = mdnullerror;
        // A failing column does not stop the others. The first failure goes into ep; later ones go
        // into e and are dropped, so that ep keeps the first reason.
        if (meta_reset_by_name(sp, cnp, options, rc == 0 ? ep : &e) != 0) rc = -1;
        mdclrerror(&e);
      }
    }
  }
  // Done after a failed reset as well.
  meta_invalidate_name(np);
  return rc;
}

// Answers 1 at the first unit that cannot be read or is in a state other than RUS_INIT and
// RUS_OKAY, else 0. Read errors are cleared and show only in the answer.
extern "C" int meta_raid_anycomp_is_err(mdsetname_t* sp, mdnamelist_t* nlp) {
  md_error_t e = mdnullerror;
  int any = 0;
  for (mdnamelist_t* p = nlp; p != nullptr && !any; p = p->next) {
    md_raid_t* raidp = meta_get_raid(sp, p->namep, &e);
    if (raidp == nullptr || (raidp->state != RUS_INIT && raidp->state != RUS_OKAY)) any = 1;
  }
  mdclrerror(&e);
  return any;
}

// Looks for the given blocks of np among the columns of each RAID in the set. The first hit or
// error ends the scan with a nonzero result.
extern "C" int meta_check_inraid(mdsetname_t* sp, mdname_t* np, md_daddr_t slblk, md_daddr_t nblks, md_error_t* ep) {
  mdnamelist_t* nlp = nullptr;
  if (meta_get_raid_names(sp, &nlp, 0, ep) < 0) return -1;
  int rc = 0;
  for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) {
    md_raid_t* raidp = meta_get_raid(sp, p->namep, ep);
    if (raidp == nullptr) {
      rc = -1;
      break;
    }
    rc = check_in_components(p->namep->cname, np, slblk, nblks, col_names(raidp), ep);
  }
  metafreenamelist(nlp);
  return rc;
}
