// Soft partitions: the status request, growing, and clearing one, all, or
// every soft partition on a component. A cleared partition's extents are
// marked free on the disk before the driver forgets it.
#include <libintl.h>

#include <cstdio>
#include <cstring>

#include "meta_base.h"
#include "meta_sp.h"
#include "units_internal.h"

using namespace mdunits;

// Changes soft partitions that already exist: it sets their status in the driver, grows them, and
// clears them one by one, all together or by component. The order between driver and disk differs
// by task. A grow goes to the driver first and to the watermarks second, while a clear frees the
// extents on the disk before the unit is dropped. The clearing entry points choose which unit
// becomes the parent of a metadevice underneath and leave the rest to clear_one. Each driver
// request carries its own error, which is moved to the caller's ep when the call fails.
extern "C" int meta_sp_setstat(mdsetname_t* sp, mdname_t* np, xsp_status_t status, md_error_t* ep) {
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  return meta_sp_setstat_list(sp, &mnum, 1, status, np->cname, ep);
}

// The request holds only the address of minors, so the array must have count entries and stay in
// place until the ioctl returns.
extern "C" int meta_sp_setstat_list(mdsetname_t* sp, minor_t* minors, uint32_t count, xsp_status_t status,
                                    const char* name, md_error_t* ep) {
  md_sp_statusset_t req;
  init_request(req, MD_SP, sp->setno);
  req.num_units = count;
  req.new_status = status;
  // Bytes, at four for each minor number: 3 units give 12.
  req.size = count * 4;
  req.minors = reinterpret_cast<uintptr_t>(minors);
  if (metaioctl(MD_IOC_SP_SET_STATUS, &req, &req.mde, name) != 0) return mdstealerror(ep, &req.mde), -1;
  return 0;
}

// The size string is the amount to add, not the new total. Space is first reserved on a list in
// memory, then a larger copy of the unit record is built and given to the driver.
extern "C" int meta_sp_attach(mdsetname_t* sp, mdname_t* np, char* sizestr, mdcmdopts_t options, md_error_t* ep) {
  if (metachkmeta(np, ep) != 0) return -1;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  sp_ext_length_t grow = meta_sp_parse_size(sizestr);
  if (grow == 0) return mdmderror(ep, MDE_MD_BAD_LENGTH, mnum, np->cname);
  void* old = meta_get_mdunit(sp, np, ep);
  if (old == nullptr) return -1;
  int rc = -1;
  sp_ext_node_t* list = nullptr;
  mdnamelist_t* spnlp = nullptr;
  void* rec = nullptr;
  // Runs once: a break leads to the shared frees at the end, with rc still -1 until every step is
  // done.
  do {
    if (md_be32_get(old, MD_UN_TYPE_OFF) != MD_TYPE_SP || !record_has(old, MD_SP_EXTS_OFF, 0)) {
      mdmderror(ep, MDE_MD_NOT_SP, mnum, np->cname);
      break;
    }
    if (md_be32_get(old, MD_UN_PARENT_OFF) != MD_NO_PARENT) {
      mdmderror(ep, MDE_MD_BAD_UNIT, mnum, np->cname);
      break;
    }
    uint32_t oldn = md_be32_get(old, MD_SP_NUMEXTS_OFF);
    // The count comes from the record itself, so the room for that many extents is checked before
    // the last one is indexed. A count of 0 would make oldn - 1 wrap around.
    if (oldn == 0 || !record_has(old, MD_SP_EXTS_OFF, uint64_t{oldn} * MD_SP_EXT_SIZE)) {
      bad_record(ep, MDE_MD_BAD_UNIT, mnum, np);
      break;
    }
    mdname_t* compnp = key_name(sp, static_cast<mdkey_t>(md_be32_get(old, MD_SP_KEY_OFF)), 0, ep);
    if (compnp == nullptr) break;
    int n = meta_sp_get_by_component(sp, compnp, &spnlp, 1, ep);
    if (n < 0) break;
    if (n == 0) {
      mdmderror(ep, MDE_MD_NOT_SP, mnum, np->cname);
      break;
    }
    // The list covers all soft partitions found on the component, not just this one, so that the
    // new space is not taken from a neighbour.
    if (meta_sp_extlist_of(sp, compnp, spnlp, 1, EXTFLG_UPDATE, &list, ep) != 0) break;
    if (meta_sp_debug()) {
      meta_sp_printf("meta_sp_attach: Unit structure before new space:\n");
      meta_sp_dump_record(old);
      meta_sp_printf("meta_sp_attach: list of used extents:\n");
      meta_sp_list_dump(list);
    }
    // With 3 extents this is the start of the third, MD_SP_EXTS_OFF + 2 * MD_SP_EXT_SIZE. Its
    // physical offset is the first data block, one past the node's offset but still inside the
    // node, which is how the allocator finds it.
    size_t last = MD_SP_EXTS_OFF + size_t{oldn - 1} * MD_SP_EXT_SIZE;
    int added = meta_sp_alloc_by_len(sp, np, &list, grow, md_be64_get(old, last + MD_SP_EXT_POFF_OFF));
    if (added < 0) {
      mdmderror(ep, MDE_MD_NO_SPACE, mnum, np->cname);
      break;
    }
    // The new record: the old one enlarged, its extents refilled from the list.
    uint32_t nexts = oldn + static_cast<uint32_t>(added);
    // added is 0 when the last extent merely got longer. The record then keeps its number of
    // extents, but they must still be refilled with the new length.
    uint32_t size = MD_SP_REC_SIZE(nexts);
    auto* r = static_cast<uint8_t*>(Zalloc(size));
    rec = r;
    // Everything before the extents is taken over, so header fields not rewritten below keep their
    // old values.
    std::memcpy(r, old, MD_SP_EXTS_OFF);
    sp_ext_length_t length = md_be64_get(old, MD_SP_LENGTH_OFF) + grow;
    md_be32_put(r, MD_UN_SIZE_OFF, size);
    md_be32_put(r, MD_UN_TOTAL_BLOCKS_OFF, static_cast<uint32_t>(length));
    md_be32_put(r, MD_UN_ACTUAL_BLOCKS_OFF, static_cast<uint32_t>(length));
    meta_adjust_geom(r, md_be16_get(old, MD_UN_WR_REINSTRUCT_OFF), md_be16_get(old, MD_UN_RD_REINSTRUCT_OFF), 0);
    md_be32_put(r, MD_SP_NUMEXTS_OFF, nexts);
    md_be64_put(r, MD_SP_LENGTH_OFF, length);
    uint32_t built = 0;
    // Only the extents of this second record are used, so the start of 0 and the missing geometry
    // never reach the driver. It must be built with the same nexts as r, because the copy length
    // is derived from that count.
    void* filled = meta_sp_build_record(sp, np, mnum, compnp, 0, nullptr, list, nexts, length, &built);
    std::memcpy(r + MD_SP_EXTS_OFF, static_cast<uint8_t*>(filled) + MD_SP_EXTS_OFF, size - MD_SP_EXTS_OFF);
    Free(filled);
    if (meta_sp_debug()) {
      meta_sp_printf("meta_sp_attach: updated unit structure:\n");
      meta_sp_dump_record(r);
    }
    md_i_grow_unit_t req;
    init_request(req, MD_SP, MD_MIN2SET(mnum));
    req.mnum = mnum;
    req.mdp = reinterpret_cast<uintptr_t>(r);
    req.size = size;
    // Up to here only memory has changed, so a refusal leaves the driver and the watermarks as
    // they were.
    if (metaioctl(MD_IOC_GROW_UNIT, &req, &req.mde, np->cname) != 0) {
      mdstealerror(ep, &req.mde);
      break;
    }
    // Dropped before the steps that can still fail: the driver already has the larger unit, even
    // if this call goes on to return -1.
    meta_invalidate_name(np);
    if (meta_sp_update_wm(sp, compnp, list, ep) != 0) break;
    if (meta_sp_setstat(sp, np, MD_SP_OK, ep) != 0) break;
    if ((options & CMD_PRINT) != 0) {
      std::printf(dgettext(TEXT_DOMAIN, "%s: Soft Partition has been grown\n"), np->cname);
      std::fflush(stdout);
    }
    rc = 0;
  } while (false);
  Free(rec);
  Free(old);
  meta_sp_list_free(&list);
  metafreenamelist(spnlp);
  return rc;
}

namespace {

// Clears one soft partition whose metadevice below (if any) passes to
// new_parent.
int clear_one(mdsetname_t* sp, mdname_t* np, md_parent_t new_parent, mdcmdopts_t options, md_error_t* ep) {
  // The parent and open checks come before the first change, so a partition in use is refused
  // untouched.
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  md_sp_t* msp = meta_get_sp(sp, np, ep);
  if (msp == nullptr) return -1;
  if (msp->common.parent != MD_NO_PARENT) return mdmderror(ep, MDE_MD_IN_USE, mnum, np->cname);
  int open = meta_isopen(np, ep);
  if (open < 0) return -1;
  if (open > 0) return mdmderror(ep, MDE_MD_OPEN, mnum, np->cname);
  mdname_t* compnp = msp->comp_name;
  bool below_meta = metaismeta(compnp);
  // From here on a failure leaves the unit marked MD_SP_DELPEND, as no later step sets the status
  // back.
  if (meta_sp_setstat(sp, np, MD_SP_DELPEND, ep) != 0) return -1;
  // The extents become free on the disk first.
  sp_ext_node_t* list = nullptr;
  // poff is the first data block, so the watermark before it is included: poff 101 with len 50
  // becomes a free node at 100 of length 51.
  for (u_int i = 0; i < msp->extents.extents_len; ++i) {
    const md_sp_ext_t& x = msp->extents.extents_val[i];
    meta_sp_list_insert(nullptr, nullptr, &list, x.poff - 1, x.len + 1, EXTTYP_FREE, 0, EXTFLG_UPDATE,
                        meta_sp_cmp_by_offset);
  }
  md_error_t e = mdnullerror;
  int wm = meta_sp_update_wm(sp, compnp, list, &e);
  meta_sp_list_free(&list);
  if (wm != 0) {
    // Without CMD_FORCE a watermark that can't be written stops the clear while the driver still
    // has the unit. With it the error is dropped and the clear goes on.
    if ((options & CMD_FORCE) == 0) return mdstealerror(ep, &e), -1;
    mdclrerror(&e);
  }
  md_i_clear_unit_t req;
  init_request(req, MD_SP, MD_MIN2SET(mnum));
  req.mnum = mnum;
  req.force = (options & CMD_FORCE) != 0 ? 1 : 0;
  req.new_parent = new_parent;
  if (metaioctl(MD_IOC_CLEAR_UNIT, &req, &req.mde, np->cname) != 0) return mdstealerror(ep, &req.mde), -1;
  if ((options & CMD_PRINT) != 0) {
    std::printf(dgettext(TEXT_DOMAIN, "%s: Soft Partition is cleared\n"), np->cname);
    std::fflush(stdout);
  }
  int rc = 0;
  // The metadevice below has lost its parent: read afresh before it goes too.
  if (below_meta) meta_invalidate_name(compnp);
  if ((options & CMD_RECURSE) != 0 && below_meta) rc = meta_reset_by_name(sp, compnp, options, ep);
  // Done even if resetting the component failed, since this partition is gone from the driver
  // either way.
  meta_invalidate_name(np);
  return rc;
}

}  // namespace

// A null np means every soft partition of the set. Those with a parent are passed over without an
// error, and CMD_RECURSE is removed so that the components stay.
extern "C" int meta_sp_reset(mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, md_error_t* ep) {
  if (np == nullptr) {
    mdnamelist_t* nlp = nullptr;
    if (meta_get_sp_names(sp, &nlp, 0, ep) < 0) return -1;
    int rc = 0;
    for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) {
      md_sp_t* msp = meta_get_sp(sp, p->namep, ep);
      if (msp == nullptr) {
        rc = -1;
        break;
      }
      if (msp->common.parent == MD_NO_PARENT) rc = meta_sp_reset(sp, p->namep, options & ~CMD_RECURSE, ep);
    }
    metafreenamelist(nlp);
    return rc;
  }
  if (metachkmeta(np, ep) != 0) return -1;
  md_sp_t* msp = meta_get_sp(sp, np, ep);
  if (msp == nullptr) return -1;
  md_parent_t new_parent = MD_NO_PARENT;
  if (metaismeta(msp->comp_name)) {
    mdname_t* compnp = msp->comp_name;
    mdnamelist_t* nlp = nullptr;
    int n = meta_sp_get_by_component(sp, compnp, &nlp, 1, ep);
    if (n < 1) {
      metafreenamelist(nlp);
      if (n == 0) {
        minor_t mnum = 0;
        if (unit_number(np, &mnum, ep) == 0) mdmderror(ep, MDE_MD_NOT_SP, mnum, np->cname);
      }
      return -1;
    }
    // The first other partition on the same metadevice takes over as its parent: with A and B on
    // it, clearing A passes B's minor number. If np is the only one, new_parent stays
    // MD_NO_PARENT.
    for (mdnamelist_t* p = nlp; p != nullptr && n > 1; p = p->next) {
      if (std::strcmp(p->namep->cname, np->cname) == 0) continue;
      minor_t other = 0;
      if (unit_number(p->namep, &other, ep) != 0) {
        metafreenamelist(nlp);
        return -1;
      }
      new_parent = other;
      break;
    }
    metafreenamelist(nlp);
  }
  return clear_one(sp, np, new_parent, options, ep);
}

extern "C" int meta_sp_reset_component(mdsetname_t* sp, char* compname, mdcmdopts_t options, md_error_t* ep) {
  mdsetname_t* tsp = sp;
  mdname_t* compnp = metaname(&tsp, compname, ep);
  if (compnp == nullptr) return -1;
  mdnamelist_t* nlp = nullptr;
  int n = meta_sp_get_by_component(sp, compnp, &nlp, 1, ep);
  if (n < 0) return -1;
  if (n == 0) return mdmderror(ep, MDE_MD_NO_SP, 0, compnp->cname);
  int rc = 0;
  // Each partition hands the metadevice below to the next in the list: for A, B and C, A passes it
  // to B, B to C, and C leaves it without a parent. The first failure ends the loop, and those
  // already cleared stay cleared.
  for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) {
    md_parent_t next = MD_NO_PARENT;
    if (metaismeta(compnp) && p->next != nullptr) {
      minor_t other = 0;
      if (unit_number(p->next->namep, &other, ep) != 0) {
        rc = -1;
        break;
      }
      next = other;
    }
    rc = clear_one(sp, p->namep, next, options, ep);
  }
  metafreenamelist(nlp);
  return rc;
}
