// Stripes and concatenations: the reader of the driver's stripe record, the
// component states, interlace limits, and freeing a stripe record.
//
// The record comes from the driver, so every row and component entry is
// checked to lie inside un_size before it is read; a record that does not
// fit is refused as an invalid stripe, never cached.
#include <libintl.h>

#include <cstdlib>
#include <cstring>

#include "meta_base.h"
#include "units_internal.h"

using namespace mdunits;

// Turns the driver's big-endian stripe record into an in-core stripe, and holds the interlace
// limits and state names that go with it. The reader returns a cached unit if there is one;
// otherwise it has the record's layout checked before decoding rows and components. Names are
// looked up by key, and their start blocks are then overwritten with the record's values. A
// finished stripe goes into the cache, while a failed one is freed with whatever had been filled
// in.
extern "C" int32_t meta_default_stripe_interlace(void) { return 32; }

extern "C" int meta_stripe_check_interlace(int32_t interlace, const char* uname, md_error_t* ep) {
  // As unsigned, a negative value lands above the upper limit: -1 becomes 4294967295 and is
  // refused. Both limits, 16 and 204800, are themselves accepted.
  uint32_t v = static_cast<uint32_t>(interlace);
  if (v < 16 || v > 204800) return mderror(ep, MDE_BAD_INTERLACE, uname);
  return 0;
}

// An unknown state gives "invalid" rather than a null pointer, so the result can be printed
// directly. It is catalog or literal text, which callers must neither change nor free.
extern "C" char* comp_state_to_name(md_comp_t* compp, md_timestamp_t* tvp) {
  if (tvp != nullptr) *tvp = compp->timestamp;
  const char* text = "invalid";
  switch (compp->state) {
    case CS_OKAY:
      text = "Okay";
      break;
    case CS_MAINTENANCE:
      text = "Maintenance";
      break;
    case CS_RESYNC:
      text = "Resyncing";
      break;
    case CS_LAST_ERRED:
      text = "Last Erred";
      break;
    default:
      break;
  }
  return dgettext(TEXT_DOMAIN, text);
}

extern "C" void meta_free_stripe(md_stripe_t* stripep) {
  if (stripep == nullptr) return;
  // The component arrays go first, since their pointers live in the row array. The device and pool
  // names are not freed here. Zeroed allocation lets this run on a half-read stripe, where rows
  // not yet reached have a length of 0.
  for (u_int r = 0; r < stripep->rows.rows_len; ++r) Free(stripep->rows.rows_val[r].comps.comps_val);
  Free(stripep->rows.rows_val);
  Free(stripep);
}

namespace {

// With META_DEBUG_START_BLK set, the start block a label gives is compared
// with the driver's before the driver's replaces it.
void debug_start(mdsetname_t* sp, mdname_t* np, md_daddr_t driver, bool first, bool spare) {
  if (std::getenv("META_DEBUG_START_BLK") == nullptr) return;
  md_error_t e = mdnullerror;
  md_daddr_t computed = metagetstart(sp, np, &e);
  // A failed label read is dropped: a negative result matches neither test below, so nothing is
  // printed and the caller's error is untouched.
  mdclrerror(&e);
  if (computed == 0 && driver != 0)
    md_eprintf(spare ? "%s: suspected bad start block, seems labelled [stripe/hs]\n"
                     : "%s: suspected bad start block, seems labelled [stripe]",
               np->cname);
  else if (computed > 0 && driver == 0 && !first)
    md_eprintf(spare ? "%s: suspected bad start block, seems unlabelled [stripe/hs]\n"
                     : "%s: suspected bad start block, seems unlabelled [stripe]",
               np->cname);
}

// The record's body: rows and components inside un_size, each row's
// components inside the component array. 0 or -1.
int check_layout(const void* rec, uint32_t* ncompsp) {
  uint32_t size = record_size(rec);
  if (size < MD_STRIPE_ROWS_OFF) return -1;
  // Held in 64 bits so that the sums and products below cannot wrap: a first component of
  // 4294967295 plus 2 stays above the limit instead of becoming 1.
  uint64_t nrows = md_be32_get(rec, MD_STRIPE_NROWS_OFF);
  uint64_t comp_off = md_be32_get(rec, MD_STRIPE_COMP_OFFSET_OFF);
  // The row table must end before the component array starts, and that array must start inside the
  // record.
  if (nrows == 0 || MD_STRIPE_ROWS_OFF + nrows * MD_STRIPE_ROW_SIZE > comp_off || comp_off > size) return -1;
  // The division drops a partial entry at the end, so every index below ncomps is a whole
  // component. With 5 components, a row starting at 3 may have 2 but not 3.
  uint64_t ncomps = (size - comp_off) / MD_STRIPE_COMP_SIZE;
  for (uint64_t r = 0; r < nrows; ++r) {
    uint64_t row = MD_STRIPE_ROWS_OFF + r * MD_STRIPE_ROW_SIZE;
    uint64_t first = md_be32_get(rec, row + MD_ROW_FIRST_COMP_OFF);
    uint64_t n = md_be32_get(rec, row + MD_ROW_NCOMP_OFF);
    if (n == 0 || first + n > ncomps) return -1;
  }
  *ncompsp = static_cast<uint32_t>(ncomps);
  return 0;
}

}  // namespace

extern "C" md_stripe_t* meta_get_stripe_common(mdsetname_t* sp, mdname_t* np, int fast, md_error_t* ep) {
  md_common_t* cached = nullptr;
  void* rec = meta_unit_begin(sp, np, MD_STRIPE, MDE_MD_NOT_STRIPE, &cached, ep);
  // The cast back relies on common being at the start of md_stripe_t.
  if (cached != nullptr) return reinterpret_cast<md_stripe_t*>(cached);
  if (rec == nullptr) return nullptr;
  auto* stripep = static_cast<md_stripe_t*>(Zalloc(sizeof(md_stripe_t)));
  meta_unit_fill_common(&stripep->common, np, rec);
  uint32_t ncomps = 0;
  int rc = 0;
  if (check_layout(rec, &ncomps) != 0) {
    rc = bad_record(ep, MDE_MD_BAD_STRIPE, MD_DEV_MINOR(np->dev), np);
  } else {
    rc = hsp_name(sp, md_be32_get(rec, MD_STRIPE_HSP_ID_OFF), &stripep->hsp_name, ep);
  }
  // After a failure this stays 0, so no row is allocated or read and control falls through to the
  // shared cleanup.
  uint32_t nrows = rc == 0 ? md_be32_get(rec, MD_STRIPE_NROWS_OFF) : 0;
  uint32_t comp_off = md_be32_get(rec, MD_STRIPE_COMP_OFFSET_OFF);
  if (rc == 0) {
    stripep->rows.rows_len = nrows;
    stripep->rows.rows_val = static_cast<md_row_t*>(Zalloc(nrows * sizeof(md_row_t)));
  }
  for (uint32_t r = 0; rc == 0 && r < nrows; ++r) {
    size_t row = MD_STRIPE_ROWS_OFF + static_cast<size_t>(r) * MD_STRIPE_ROW_SIZE;
    md_row_t* rp = &stripep->rows.rows_val[r];
    rp->interlace = static_cast<int32_t>(md_be32_get(rec, row + MD_ROW_INTERLACE_OFF));
    uint32_t first = md_be32_get(rec, row + MD_ROW_FIRST_COMP_OFF);
    uint32_t n = md_be32_get(rec, row + MD_ROW_NCOMP_OFF);
    rp->comps.comps_len = n;
    rp->comps.comps_val = static_cast<md_comp_t*>(Zalloc(n * sizeof(md_comp_t)));
    for (uint32_t c = 0; rc == 0 && c < n; ++c) {
      // The 32-bit sum cannot wrap, because check_layout has already bounded first + n by the
      // number of components.
      size_t ce = comp_off + static_cast<size_t>(first + c) * MD_STRIPE_COMP_SIZE;
      md_comp_t* cp = &rp->comps.comps_val[c];
      cp->comp_name = key_name(sp, md_be32_get(rec, ce + MD_COMP_KEY_OFF), fast, ep);
      if (cp->comp_name == nullptr) {
        rc = -1;
        // This leaves only the inner loop; the rc test in the outer condition ends the rest.
        break;
      }
      auto start = static_cast<md_daddr_t>(md_be32_get(rec, ce + MD_COMP_START_OFF));
      bool first_comp = r == 0 && c == 0;
      // While a hot spare is in use, the start field describes the spare and the component's own
      // start is in a separate field. Mixing them up would give both devices the wrong start
      // block.
      if (md_be32_get(rec, ce + MD_COMP_HS_ACTIVE_OFF) != 0) {
        cp->hs_name = key_name(sp, md_be32_get(rec, ce + MD_COMP_HS_KEY_OFF), fast, ep);
        if (cp->hs_name == nullptr) {
          rc = -1;
          break;
        }
        debug_start(sp, cp->hs_name, start, first_comp, true);
        cp->hs_name->start_blk = start;
        cp->comp_name->start_blk = static_cast<md_daddr_t>(md_be32_get(rec, ce + MD_COMP_ORIG_START_OFF));
      } else {
        debug_start(sp, cp->comp_name, start, first_comp, false);
        cp->comp_name->start_blk = start;
      }
      cp->state = md_be32_get(rec, ce + MD_COMP_STATE_OFF);
      cp->last_err_count = md_be32_get(rec, ce + MD_COMP_LASTERR_OFF);
      cp->timestamp.tv_sec = static_cast<int32_t>(md_be32_get(rec, ce + MD_COMP_TIME_OFF));
      cp->timestamp.tv_usec = static_cast<int32_t>(md_be32_get(rec, ce + MD_COMP_TIME_OFF + 4));
    }
  }
  // Freed before the result is tested, so both paths release it; everything needed has been copied
  // out by now.
  Free(rec);
  if (rc != 0) {
    meta_free_stripe(stripep);
    return nullptr;
  }
  // Only a complete stripe is cached. Later calls get this same pointer back, so callers must not
  // free it.
  meta_unit_cache(np, &stripep->common);
  return stripep;
}

extern "C" md_stripe_t* meta_get_stripe(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  return meta_get_stripe_common(sp, np, 0, ep);
}
