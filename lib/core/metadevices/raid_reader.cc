// RAID devices: the reader of the driver's RAID record, the unit and column
// states with their printed names and repair advice, interlace limits, and
// the column count of a driver record by state.
//
// The record comes from the driver: the column array must fill un_size
// exactly and hold un_ncol entries before anything of it is read; a record
// that does not fit is refused as an invalid RAID, never cached.
#include <libintl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "meta_base.h"
#include "raid_internal.h"
#include "units_internal.h"

using namespace mdunits;

// In blocks, the unit the report prints the interlace in.
extern "C" int32_t meta_default_raid_interlace(void) { return 32; }

extern "C" int meta_raid_check_interlace(int32_t interlace, const char* uname, md_error_t* ep) {
  // As unsigned, a negative interlace becomes a huge number (-1 turns into 4294967295) and is
  // refused by the upper limit. Both limits themselves are accepted.
  uint32_t v = static_cast<uint32_t>(interlace);
  if (v < MD_RAID_MIN_INTERLACE || v > MD_RAID_MAX_INTERLACE) return mderror(ep, MDE_BAD_INTERLACE, uname);
  return 0;
}

// The text belongs to the message catalogue: callers must neither free nor change it. The time is
// the unit's own even when the name comes from a column, and tvp may be null.
extern "C" char* raid_state_to_name(md_raid_t* raidp, md_timestamp_t* tvp) {
  if (tvp != nullptr) *tvp = raidp->timestamp;
  // A column being rebuilt says more than the unit's own state.
  for (u_int c = 0; c < raidp->cols.cols_len; ++c)
    if (raidp->cols.cols_val[c].state == RCS_RESYNC) return dgettext(TEXT_DOMAIN, "Resyncing");
  const char* text = "invalid";
  // Both errored states read the same here; raid_state_to_action tells them apart by adding -f. A
  // state not listed stays "invalid".
  switch (raidp->state) {
    case RUS_INIT: text = "Initializing"; break;
    case RUS_OKAY: text = "Okay"; break;
    case RUS_ERRED:
    case RUS_LAST_ERRED: text = "Needs Maintenance"; break;
    case RUS_DOI: text = "Initialization Failed"; break;
    case RUS_REGEN: text = "Regen"; break;
    default: break;
  }
  return dgettext(TEXT_DOMAIN, text);
}

// Works like raid_state_to_name for a single column, with "Unknown" for a state not listed.
extern "C" char* raid_col_state_to_name(md_raidcol_t* colp, md_timestamp_t* tvp) {
  if (tvp != nullptr) *tvp = colp->timestamp;
  const char* text = "Unknown";
  switch (colp->state) {
    case RCS_INIT: text = "Initializing"; break;
    case RCS_OKAY: text = "Okay"; break;
    case RCS_ERRED:
    case RCS_INIT_ERRED: text = "Maintenance"; break;
    case RCS_LAST_ERRED: text = "Last Erred"; break;
    case RCS_RESYNC: text = "Resyncing"; break;
    default: break;
  }
  return dgettext(TEXT_DOMAIN, text);
}

extern "C" char* raid_state_to_action(md_raid_t* raidp) {
  // Shared by all calls: the next one overwrites the advice, so a caller that needs it longer must
  // copy it, and two threads must not call this at once.
  static char advice[1024];
  const char* uname = raidp->common.name->cname;
  // Tested before the columns, so a failed initialisation gets the advice to remove the unit even
  // if some column is errored too.
  if (raidp->state == RUS_DOI) {
    std::snprintf(advice, sizeof advice, "rmunit -f %s", uname);
    return advice;
  }
  // Errored columns go before last-errored ones, whatever their position. If column 0 is
  // last-errored and column 2 errored, column 2 is named. The unit's state, not the column's,
  // decides on -f.
  for (u_int c = 0; c < raidp->cols.cols_len; ++c) {
    md_raidcol_t* cp = &raidp->cols.cols_val[c];
    if (cp->state == RCS_ERRED || cp->state == RCS_INIT_ERRED) {
      std::snprintf(advice, sizeof advice, "swapcomp %s%s %s <new device>",
                    raidp->state == RUS_LAST_ERRED ? "-f " : "", uname, cp->col_name->cname);
      return advice;
    }
  }
  for (u_int c = 0; c < raidp->cols.cols_len; ++c) {
    md_raidcol_t* cp = &raidp->cols.cols_val[c];
    if (cp->state == RCS_LAST_ERRED) {
      // The missing "-f " leaves two blanks, as the advice always read.
      std::snprintf(advice, sizeof advice, "swapcomp %s %s %s <new device>",
                    raidp->state == RUS_LAST_ERRED ? "-f " : "", uname, cp->col_name->cname);
      return advice;
    }
  }
  // Nothing to repair; print_long then leaves out its Invoke line.
  return nullptr;
}

// A column counts when its state shares a bit with the mask, so several states can be counted in
// one call by or-ing them.
extern "C" int meta_raid_state_cnt(const void* unp, uint32_t state_mask) {
  uint32_t size = record_size(unp);
  // Without this the subtraction below would wrap around for a short record and give a huge room.
  if (size < MD_RAID_COLS_OFF) return 0;
  uint64_t ncol = md_be32_get(unp, MD_RAID_NCOL_OFF);
  uint64_t room = (size - MD_RAID_COLS_OFF) / MD_RAID_COL_SIZE;
  // A count larger than the record can hold is cut down rather than refused: un_ncol 8 in a record
  // with room for 5 looks at 5 columns. layout_ok is the strict check.
  if (ncol > room) ncol = room;
  int n = 0;
  for (uint64_t c = 0; c < ncol; ++c)
    if ((md_be32_get(unp, raidrec::col(static_cast<uint32_t>(c), MD_RCOL_STATE_OFF)) & state_mask) != 0) ++n;
  return n;
}

namespace {

// With META_DEBUG_START_BLK set, the start block a spare's label gives is
// compared with the driver's pre-write start.
void debug_start(mdsetname_t* sp, mdname_t* np, md_daddr_t driver) {
  if (std::getenv("META_DEBUG_START_BLK") == nullptr) return;
  md_error_t e = mdnullerror;
  // A failure stays silent: its negative result matches neither message and the error is dropped.
  md_daddr_t computed = metagetstart(sp, np, &e);
  mdclrerror(&e);
  if (computed == 0 && driver != 0)
    md_eprintf("%s: suspected bad start block, seems labelled [raid]\n", np->cname);
  else if (computed > 0 && driver == 0)
    md_eprintf("%s: suspected bad start block,  seems unlabelled [raid]\n", np->cname);
}

}  // namespace

namespace raidrec {

bool layout_ok(const void* rec) {
  uint32_t size = record_size(rec);
  if (size < MD_RAID_COLS_OFF) return false;
  // Held in 64 bits so that a huge count cannot wrap in the multiplication and happen to equal the
  // size. Zero is refused separately, as a record ending right where the columns start would
  // otherwise fit.
  uint64_t ncol = md_be32_get(rec, MD_RAID_NCOL_OFF);
  return ncol > 0 && MD_RAID_COLS_OFF + ncol * MD_RAID_COL_SIZE == size;
}

}  // namespace raidrec

// Either the structure kept from an earlier call is returned, or the record is read, checked,
// copied field by field and cached. fast is passed on only to the lookups of column and spare
// names.
extern "C" md_raid_t* meta_get_raid_common(mdsetname_t* sp, mdname_t* np, int fast, md_error_t* ep) {
  md_common_t* cached = nullptr;
  void* rec = meta_unit_begin(sp, np, MD_RAID, MDE_MD_NOT_RAID, &cached, ep);
  if (cached != nullptr) return reinterpret_cast<md_raid_t*>(cached);
  if (rec == nullptr) return nullptr;
  // Zeroed, so that an early failure can hand a partly filled structure to meta_free_raid.
  auto* raidp = static_cast<md_raid_t*>(Zalloc(sizeof(md_raid_t)));
  meta_unit_fill_common(&raidp->common, np, rec);
  int rc = 0;
  minor_t mnum = 0;
  // The order matters: the unit number is needed for the bad-record error, and the layout must
  // hold before columns are read.
  if (unit_number(np, &mnum, ep) != 0) rc = -1;
  else if (!raidrec::layout_ok(rec)) rc = bad_record(ep, MDE_MD_BAD_RAID, mnum, np);
  else rc = hsp_name(sp, md_be32_get(rec, MD_RAID_HSP_ID_OFF), &raidp->hsp_name, ep);
  if (rc == 0) {
    raidp->state = static_cast<rus_state_t>(md_be32_get(rec, MD_RAID_STATE_OFF));
    raidp->timestamp.tv_sec = static_cast<int32_t>(md_be32_get(rec, MD_RAID_TIME_OFF));
    raidp->timestamp.tv_usec = static_cast<int32_t>(md_be32_get(rec, MD_RAID_TIME_OFF + 4));
    raidp->interlace = static_cast<int32_t>(md_be32_get(rec, MD_RAID_INTERLACE_OFF));
    // Segments times interlace, in blocks: 100 segments of 32 give 3200.
    raidp->column_size =
        static_cast<int32_t>(md_be32_get(rec, MD_RAID_INTERLACE_OFF) * md_be32_get(rec, MD_RAID_SEGS_PER_COL_OFF));
    raidp->orig_ncol = md_be32_get(rec, MD_RAID_ORIG_NCOL_OFF);
    raidp->prewrite_count = static_cast<int>(md_be32_get(rec, MD_RAID_PW_COUNT_OFF));
    uint32_t ncol = md_be32_get(rec, MD_RAID_NCOL_OFF);
    raidp->cols.cols_len = ncol;
    raidp->cols.cols_val = static_cast<md_raidcol_t*>(Zalloc(ncol * sizeof(md_raidcol_t)));
    for (uint32_t c = 0; rc == 0 && c < ncol; ++c) {
      md_raidcol_t* cp = &raidp->cols.cols_val[c];
      auto get = [&](size_t f) { return md_be32_get(rec, raidrec::col(c, f)); };
      cp->col_name = key_name(sp, get(MD_RCOL_ORIG_KEY_OFF), fast, ep);
      if (cp->col_name == nullptr) {
        rc = -1;
        break;
      }
      // The label's start is asked first (it fills the name's cache), then
      // the driver's data start replaces it.
      md_error_t e = mdnullerror;
      (void)metagetstart(sp, cp->col_name, &e);
      mdclrerror(&e);
      cp->col_name->start_blk = static_cast<md_daddr_t>(get(MD_RCOL_ORIG_DATA_START_OFF));
      // A zero id means no spare is in use; hs_name then stays null, which is what print_cols
      // tests.
      if (get(MD_RCOL_HS_ID_OFF) != 0) {
        cp->hs_name = key_name(sp, get(MD_RCOL_HS_KEY_OFF), fast, ep);
        if (cp->hs_name == nullptr) {
          rc = -1;
          break;
        }
        // Called before the driver's start is stored in the name, so the start being compared is
        // not the one just written there.
        debug_start(sp, cp->hs_name, static_cast<md_daddr_t>(get(MD_RCOL_HS_PW_START_OFF)));
        cp->hs_name->start_blk = static_cast<md_daddr_t>(get(MD_RCOL_HS_DATA_START_OFF));
      }
      cp->state = static_cast<rcs_state_t>(get(MD_RCOL_STATE_OFF));
      cp->flags = get(MD_RCOL_FLAGS_OFF);
      cp->timestamp.tv_sec = static_cast<int32_t>(get(MD_RCOL_TIME_OFF));
      cp->timestamp.tv_usec = static_cast<int32_t>(get(MD_RCOL_TIME_OFF + 4));
    }
  }
  // Progress is not in the record but comes from a separate driver request. If that fails, the
  // whole read fails.
  if (rc == 0) {
    md_resync_ioctl_t ri;
    init_request(ri, MD_RAID, MD_MIN2SET(mnum));
    ri.ri_mnum = mnum;
    if (metaioctl(MD_IOC_RESYNC_STATUS, &ri, &ri.mde, np->cname) != 0) {
      rc = (mdstealerror(ep, &ri.mde), -1);
    } else {
      raidp->percent_done = ri.ri_percent_done;
      raidp->percent_dirty = ri.ri_percent_dirty;
      raidp->resync_flags = ri.ri_flags;
    }
  }
  // Everything needed has been copied by now, so the record goes on success and failure alike.
  Free(rec);
  if (rc != 0) {
    meta_free_raid(raidp);
    return nullptr;
  }
  // Only a complete structure gets here. Later calls return this same one until the name is
  // invalidated, so callers must not free it.
  meta_unit_cache(np, &raidp->common);
  return raidp;
}

extern "C" md_raid_t* meta_get_raid(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  return meta_get_raid_common(sp, np, 0, ep);
}
