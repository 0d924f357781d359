// Stripes and concatenations after creation: a row attached, a component
// replaced or enabled, the pool changed, the unit cleared (with the units
// under it), the component to repair first, and the in-use scan of stripes.
#include <libintl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "meta_base.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

// Lists the component names row by row, in the order of the rows. Only the pointers are copied, so
// the vector can be used after stripep is gone as long as the names themselves remain.
std::vector<mdname_t*> comp_names(md_stripe_t* stripep) {
  std::vector<mdname_t*> out;
  for (u_int r = 0; r < stripep->rows.rows_len; ++r)
    for (u_int c = 0; c < stripep->rows.rows_val[r].comps.comps_len; ++c)
      out.push_back(stripep->rows.rows_val[r].comps.comps_val[c].comp_name);
  return out;
}

// What a new component brings: usable blocks after its start, its label.
struct NewComp {
  mdname_t* np;
  // First block that may hold data.
  md_daddr_t start;
  // Size of the whole component, with the blocks before start included; the callers subtract start
  // to get the usable part.
  md_daddr_t size;
  // Above 0 when the component has a label; send_replace turns it into the request's has_label.
  md_daddr_t label;
};

// Stops at the first lookup that fails and leaves its error in ep; out is then only partly filled
// and must not be used.
int measure(mdsetname_t* sp, mdname_t* np, NewComp& out, md_error_t* ep) {
  out.np = np;
  if ((out.size = metagetsize(np, ep)) < 0) return -1;
  if ((out.label = metagetlabel(np, ep)) < 0) return -1;
  if ((out.start = metagetstart(sp, np, ep)) < 0) return -1;
  return 0;
}

}  // namespace

// Adds the components in nlp to an existing stripe as one new row at its end. It checks them,
// reads the current record, builds a larger one around the new row, and asks the driver to grow
// the unit.
extern "C" int meta_stripe_attach(mdsetname_t* sp, mdname_t* np, mdnamelist_t* nlp, int32_t interlace,
                                  mdcmdopts_t options, md_error_t* ep) {
  if (metachkmeta(np, ep) != 0) return -1;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  std::vector<mdname_t*> added;
  for (mdnamelist_t* p = nlp; p != nullptr; p = p->next) added.push_back(p->namep);
  if (added.empty()) return mdmderror(ep, MDE_MD_FEW_COMPS, mnum, np->cname);
  // Each new component is checked against the rest of the system, then against the ones after it
  // in the list, so three components give the pairs 0-1, 0-2 and 1-2. The force argument is 0:
  // mounted or swap components are refused.
  for (size_t i = 0; i < added.size(); ++i) {
    if (meta_check_component(sp, added[i], 0, ep) != 0) return -1;
    for (size_t j = i + 1; j < added.size(); ++j)
      if (meta_check_overlap(np->cname, added[i], 0, -1, added[j], 0, -1, ep) != 0) return -1;
  }
  void* old = meta_get_mdunit(sp, np, ep);
  if (old == nullptr) return -1;
  uint32_t old_ncomps = 0;
  uint32_t old_rows = md_be32_get(old, MD_STRIPE_NROWS_OFF);
  uint64_t old_comp_off = md_be32_get(old, MD_STRIPE_COMP_OFFSET_OFF);
  // The row table must lie inside the record before its last row is read, and a count of 0 would
  // make old_rows - 1 wrap. The product is taken in 64 bits so that a huge count cannot wrap into
  // a small one.
  if (old_rows == 0 || !record_has(old, MD_STRIPE_ROWS_OFF, uint64_t{MD_STRIPE_ROW_SIZE} * old_rows) ||
      old_comp_off > record_size(old)) {
    Free(old);
    return bad_record(ep, MDE_MD_BAD_STRIPE, mnum, np);
  }
  // The component table runs to the end of the record, so its entry count follows from the bytes
  // behind its offset.
  old_ncomps = static_cast<uint32_t>((record_size(old) - old_comp_off) / MD_STRIPE_COMP_SIZE);
  size_t last_row = MD_STRIPE_ROWS_OFF + static_cast<size_t>(old_rows - 1) * MD_STRIPE_ROW_SIZE;
  // No interlace given: the new row takes that of the last existing row.
  if (interlace <= 0) interlace = static_cast<int32_t>(md_be32_get(old, last_row + MD_ROW_INTERLACE_OFF));
  // The new row begins where the last one ends, so its own end is this value plus its length.
  int64_t end_block = md_be32_get(old, last_row + MD_ROW_END_BLOCK_OFF);

  uint32_t nrows = old_rows + 1;
  uint32_t comp_off = MD_STRIPE_COMP_OFFSET(nrows);
  // The record has room for the grown unit, old rows and components included, but only the header,
  // the new row and the new components are filled in; the old entries stay zero.
  uint32_t size = MD_STRIPE_REC_SIZE(nrows, old_ncomps + added.size());
  auto* rec = static_cast<uint8_t*>(Zalloc(size));
  struct timeval now;
  gettimeofday(&now, nullptr);
  mdnamelist_t* keynlp = nullptr;
  uint32_t wr_max = 0, rd_max = 0;
  int64_t smallest = -1;
  int rc = 0;
  for (size_t i = 0; rc == 0 && i < added.size(); ++i) {
    NewComp nc{};
    mdgeom_t* geom = nullptr;
    if (measure(sp, added[i], nc, ep) != 0 || (geom = metagetgeom(added[i], ep)) == nullptr) {
      rc = -1;
      break;
    }
    int64_t usable = static_cast<int64_t>(nc.size) - nc.start;
    if (usable <= 0) {
      rc = mdsyserror(ep, ENOSPC, added[i]->cname);
      break;
    }
    if (added.size() > 1) usable = usable / interlace * interlace;
    if (geom->write_reinstruct > wr_max) wr_max = geom->write_reinstruct;
    if (geom->read_reinstruct > rd_max) rd_max = geom->read_reinstruct;
    // The name has to be entered before its key is stored in the record; keynlp remembers it for
    // the undo at the end.
    if (add_key_name(sp, added[i], &keynlp, ep) != 0) {
      rc = -1;
      break;
    }
    if (smallest < 0 || usable < smallest) smallest = usable;
    // New components follow the old ones: with 3 in the unit, the first new one gets entry 3,
    // which is also the new row's first component index.
    size_t ce = comp_off + (old_ncomps + i) * MD_STRIPE_COMP_SIZE;
    md_be32_put(rec, ce + MD_COMP_KEY_OFF, added[i]->key);
    md_be32_put(rec, ce + MD_COMP_DEV_OFF, added[i]->dev);
    md_be32_put(rec, ce + MD_COMP_START_OFF, static_cast<uint32_t>(nc.start));
    md_be32_put(rec, ce + MD_COMP_STATE_OFF, CS_OKAY);
    md_be32_put(rec, ce + MD_COMP_TIME_OFF, static_cast<uint32_t>(now.tv_sec));
    md_be32_put(rec, ce + MD_COMP_TIME_OFF + 4, static_cast<uint32_t>(now.tv_usec));
  }
  if (rc == 0) {
    int64_t row_blocks = smallest * static_cast<int64_t>(added.size());
    end_block += row_blocks;
    // The same limit as at creation: an end of 2^31 or more is cut to 0x7ffffffe with a message,
    // and the attach goes on.
    if (end_block >= (int64_t{1} << 31)) {
      end_block = 0x7ffffffe;
      std::fprintf(stderr, "unit size overflow, limit is %ld blocks\n", 2147483647L);
    }
    size_t row = MD_STRIPE_ROWS_OFF + static_cast<size_t>(old_rows) * MD_STRIPE_ROW_SIZE;
    md_be32_put(rec, row + MD_ROW_FIRST_COMP_OFF, old_ncomps);
    md_be32_put(rec, row + MD_ROW_NCOMP_OFF, static_cast<uint32_t>(added.size()));
    md_be32_put(rec, row + MD_ROW_BLOCKS_OFF, static_cast<uint32_t>(row_blocks > INT32_MAX ? INT32_MAX : row_blocks));
    md_be32_put(rec, row + MD_ROW_END_BLOCK_OFF, static_cast<uint32_t>(end_block));
    md_be32_put(rec, row + MD_ROW_INTERLACE_OFF, static_cast<uint32_t>(interlace));
    md_be32_put(rec, MD_UN_TYPE_OFF, MD_TYPE_STRIPE);
    md_be32_put(rec, MD_UN_SELF_ID_OFF, mnum);
    md_be32_put(rec, MD_UN_SIZE_OFF, size);
    md_be32_put(rec, MD_UN_ACTUAL_BLOCKS_OFF, static_cast<uint32_t>(end_block));
    // The pool stays as it was, so its id is carried over from the old record.
    md_be32_put(rec, MD_STRIPE_HSP_ID_OFF, md_be32_get(old, MD_STRIPE_HSP_ID_OFF));
    md_be32_put(rec, MD_STRIPE_NROWS_OFF, nrows);
    md_be32_put(rec, MD_STRIPE_COMP_OFFSET_OFF, comp_off);
    // The geometry comes from the old record, not from the new components. It must be in place
    // before meta_adjust_geom, which is given their largest reinstruct values.
    for (size_t off : {MD_UN_NHEAD_OFF, MD_UN_NSECT_OFF, MD_UN_RPM_OFF, MD_UN_WR_REINSTRUCT_OFF, MD_UN_RD_REINSTRUCT_OFF})
      md_be16_put(rec, off, md_be16_get(old, off));
    meta_adjust_geom(rec, wr_max, rd_max, 1);
    md_parent_t parent = md_be32_get(old, MD_UN_PARENT_OFF);
    md_i_grow_unit_t req;
    init_request(req, MD_STRIPE, MD_MIN2SET(mnum));
    req.mnum = mnum;
    req.mdp = reinterpret_cast<uintptr_t>(rec);
    req.size = size;
    // The row count before the attach, while the record itself already carries the new one.
    req.nrows = old_rows;
    // Only a single, known parent is passed along. The request holds the address of the local
    // variable, so parent has to stay in scope until the ioctl returns.
    if (parent != MD_NO_PARENT && parent != MD_MULTI_PARENT) {
      req.npar = 1;
      req.par = reinterpret_cast<uintptr_t>(&parent);
    }
    if (metaioctl(MD_IOC_GROW_UNIT, &req, &req.mde, np->cname) != 0) rc = (mdstealerror(ep, &req.mde), -1);
  }
  // Freed only after the ioctl, since the request refers to rec by address.
  Free(rec);
  Free(old);
  if (rc == 0) {
    for (mdname_t* cnp : added) meta_invalidate_name(cnp);
    meta_invalidate_name(np);
    if ((options & CMD_PRINT) != 0) {
      std::printf(added.size() == 1 ? dgettext(TEXT_DOMAIN, "%s: component is attached\n")
                                    : dgettext(TEXT_DOMAIN, "%s: components are attached\n"),
                  np->cname);
      std::fflush(stdout);
    }
    // The unit has grown by now. A failure here is returned to the caller, but the attached row
    // remains.
    rc = meta_concat_parent(sp, np, ep);
  } else {
    // Takes back the names entered above. It uses a separate error so that ep keeps the failure
    // that caused the undo.
    md_error_t e = mdnullerror;
    del_key_names(sp, keynlp, &e);
    mdclrerror(&e);
  }
  metafreenamelist(keynlp);
  return rc;
}

namespace {

// One replace request; enable is a component replaced by itself.
int send_replace(mdsetname_t* sp, mdname_t* np, mdname_t* oldnp, mdname_t* newnp, uint32_t cmd, md_error_t* ep) {
  (void)sp;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  // The driver is told the old component by its device number, so a name without one cannot be
  // replaced.
  if (oldnp->dev == MD_NODEV) return mdsyserror(ep, ENODEV, oldnp->cname);
  NewComp nc{};
  if (measure(sp, newnp, nc, ep) != 0) return -1;
  // Refuses a component with no block left behind its start, before a name is entered for it.
  if (nc.size - nc.start <= 0) return mdsyserror(ep, ENOSPC, newnp->cname);
  bool added = false;
  // Only a replacement brings a new name. An enabled component is in the unit already, so its key
  // is neither added here nor removed on failure.
  if (cmd == MD_REPLACE_COMP) {
    if (add_key_name(sp, newnp, nullptr, ep) != 0) return -1;
    added = true;
  }
  md_replace_params_t req;
  init_request(req, MD_STRIPE, MD_MIN2SET(mnum));
  req.cmd = cmd;
  req.mnum = mnum;
  req.old_dev = oldnp->dev;
  req.new_dev = newnp->dev;
  req.new_key = newnp->key;
  req.start_blk = nc.start;
  req.has_label = nc.label > 0 ? 1 : 0;
  req.number_blks = nc.size;
  if (metaioctl(MD_IOC_REPLACE_COMP, &req, &req.mde, np->cname) != 0) {
    // Removes the key only if this call entered it, and keeps a failure of the removal apart from
    // the driver's error, which is the one returned.
    if (added) {
      md_error_t e = mdnullerror;
      del_key_name(sp, newnp, &e);
      mdclrerror(&e);
    }
    return mdstealerror(ep, &req.mde), -1;
  }
  return 0;
}

}  // namespace

// Swaps one component for another through send_replace; the two names and the unit are dropped
// from the cache only when the driver has agreed.
extern "C" int meta_stripe_replace(mdsetname_t* sp, mdname_t* np, mdname_t* oldnp, mdname_t* newnp,
                                   mdcmdopts_t options, md_error_t* ep) {
  // Dropped before the request as well as after it: the request should not rest on old cached
  // data, and the driver's change makes the data stale again.
  meta_invalidate_name(np);
  if (send_replace(sp, np, oldnp, newnp, MD_REPLACE_COMP, ep) != 0) return -1;
  meta_invalidate_name(oldnp);
  meta_invalidate_name(newnp);
  meta_invalidate_name(np);
  if ((options & CMD_PRINT) != 0) {
    std::printf(dgettext(TEXT_DOMAIN, "%s: device %s is replaced with %s\n"), np->cname, oldnp->cname, newnp->cname);
    std::fflush(stdout);
  }
  return 0;
}

// Enabling sends the component as both the old and the new one, so its start, label and size are
// measured afresh and sent to the driver again.
extern "C" int meta_stripe_enable(mdsetname_t* sp, mdname_t* np, mdname_t* compnp, mdcmdopts_t options,
                                  md_error_t* ep) {
  meta_invalidate_name(np);
  if (send_replace(sp, np, compnp, compnp, MD_ENABLE_COMP, ep) != 0) return -1;
  meta_invalidate_name(compnp);
  meta_invalidate_name(np);
  if ((options & CMD_PRINT) != 0) {
    std::printf(dgettext(TEXT_DOMAIN, "%s: device %s is enabled\n"), np->cname, compnp->cname);
    std::fflush(stdout);
  }
  return 0;
}

extern "C" int meta_stripe_get_params(mdsetname_t* sp, mdname_t* np, ms_params_t* paramsp, md_error_t* ep) {
  md_stripe_t* stripep = meta_get_stripe(sp, np, ep);
  if (stripep == nullptr) return -1;
  *paramsp = ms_params_t{};
  // The pool is the only parameter filled in; the rest of *paramsp is cleared. A stripe without a
  // pool reports MD_HSP_NONE.
  paramsp->hsp_id = stripep->hsp_name != nullptr ? stripep->hsp_name->hsp : MD_HSP_NONE;
  return 0;
}

extern "C" int meta_stripe_set_params(mdsetname_t* sp, mdname_t* np, ms_params_t* paramsp, md_error_t* ep) {
  (void)sp;
  return send_hsp_params<md_stripe_params_t>(MD_STRIPE, np, paramsp->change_hsp_id, paramsp->hsp_id, ep);
}

// Clears one stripe, or with a null np the stripes of the set one after another until one fails.
// Those cleared before the failure stay cleared.
extern "C" int meta_stripe_reset(mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, md_error_t* ep) {
  if (np == nullptr) {
    mdnamelist_t* nlp = nullptr;
    if (meta_get_stripe_names(sp, &nlp, 0, ep) < 0) return -1;
    int rc = 0;
    for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) rc = meta_stripe_reset(sp, p->namep, options, ep);
    metafreenamelist(nlp);
    return rc;
  }
  if (metachkmeta(np, ep) != 0) return -1;
  md_stripe_t* stripep = meta_get_stripe(sp, np, ep);
  if (stripep == nullptr) return -1;
  // A stripe inside another unit cannot go on its own; the unit above has to be cleared first.
  if (stripep->common.parent != MD_NO_PARENT) {
    minor_t mnum = 0;
    if (unit_number(np, &mnum, ep) != 0) return -1;
    return mdmderror(ep, MDE_MD_IN_USE, mnum, np->cname);
  }
  // The record goes with the unit's name: keep the component names.
  std::vector<mdname_t*> comps = comp_names(stripep);
  for (mdname_t* cnp : comps) meta_invalidate_name(cnp);
  int rc = meta_reset(sp, np, options, ep);
  if (rc == 0) {
    if ((options & CMD_PRINT) != 0) {
      std::printf(dgettext(TEXT_DOMAIN, "%s: Concat/Stripe is cleared\n"), np->cname);
      std::fflush(stdout);
    }
    if ((options & CMD_RECURSE) != 0) {
      for (mdname_t* cnp : comps) {
        // Plain slices have no unit of their own to clear.
        if (!metaismeta(cnp)) continue;
        md_error_t e = mdnullerror;
        // The first failure is the one reported. Later components are still tried, with their
        // errors put in e and dropped, so one bad unit does not keep the others from being
        // cleared.
        md_error_t* target = rc == 0 ? ep : &e;
        if (meta_reset_by_name(sp, cnp, options, target) != 0) rc = -1;
        mdclrerror(&e);
      }
    }
  }
  // Done after a failed reset too, so that the next lookup reads the unit's real state.
  meta_invalidate_name(np);
  return rc;
}

// Picks the component with the lowest last_err_count among those in maintenance or last-erred
// state. With none in either state it returns 0 with *compnpp null and *compstatep untouched, so
// callers must test the name, not the return value.
extern "C" int meta_find_erred_comp(mdsetname_t* sp, mdname_t* np, mdname_t** compnpp, comp_state_t* compstatep,
                                    md_error_t* ep) {
  *compnpp = nullptr;
  md_stripe_t* stripep = meta_get_stripe(sp, np, ep);
  if (stripep == nullptr) return -1;
  md_comp_t* best = nullptr;
  for (comp_state_t wanted : {CS_MAINTENANCE, CS_LAST_ERRED}) {
    for (u_int r = 0; r < stripep->rows.rows_len; ++r) {
      md_row_t* rp = &stripep->rows.rows_val[r];
      for (u_int c = 0; c < rp->comps.comps_len; ++c) {
        md_comp_t* cp = &rp->comps.comps_val[c];
        if (cp->state != wanted) continue;
        // The comparison is strict and best is kept between the two passes, so on equal counts a
        // component in maintenance wins over a last-erred one, and an earlier one over a later
        // one.
        if (best == nullptr || cp->last_err_count < best->last_err_count) best = cp;
      }
    }
  }
  if (best != nullptr) {
    *compnpp = best->comp_name;
    *compstatep = best->state;
  }
  return 0;
}

// Answers 1 as soon as a component of the listed stripes is not CS_OKAY, and 0 for an empty list.
// There is no error return.
extern "C" int meta_stripe_anycomp_is_err(mdsetname_t* sp, mdnamelist_t* nlp) {
  md_error_t e = mdnullerror;
  int any = 0;
  for (mdnamelist_t* p = nlp; p != nullptr && !any; p = p->next) {
    md_stripe_t* stripep = meta_get_stripe(sp, p->namep, &e);
    // A stripe that cannot be read counts as being in error; the reason is dropped with e.
    if (stripep == nullptr) {
      any = 1;
      break;
    }
    for (u_int r = 0; r < stripep->rows.rows_len && !any; ++r)
      for (u_int c = 0; c < stripep->rows.rows_val[r].comps.comps_len; ++c)
        if (stripep->rows.rows_val[r].comps.comps_val[c].state != CS_OKAY) any = 1;
  }
  mdclrerror(&e);
  return any;
}

// Tests whether the given blocks of np are already used by a stripe of the set. The first conflict
// or unreadable stripe ends the scan with its error in ep.
extern "C" int meta_check_instripe(mdsetname_t* sp, mdname_t* np, md_daddr_t slblk, md_daddr_t nblks,
                                   md_error_t* ep) {
  mdnamelist_t* nlp = nullptr;
  if (meta_get_stripe_names(sp, &nlp, 0, ep) < 0) return -1;
  int rc = 0;
  for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) {
    md_stripe_t* stripep = meta_get_stripe(sp, p->namep, ep);
    if (stripep == nullptr) {
      rc = -1;
      break;
    }
    // The stripe's own name goes along with its components, so that a conflict can be tied to the
    // unit that holds the blocks.
    rc = check_in_components(p->namep->cname, np, slblk, nblks, comp_names(stripep), ep);
  }
  metafreenamelist(nlp);
  return rc;
}
