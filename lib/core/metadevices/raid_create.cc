// RAID devices: a configuration line parsed into an in-core RAID, the
// checks before creation, the pre-write sizing, and the driver record built
// from it (original columns, then concatenated ones).
//
// Nothing reaches the driver before every check has passed, the validation
// of columns that are to keep their data included; names entered in the
// name space for a create that then fails are removed again.
#include <libintl.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "meta_base.h"
#include "raid_internal.h"
#include "units_internal.h"

using namespace mdunits;

namespace raidrec {

// Splits a column into whole interlace segments and a pre-write area with at least nslots slots.
// With usable 1010, interlace 32, slot size 16 and 10 slots, p is 160, so 850 blocks give 26
// segments or 832 blocks. The 178 left hold 11 slots, and pw_size is 176. out is written only on
// success.
bool size_prewrite(uint64_t usable, uint32_t interlace, uint32_t slot_size, uint32_t nslots, PrewriteSizing& out) {
  if (interlace == 0 || slot_size == 0) return false;
  // Multiplied in 64 bits and rounded up to an even number of blocks.
  uint64_t p = (uint64_t{nslots} * slot_size + 1) & ~uint64_t{1};
  // usable < p must be tested first, because the unsigned subtraction after it would wrap.
  if (usable < p || usable - p < interlace) return false;
  uint64_t segs = (usable - p) / interlace;
  if (segs > UINT32_MAX) return false;
  uint64_t d = uint64_t{interlace} * segs;
  // All the space the data columns leave goes to the pre-write area.
  p = (usable - d) / 2 * 2;
  out.segs_per_col = static_cast<uint32_t>(segs);
  out.pw_count = static_cast<uint32_t>(p / slot_size);
  // Rounding up cannot pass the space left: p is even and holds all pw_count slots.
  out.pw_size = static_cast<uint32_t>((uint64_t{out.pw_count} * slot_size + 1) & ~uint64_t{1});
  return true;
}

// Appends column c to a record whose interlace, segment count, pre-write size and maximum transfer
// are already set. Used by meta_create_raid for concatenated columns and by meta_raid_attach. The
// new column must fit that layout; what it has beyond it stays unused.
int add_column(mdsetname_t* sp, uint8_t* rec, uint32_t c, mdname_t* cnp, rcs_state_t state, bool record_name,
               const timeval& now, mdnamelist_t** keynlpp, md_error_t* ep) {
  uint64_t d = uint64_t{md_be32_get(rec, MD_RAID_INTERLACE_OFF)} * md_be32_get(rec, MD_RAID_SEGS_PER_COL_OFF);
  uint32_t pw_size = md_be32_get(rec, MD_RAID_PW_SIZE_OFF);
  md_daddr_t start = metagetstart(sp, cnp, ep);
  if (start < 0) return -1;
  md_daddr_t size = metagetsize(cnp, ep);
  if (size < 0) return -1;
  mdcinfo_t* cinfo = metagetcinfo(cnp, ep);
  if (cinfo == nullptr) return -1;
  mdgeom_t* geom = metagetgeom(cnp, ep);
  if (geom == nullptr) return -1;
  int64_t room = int64_t{size} - start - pw_size;
  // room < 1 comes first, since a negative value cast to unsigned would look like plenty of space.
  if (room < 1 || static_cast<uint64_t>(room) < d) return mdsyserror(ep, ENOSPC, cnp->cname);
  minor_t mnum = md_be32_get(rec, MD_UN_SELF_ID_OFF);
  // The record's maximum was fixed from the original columns, so a device that transfers less
  // cannot join.
  if (cinfo->maxtransfer < md_be32_get(rec, MD_RAID_MAXIO_OFF))
    return mdcomperror(ep, MDE_COMP_MAXTRANSFER, mnum, cnp->dev, cnp->cname);
  // Comes after the checks, so a refused column leaves no name behind, and before the fields
  // below, which read cnp->key.
  if (record_name && add_key_name(sp, cnp, keynlpp, ep) != 0) return -1;
  auto put = [&](size_t f, uint32_t v) { md_be32_put(rec, col(c, f), v); };
  put(MD_RCOL_STATE_OFF, state);
  put(MD_RCOL_TIME_OFF, static_cast<uint32_t>(now.tv_sec));
  put(MD_RCOL_TIME_OFF + 4, static_cast<uint32_t>(now.tv_usec));
  put(MD_RCOL_HS_ID_OFF, 0);
  put(MD_RCOL_ORIG_DEV_OFF, cnp->dev);
  put(MD_RCOL_ORIG_KEY_OFF, cnp->key);
  // The original and the current places start out equal.
  put(MD_RCOL_ORIG_PW_START_OFF, static_cast<uint32_t>(start));
  put(MD_RCOL_ORIG_DATA_START_OFF, static_cast<uint32_t>(start + pw_size));
  put(MD_RCOL_DEV_OFF, cnp->dev);
  put(MD_RCOL_PW_START_OFF, static_cast<uint32_t>(start));
  put(MD_RCOL_DATA_START_OFF, static_cast<uint32_t>(start + pw_size));
  put(MD_RCOL_OWNED1_OFF, 0xffffffffU);
  put(MD_RCOL_OWNED2_OFF, 0);
  put(MD_RCOL_OWNED2_OFF + 4, 0);
  // A concatenated column adds all of its d blocks. The sum is made in 64 bits and held at
  // INT32_MAX, as the field has 32 bits.
  uint64_t actual = uint64_t{md_be32_get(rec, MD_UN_ACTUAL_BLOCKS_OFF)} + d;
  md_be32_put(rec, MD_UN_ACTUAL_BLOCKS_OFF, actual > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(actual));
  meta_adjust_geom(rec, geom->write_reinstruct, geom->read_reinstruct, 1);
  // Counted last, when the column's fields are complete.
  md_be32_put(rec, MD_RAID_NCOL_OFF, md_be32_get(rec, MD_RAID_NCOL_OFF) + 1);
  return 0;
}

}  // namespace raidrec


// Soft partitions skip metachkcomp; the mounted, swapped, set and metadevice checks apply to them
// as well.
extern "C" int meta_check_column(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  if (!is_sp(np) && metachkcomp(np, ep) != 0) return -1;
  if (meta_check_mounted(sp, np, ep) != 0 || meta_check_swapped(sp, np, ep) != 0) return -1;
  if (meta_check_inset(sp, np, ep) != 0) return -1;
  return meta_check_inmeta(sp, np, 0x1, 0, -1, ep);
}

// Also completes raidp: a zero interlace gets the default and each column gets the state that goes
// with the unit's. With CMD_UPDATE the columns' use and space are not checked, but their overlaps
// are.
extern "C" int meta_check_raid(mdsetname_t* sp, md_raid_t* raidp, mdcmdopts_t options, md_error_t* ep) {
  // The components' checks walk the same units: each read once.
  mdunits::ScanScope scope;
  mdname_t* np = raidp->common.name;
  const char* uname = np->cname;
  u_int ncol = raidp->cols.cols_len;
  if (ncol < MD_RAID_MIN_COLS || ncol < raidp->orig_ncol || (raidp->state != RUS_INIT && raidp->state != RUS_OKAY))
    return mdmderror(ep, MDE_MD_BAD_RAID, mnum_of(np), uname);
  if (raidp->interlace == 0) raidp->interlace = meta_default_raid_interlace();
  if (meta_raid_check_interlace(raidp->interlace, uname, ep) != 0) return -1;
  // The pool is checked only when the unit is really to be created.
  if ((options & CMD_DOIT) != 0 && raidp->hsp_name != nullptr && metachkhsp(sp, raidp->hsp_name, ep) != 0) return -1;
  for (u_int c = 0; c < ncol; ++c) {
    md_raidcol_t* cp = &raidp->cols.cols_val[c];
    mdname_t* cnp = cp->col_name;
    cp->state = raidp->state == RUS_INIT ? RCS_INIT : RCS_OKAY;
    if ((options & CMD_UPDATE) == 0) {
      if (meta_check_column(sp, cnp, ep) != 0) return -1;
      md_daddr_t start = metagetstart(sp, cnp, ep);
      if (start < 0) return -1;
      md_daddr_t size = metagetsize(cnp, ep);
      if (size < 0) return -1;
      // The column must hold at least one whole interlace: with interlace 32, 100 blocks count as
      // 96, but 20 count as 0 and fail with ENOSPC.
      if ((size - start) / raidp->interlace * raidp->interlace < 1) return mdsyserror(ep, ENOSPC, cnp->cname);
    }
    // Comparing with earlier columns only covers each pair once.
    for (u_int c2 = 0; c2 < c; ++c2)
      if (meta_check_overlap(uname, cnp, 0, -1, raidp->cols.cols_val[c2].col_name, 0, -1, ep) != 0) return -1;
  }
  return 0;
}

// Builds the record in stages: a first pass over the original columns finds the limits they share,
// the sizing follows from these, then the data starts are filled in and the other columns
// appended. Without CMD_DOIT no names are entered and nothing is sent; CMD_UPDATE writes the
// resulting sizes back into raidp.
extern "C" int meta_create_raid(mdsetname_t* sp, md_raid_t* raidp, mdcmdopts_t options, md_error_t* ep) {
  if (meta_check_raid(sp, raidp, options, ep) != 0) return -1;
  mdname_t* np = raidp->common.name;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  u_int ncol = raidp->cols.cols_len;
  // Zero means that no column was concatenated.
  uint32_t orig = raidp->orig_ncol != 0 ? raidp->orig_ncol : ncol;
  // Room for all ncol columns, though the column count in the record grows only as they are filled
  // in.
  uint32_t size = MD_RAID_REC_SIZE(ncol);
  auto* rec = static_cast<uint8_t*>(Zalloc(size));
  struct timeval now;
  gettimeofday(&now, nullptr);
  auto interlace = static_cast<uint32_t>(raidp->interlace);
  md_be32_put(rec, MD_UN_TYPE_OFF, MD_TYPE_RAID);
  md_be32_put(rec, MD_UN_SELF_ID_OFF, mnum);
  md_be32_put(rec, MD_UN_SIZE_OFF, size);
  md_be32_put(rec, MD_UN_CAPABILITIES_OFF, MD_CAN_PARENT);
  md_be32_put(rec, MD_UN_PARENT_OFF, MD_NO_PARENT);
  md_be32_put(rec, MD_RAID_MAGIC_OFF, MD_RAID_MAGIC);
  md_be32_put(rec, MD_RAID_STATE_OFF, raidp->state);
  md_be32_put(rec, MD_RAID_TIME_OFF, static_cast<uint32_t>(now.tv_sec));
  md_be32_put(rec, MD_RAID_TIME_OFF + 4, static_cast<uint32_t>(now.tv_usec));
  md_be32_put(rec, MD_RAID_ORIG_NCOL_OFF, orig);
  md_be32_put(rec, MD_RAID_INTERLACE_OFF, interlace);
  md_be32_put(rec, MD_RAID_HSP_ID_OFF, raidp->hsp_name != nullptr ? raidp->hsp_name->hsp : MD_HSP_NONE);
  mdnamelist_t* keynlp = nullptr;
  int rc = 0;
  // The smallest column sets the size of all, and the lowest maximum transfer holds for the whole
  // unit.
  uint64_t smallest = UINT64_MAX;
  uint32_t maxio = UINT32_MAX, wr_max = 0, rd_max = 0;
  mdgeom_t first_geom{};
  rcs_state_t cstate = raidp->state == RUS_INIT ? RCS_INIT : RCS_OKAY;
  for (uint32_t c = 0; rc == 0 && c < orig; ++c) {
    mdname_t* cnp = raidp->cols.cols_val[c].col_name;
    md_daddr_t start = metagetstart(sp, cnp, ep);
    // Each step runs only if the one before succeeded, so the single test of geom catches a
    // failure in any of the four.
    md_daddr_t csize = start < 0 ? -1 : metagetsize(cnp, ep);
    mdcinfo_t* cinfo = csize < 0 ? nullptr : metagetcinfo(cnp, ep);
    mdgeom_t* geom = cinfo == nullptr ? nullptr : metagetgeom(cnp, ep);
    if (geom == nullptr) {
      rc = -1;
      break;
    }
    if (c == 0) first_geom = *geom;
    if (geom->write_reinstruct > wr_max) wr_max = geom->write_reinstruct;
    if (geom->read_reinstruct > rd_max) rd_max = geom->read_reinstruct;
    int64_t usable = int64_t{csize} - start;
    // A start beyond the end counts as no space, which the sizing below then refuses.
    if (usable < 0) usable = 0;
    if (static_cast<uint64_t>(usable) < smallest) smallest = static_cast<uint64_t>(usable);
    if (cinfo->maxtransfer < maxio) maxio = cinfo->maxtransfer;
    if ((options & CMD_DOIT) != 0 && add_key_name(sp, cnp, &keynlp, ep) != 0) {
      rc = -1;
      break;
    }
    auto put = [&](size_t f, uint32_t v) { md_be32_put(rec, raidrec::col(c, f), v); };
    put(MD_RCOL_STATE_OFF, cstate);
    put(MD_RCOL_TIME_OFF, static_cast<uint32_t>(now.tv_sec));
    put(MD_RCOL_TIME_OFF + 4, static_cast<uint32_t>(now.tv_usec));
    put(MD_RCOL_ORIG_KEY_OFF, cnp->key);
    put(MD_RCOL_ORIG_DEV_OFF, cnp->dev);
    put(MD_RCOL_DEV_OFF, cnp->dev);
    // Only the start is known yet; the data start must wait for the pre-write size, which depends
    // on every original column.
    put(MD_RCOL_ORIG_PW_START_OFF, static_cast<uint32_t>(start));
    put(MD_RCOL_OWNED1_OFF, 0xffffffffU);
  }
  uint32_t slot = 0;
  if (rc == 0) {
    // With interlace 32 a slot is 33 blocks if maxio is 128, but 16 if maxio is 16.
    slot = maxio < interlace + 1 ? maxio : interlace + 1;
    md_be32_put(rec, MD_RAID_MAXIO_OFF, maxio);
    md_be32_put(rec, MD_RAID_PW_SLOT_SIZE_OFF, slot);
    int nslots = raidp->prewrite_count != 0 ? raidp->prewrite_count : MD_RAID_MIN_PW;
    raidrec::PrewriteSizing pw;
    if (nslots < MD_RAID_MIN_PW || nslots > MD_RAID_MAX_PW) {
      rc = mderror(ep, MDE_BAD_WRITES, np->cname);
    } else if (!raidrec::size_prewrite(smallest, interlace, slot, static_cast<uint32_t>(nslots), pw)) {
      rc = mdsyserror(ep, ENOSPC, np->cname);
    } else {
      md_be32_put(rec, MD_RAID_SEGS_PER_COL_OFF, pw.segs_per_col);
      md_be32_put(rec, MD_RAID_PW_COUNT_OFF, pw.pw_count);
      md_be32_put(rec, MD_RAID_PW_SIZE_OFF, pw.pw_size);
      uint64_t d = uint64_t{interlace} * pw.segs_per_col;
      // One column's worth of space goes to parity: four columns of 832 data blocks give 2496.
      // Concatenated columns add theirs in full later.
      uint64_t actual = d * (orig - 1);
      md_be32_put(rec, MD_UN_ACTUAL_BLOCKS_OFF, actual > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(actual));
      meta_setup_geom(rec, &first_geom, wr_max, rd_max, 1);
      // Second pass, now that pw_size is known: the data of each column begins right after its
      // pre-write area.
      for (uint32_t c = 0; c < orig; ++c) {
        uint32_t start = md_be32_get(rec, raidrec::col(c, MD_RCOL_ORIG_PW_START_OFF));
        md_be32_put(rec, raidrec::col(c, MD_RCOL_ORIG_DATA_START_OFF), start + pw.pw_size);
        md_be32_put(rec, raidrec::col(c, MD_RCOL_PW_START_OFF), start);
        md_be32_put(rec, raidrec::col(c, MD_RCOL_DATA_START_OFF), start + pw.pw_size);
      }
      // Set to the original count first, because add_column raises it by one for each column it
      // appends.
      md_be32_put(rec, MD_RAID_NCOL_OFF, orig);
    }
  }
  for (uint32_t c = orig; rc == 0 && c < ncol; ++c)
    rc = raidrec::add_column(sp, rec, c, raidp->cols.cols_val[c].col_name, raidp->cols.cols_val[c].state,
                             (options & CMD_DOIT) != 0, now, &keynlp, ep);
  if (rc == 0 && (options & CMD_UPDATE) != 0) {
    // Read only now, when all columns are in the record.
    raidp->common.size = static_cast<int32_t>(md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF));
    raidp->column_size = static_cast<int32_t>(interlace * md_be32_get(rec, MD_RAID_SEGS_PER_COL_OFF));
  }
  if (rc == 0 && (options & CMD_DOIT) != 0) {
    // Columns that keep their data must hold this very RAID, in this order.
    if (raidp->state == RUS_OKAY && meta_raid_valid(raidp, rec) != 0) {
      rc = mderror(ep, MDE_RAID_ORDER, np->cname);
    } else {
      rc = send_create_unit(MD_RAID, mnum, rec, size, np->cname, ep);
    }
  }
  Free(rec);
  if (rc != 0) {
    // Reached for failures before and during the send. Without CMD_DOIT the list is empty.
    drop_create_keys(sp, keynlp);
  } else if ((options & CMD_DOIT) != 0) {
    // What these names hold dates from before the unit existed.
    for (u_int c = 0; c < ncol; ++c) meta_invalidate_name(raidp->cols.cols_val[c].col_name);
    meta_invalidate_name(np);
  }
  // Frees the list itself in both cases; after success the names stay in the name space.
  metafreenamelist(keynlp);
  return rc;
}
