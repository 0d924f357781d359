// Stripes and concatenations: a configuration line parsed into an in-core
// stripe, the checks before creation, and the driver record built from it.
//
// Nothing reaches the driver before every check has passed; names entered
// in the name space for a create that then fails are removed again.
#include <libintl.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "meta_base.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

// A count on a configuration line: leading decimal digits, as "%u" reads
// them; -1 when there are none or the value is negative or too large.
long read_count(const char* s) {
  // strtol would take a sign, so a leading one is refused here.
  if (s == nullptr || *s == '-' || *s == '+') return -1;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  // Text after the digits is let through: "12abc" gives 12, while "abc" has no digits and
  // "3000000000" is above INT_MAX, so both give -1.
  if (end == s || errno == ERANGE || v < 0 || v > INT_MAX) return -1;
  return v;
}

// The rows of a line, read into stripep. argv points after the row count.
int parse_rows(mdsetname_t** spp, const char* uname, md_stripe_t* stripep, long nrows, int& argc, char**& argv,
               md_error_t* ep) {
  minor_t mnum = mnum_of(stripep->common.name);
  // The length is set before the rows are read. The row array is zeroed, so after a failure
  // halfway the unread rows have no components and meta_init_stripe can free the stripe as it
  // stands.
  stripep->rows.rows_len = static_cast<u_int>(nrows);
  stripep->rows.rows_val = static_cast<md_row_t*>(Zalloc(static_cast<size_t>(nrows) * sizeof(md_row_t)));
  for (long r = 0; r < nrows; ++r) {
    // A row is its component count, that many names, then its options. "2 1 a 2 b c -i X" is two
    // rows: a alone, then b and c with interlace X.
    if (argc <= 0) return mdmderror(ep, MDE_MD_FEW_STRIPES, mnum, uname);
    long ncomps = read_count(argv[0]);
    if (ncomps < 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
    if (ncomps == 0) return mdmderror(ep, MDE_MD_FEW_COMPS, mnum, uname);
    --argc, ++argv;
    // Compared before the array is allocated and the names are read, so the loop below cannot run
    // past the end of argv.
    if (argc < ncomps) return mdmderror(ep, MDE_MD_FEW_COMPS, mnum, uname);
    md_row_t* rp = &stripep->rows.rows_val[r];
    rp->comps.comps_len = static_cast<u_int>(ncomps);
    rp->comps.comps_val = static_cast<md_comp_t*>(Zalloc(static_cast<size_t>(ncomps) * sizeof(md_comp_t)));
    for (long c = 0; c < ncomps; ++c, --argc, ++argv) {
      mdname_t* cnp = metaname(spp, argv[0], ep);
      if (cnp == nullptr) return -1;
      // Soft partitions skip the plain component test; meta_check_component has a branch of its
      // own for them.
      if (!is_sp(cnp) && metachkcomp(cnp, ep) != 0) return -1;
      rp->comps.comps_val[c].comp_name = cnp;
    }
    // The interlace belongs to this row alone, and the last of several -i wins. Without one it
    // stays 0, which meta_check_stripe replaces with the default.
    while (argc > 0 && std::strcmp(argv[0], "-i") == 0) {
      if (argc < 2) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
      if (parse_interlace(uname, argv[1], &rp->interlace, ep) != 0) return -1;
      if (meta_stripe_check_interlace(rp->interlace, uname, ep) != 0) return -1;
      argc -= 2, argv += 2;
    }
  }
  return 0;
}

}  // namespace

// Decides whether np may become a component, returning 0 if so. The tests run in order and the
// first failure is the one reported.
extern "C" int meta_check_component(mdsetname_t* sp, mdname_t* np, int force, md_error_t* ep) {
  if (is_sp(np)) {
    md_sp_t* msp = meta_get_sp(sp, np, ep);
    // A soft partition that cannot be read and one without capabilities get the same answer, so an
    // error left by the lookup is cleared first.
    if (msp == nullptr || msp->common.capabilities == 0) {
      mdclrerror(ep);
      return mdmderror(ep, MDE_MD_BAD_UNIT, 0, np->cname);
    }
    // A soft partition with a parent is already part of another unit; that unit is looked up so
    // that the error can name it.
    if (msp->common.parent != MD_NO_PARENT) {
      mdsetname_t* tsp = sp;
      mdname_t* pnp = metamnumname(&tsp, msp->common.parent, 0, ep);
      if (pnp == nullptr) return -1;
      return mduseerror(ep, MDE_USE_REPEATED, np->dev, pnp->cname, np->cname);
    }
  } else if (metachkcomp(np, ep) != 0) {
    return -1;
  }
  // Force waives the mounted and swap tests only. The tests against the set and against other
  // metadevices run regardless.
  if (!force && (meta_check_mounted(sp, np, ep) != 0 || meta_check_swapped(sp, np, ep) != 0)) return -1;
  if (meta_check_inset(sp, np, ep) != 0) return -1;
  return meta_check_inmeta(sp, np, 0x1, 0, -1, ep);
}

// Checks the in-core stripe but also completes it: rows without an interlace get the default here,
// and meta_create_stripe divides by that value later.
extern "C" int meta_check_stripe(mdsetname_t* sp, md_stripe_t* stripep, mdcmdopts_t options, md_error_t* ep) {
  // The components' checks walk the same units: each read once.
  mdunits::ScanScope scope;
  mdname_t* np = stripep->common.name;
  const char* uname = np->cname;
  // Stripes and rows without components are refused before the main loop, so nothing after this
  // has to allow for an empty row.
  if (stripep->rows.rows_len == 0) return mdmderror(ep, MDE_MD_BAD_STRIPE, mnum_of(np), uname);
  for (u_int r = 0; r < stripep->rows.rows_len; ++r)
    if (stripep->rows.rows_val[r].comps.comps_len == 0) return mdmderror(ep, MDE_MD_BAD_STRIPE, mnum_of(np), uname);
  for (u_int r = 0; r < stripep->rows.rows_len; ++r) {
    md_row_t* rp = &stripep->rows.rows_val[r];
    if (rp->interlace == 0) rp->interlace = meta_default_stripe_interlace();
    if (meta_stripe_check_interlace(rp->interlace, uname, ep) != 0) return -1;
    for (u_int c = 0; c < rp->comps.comps_len; ++c) {
      mdname_t* cnp = rp->comps.comps_val[c].comp_name;
      // With CMD_UPDATE the tests of a component's use and size are skipped; the overlap test
      // below still runs.
      if ((options & CMD_UPDATE) == 0) {
        if (meta_check_component(sp, cnp, (options & CMD_FORCE) != 0, ep) != 0) return -1;
        md_daddr_t start = metagetstart(sp, cnp, ep);
        if (start < 0) return -1;
        md_daddr_t size = metagetsize(cnp, ep);
        if (size < 0) return -1;
        // At least one whole interlace must fit behind the start. With an interlace of 32, size
        // 100 and start 80, 20 / 32 * 32 is 0 and the component is refused.
        if ((size - start) / rp->interlace * rp->interlace < 1) return mdsyserror(ep, ENOSPC, cnp->cname);
      }
      // No block may serve twice: not in an earlier row, not earlier in this one.
      for (u_int r2 = 0; r2 <= r; ++r2) {
        md_row_t* op = &stripep->rows.rows_val[r2];
        // In the current row only the components before c are compared, so none meets itself and
        // each pair is tested once. For the rows {a, b} and {c} the pairs are b-a, c-a and c-b.
        u_int upto = r2 == r ? c : op->comps.comps_len;
        for (u_int c2 = 0; c2 < upto; ++c2)
          if (meta_check_overlap(uname, cnp, 0, -1, op->comps.comps_val[c2].comp_name, 0, -1, ep) != 0) return -1;
      }
    }
  }
  // The pool is looked at only when the unit is really to be created; a trial run passes without
  // it.
  if ((options & CMD_DOIT) != 0 && stripep->hsp_name != nullptr && metachkhsp(sp, stripep->hsp_name, ep) != 0)
    return -1;
  return 0;
}

// Builds the driver record in one buffer: the header, the row table, then the component table.
// Without CMD_DOIT the whole record is still computed, which shows up size errors, but no name is
// entered and nothing is sent.
extern "C" int meta_create_stripe(mdsetname_t* sp, md_stripe_t* stripep, mdcmdopts_t options, md_error_t* ep) {
  if (meta_check_stripe(sp, stripep, options, ep) != 0) return -1;
  mdname_t* np = stripep->common.name;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  u_int nrows = stripep->rows.rows_len;
  uint64_t ncomps = 0;
  for (u_int r = 0; r < nrows; ++r) ncomps += stripep->rows.rows_val[r].comps.comps_len;
  uint32_t comp_off = MD_STRIPE_COMP_OFFSET(nrows);
  uint32_t size = MD_STRIPE_REC_SIZE(nrows, ncomps);
  // Zeroed, so a field that is not set below reads as 0.
  auto* rec = static_cast<uint8_t*>(Zalloc(size));
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Collects the names entered so far, so that a failure at a later component or in the driver can
  // remove just those.
  mdnamelist_t* keynlp = nullptr;
  int rc = 0;
  uint32_t wr_max = 0, rd_max = 0;
  mdgeom_t first_geom{};
  int64_t total = 0;
  // Runs on across the rows, as the component table is one array. Rows of 2 and 3 components get
  // the first indexes 0 and 2.
  uint32_t comp = 0;
  for (u_int r = 0; rc == 0 && r < nrows; ++r) {
    md_row_t* rp = &stripep->rows.rows_val[r];
    size_t row = MD_STRIPE_ROWS_OFF + static_cast<size_t>(r) * MD_STRIPE_ROW_SIZE;
    md_be32_put(rec, row + MD_ROW_FIRST_COMP_OFF, comp);
    md_be32_put(rec, row + MD_ROW_NCOMP_OFF, rp->comps.comps_len);
    int64_t smallest = -1;
    for (u_int c = 0; rc == 0 && c < rp->comps.comps_len; ++c, ++comp) {
      mdname_t* cnp = rp->comps.comps_val[c].comp_name;
      md_daddr_t csize = metagetsize(cnp, ep);
      // The lookups are chained: once one fails the next are not made, so a single null test on
      // geom covers all three and ep keeps the first error.
      md_daddr_t start = csize < 0 ? -1 : metagetstart(sp, cnp, ep);
      mdgeom_t* geom = start < 0 ? nullptr : metagetgeom(cnp, ep);
      if (geom == nullptr) {
        rc = -1;
        break;
      }
      // The unit takes the largest reinstruct values found among its components.
      if (geom->write_reinstruct > wr_max) wr_max = geom->write_reinstruct;
      if (geom->read_reinstruct > rd_max) rd_max = geom->read_reinstruct;
      int64_t usable = static_cast<int64_t>(csize) - start;
      if (r == 0 && c == 0) {
        first_geom = *geom;
        // A first slice with a label and no replica lends the unit its
        // label: the unit starts at its block 0.
        md_error_t e = mdnullerror;
        // These questions use an error of their own: a failure here does not fail the create, it
        // only means that the label is not lent.
        int hasdb = metahasmddb(sp, cnp, &e);
        md_daddr_t label = hasdb == 0 ? metagetlabel(cnp, &e) : 0;
        mdclrerror(&e);
        if (hasdb == 0 && label > 0) {
          md_be16_put(rec, MD_UN_FLAG_OFF, static_cast<uint16_t>(md_be16_get(rec, MD_UN_FLAG_OFF) | MD_UN_LABELED));
          start = 0;
          cnp->start_blk = 0;
          // Starting at block 0 adds the blocks before the old start, so the usable size is the
          // full size again.
          usable = csize;
        }
      }
      // Striped rows use whole interlaces only: 1000 usable blocks at an interlace of 32 give 31 *
      // 32 = 992. A lone component is not rounded.
      if (rp->comps.comps_len > 1) usable = usable / rp->interlace * rp->interlace;
      if (usable <= 0) {
        rc = mdsyserror(ep, ENOSPC, cnp->cname);
        break;
      }
      // The name goes in before cnp->key is copied into the record below.
      if ((options & CMD_DOIT) != 0 && add_key_name(sp, cnp, &keynlp, ep) != 0) {
        rc = -1;
        break;
      }
      if (smallest < 0 || usable < smallest) smallest = usable;
      size_t ce = comp_off + static_cast<size_t>(comp) * MD_STRIPE_COMP_SIZE;
      md_be32_put(rec, ce + MD_COMP_KEY_OFF, cnp->key);
      md_be32_put(rec, ce + MD_COMP_DEV_OFF, cnp->dev);
      md_be32_put(rec, ce + MD_COMP_START_OFF, static_cast<uint32_t>(start));
      md_be32_put(rec, ce + MD_COMP_STATE_OFF, CS_OKAY);
      md_be32_put(rec, ce + MD_COMP_TIME_OFF, static_cast<uint32_t>(now.tv_sec));
      md_be32_put(rec, ce + MD_COMP_TIME_OFF + 4, static_cast<uint32_t>(now.tv_usec));
    }
    if (rc != 0) break;
    // A row is as long as its smallest component allows: usable sizes of 992 and 480 give 480 * 2
    // = 960 blocks, and the rest of the larger one is not used.
    int64_t row_blocks = smallest < 0 ? 0 : smallest * rp->comps.comps_len;
    total += row_blocks;
    // The record holds 32-bit block counts. A total of 2^31 or more is cut to 0x7ffffffe with a
    // message, and the create goes on with the smaller size.
    if (total >= (int64_t{1} << 31)) {
      total = 0x7ffffffe;
      std::fprintf(stderr, "unit size overflow, limit is %ld blocks\n", 2147483647L);
    }
    md_be32_put(rec, row + MD_ROW_BLOCKS_OFF, static_cast<uint32_t>(row_blocks > INT32_MAX ? INT32_MAX : row_blocks));
    // The end block is the running total, so rows of 960 and 500 blocks end at 960 and 1460.
    md_be32_put(rec, row + MD_ROW_END_BLOCK_OFF, static_cast<uint32_t>(total));
    md_be32_put(rec, row + MD_ROW_INTERLACE_OFF, static_cast<uint32_t>(rp->interlace));
    if ((options & CMD_UPDATE) != 0) rp->row_size = static_cast<int32_t>(row_blocks > INT32_MAX ? INT32_MAX : row_blocks);
  }
  if (rc == 0) {
    md_be32_put(rec, MD_UN_TYPE_OFF, MD_TYPE_STRIPE);
    md_be32_put(rec, MD_UN_SELF_ID_OFF, mnum);
    md_be32_put(rec, MD_UN_SIZE_OFF, size);
    md_be32_put(rec, MD_UN_ACTUAL_BLOCKS_OFF, static_cast<uint32_t>(total));
    md_be32_put(rec, MD_UN_CAPABILITIES_OFF, MD_CAN_PARENT | MD_CAN_SUB_MIRROR);
    md_be32_put(rec, MD_UN_PARENT_OFF, MD_NO_PARENT);
    md_be32_put(rec, MD_STRIPE_HSP_ID_OFF, stripep->hsp_name != nullptr ? stripep->hsp_name->hsp : MD_HSP_NONE);
    md_be32_put(rec, MD_STRIPE_NROWS_OFF, nrows);
    md_be32_put(rec, MD_STRIPE_COMP_OFFSET_OFF, comp_off);
    meta_setup_geom(rec, &first_geom, wr_max, rd_max, 1);
    // The total block count is not put by this method, so it can be read back only after
    // meta_setup_geom has run.
    if ((options & CMD_UPDATE) != 0) stripep->common.size = static_cast<int32_t>(md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF));
  }
  if (rc == 0 && (options & CMD_DOIT) != 0) {
    // The only step that hands the record to the driver. It comes last, when the record is
    // complete and the names have their keys.
    rc = send_create_unit(MD_STRIPE, mnum, rec, size, np->cname, ep);
  }
  Free(rec);
  if (rc != 0) {
    drop_create_keys(sp, keynlp);
  } else if ((options & CMD_DOIT) != 0) {
    // The cached data of the components and of the unit predates the create, so it is dropped for
    // the next lookup to read afresh. A trial run changed nothing and skips this.
    for (u_int r = 0; r < nrows; ++r)
      for (u_int c = 0; c < stripep->rows.rows_val[r].comps.comps_len; ++c)
        meta_invalidate_name(stripep->rows.rows_val[r].comps.comps_val[c].comp_name);
    meta_invalidate_name(np);
  }
  metafreenamelist(keynlp);
  return rc;
}

// Parses one configuration line, creates the stripe through meta_create_stripe and frees the
// in-core form. What init_line_unit leaves in argv has to begin with the row count.
extern "C" int meta_init_stripe(mdsetname_t** spp, int argc, char* argv[], mdcmdopts_t options, md_error_t* ep) {
  const char* uname = nullptr;
  mdname_t* np = init_line_unit(spp, argc, argv, options, &uname, ep);
  if (np == nullptr) return -1;
  if (argc > 0 && argv[0][0] == '-') return meta_cook_syntax(ep, MDE_BAD_OPTION, uname, argc, argv);
  auto* stripep = static_cast<md_stripe_t*>(Zalloc(sizeof(md_stripe_t)));
  stripep->common.name = np;
  stripep->common.type = MD_TYPE_STRIPE;
  int rc = 0;
  // A missing or unreadable count gives -1 and a syntax error, while a plain "0" is reported as
  // too few stripes.
  long nrows = argc > 0 ? read_count(argv[0]) : -1;
  if (nrows < 0) {
    rc = meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
  } else if (nrows == 0) {
    rc = mdmderror(ep, MDE_MD_FEW_STRIPES, mnum_of(np), uname);
  } else {
    --argc, ++argv;
    rc = parse_rows(spp, uname, stripep, nrows, argc, argv, ep);
  }
  // Options for the whole unit follow the rows. A lone "-" does not count as one and falls to the
  // leftover test below as a syntax error.
  while (rc == 0 && argc > 0 && argv[0][0] == '-' && argv[0][1] != '\0') {
    if (std::strcmp(argv[0], "-h") != 0 || argc < 2) {
      rc = meta_cook_syntax(ep, MDE_BAD_OPTION, uname, argc, argv);
      break;
    }
    stripep->hsp_name = metahspname(spp, argv[1], ep);
    if (stripep->hsp_name == nullptr) rc = -1;
    argc -= 2, argv += 2;
  }
  if (rc == 0 && argc > 0) rc = meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
  // Uses *spp rather than an earlier copy, since the name lookups above were given spp and may
  // have settled the set.
  if (rc == 0) rc = meta_create_stripe(*spp, stripep, options, ep);
  if (rc == 0 && (options & CMD_PRINT) != 0) {
    std::printf(dgettext(TEXT_DOMAIN, "%s: Concat/Stripe is setup\n"), np->cname);
    std::fflush(stdout);
  }
  // Reached by parse errors as well, so a partly filled stripe is freed here too.
  meta_free_stripe(stripep);
  return rc;
}
