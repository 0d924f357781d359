// Hot-spare pools: the pools of a set, a pool's record read from the
// driver's hot-spare module with each spare's size, state and time stamp,
// the pool cache on the pool name record, and the names of every spare.
#include <libintl.h>

#include <cstring>

#include "meta_base.h"
#include "units_internal.h"

using namespace mdunits;

// Reads hot-spare pools from the driver and keeps each record on its pool name. meta_get_hsp_names
// walks a set's pools by asking for the next unit number; meta_get_hsp_common fetches one pool's
// record, asks the driver about each spare, and stores the result in unitp, where later calls find
// it until meta_invalidate_hsp drops it. Freeing a record releases its spare array but not the
// name records the spares point to.
extern "C" void meta_free_hsp(md_hsp_t* hspp) {
  if (hspp == nullptr) return;
  Free(hspp->hotspares.hotspares_val);
  Free(hspp);
}

// Pointers got earlier from meta_get_hsp_common dangle after this; the next call reads the driver
// again.
extern "C" void meta_invalidate_hsp(mdhspname_t* hspnp) {
  if (hspnp == nullptr) return;
  meta_free_hsp(hspnp->unitp);
  hspnp->unitp = nullptr;
}

extern "C" int meta_get_hsp_names(mdsetname_t* sp, mdhspnamelist_t** hsplpp, mdprtopts_t options, md_error_t* ep) {
  (void)options;
  md_i_next_unit_t req;
  hsp_t want = 0;
  int count = 0;
  for (;;) {
    init_request(req, MD_HOTSPARES, sp->setno);
    // The lowest number wanted: after pool number 5 is found, the next round asks from 6.
    req.mnum = want;
    if (metaioctl(MD_IOC_NEXT_UNIT, &req, &req.mde, sp->setname) != 0) {
      // Running out of units is the normal end of the walk, so the count so far is the result, 0
      // for a set without pools.
      if (mdiserror(&req.mde, MDEC_VOID, MDE_UNIT_NOT_FOUND)) {
        mdclrerror(&req.mde);
        return count;
      }
      mdstealerror(ep, &req.mde);
      break;
    }
    hsp_t found = req.mnum;
    // An answer below the request or of another set would never end.
    if (found < want || HSP_SET(found) != sp->setno) {
      mdhsperror(ep, MDE_HSP_BAD, found, sp->setname);
      break;
    }
    mdsetname_t* tsp = sp;
    mdhspname_t* hspnp = metahsphspname(&tsp, found, ep);
    if (hspnp == nullptr) break;
    metahspnamelist_append(hsplpp, hspnp);
    ++count;
    // The highest number ends the walk, since adding one would wrap to 0 and start over.
    if (found == ~hsp_t{0}) return count;
    want = found + 1;
  }
  // On failure the whole list goes, including entries the caller had in it before the call.
  metafreehspnamelist(*hsplpp);
  *hsplpp = nullptr;
  return -1;
}

namespace {

// Size, state and time stamp of one spare, by its key.
int spare_status(mdsetname_t* sp, mdkey_t key, md_hs_t* hsp, md_error_t* ep) {
  md_get_hs_params_t req;
  init_request(req, MD_HOTSPARES, sp->setno);
  req.key = key;
  if (metaioctl(MD_IOC_HS_GET, &req, &req.mde, hsp->hs_name->cname) != 0) return mdstealerror(ep, &req.mde), -1;
  hsp->size = req.number_blks;
  hsp->state = static_cast<hotspare_states_t>(req.state);
  hsp->timestamp.tv_sec = req.timestamp_sec;
  hsp->timestamp.tv_usec = req.timestamp_usec;
  return 0;
}

}  // namespace

extern "C" md_hsp_t* meta_get_hsp_common(mdsetname_t* sp, mdhspname_t* hspnp, int fast, md_error_t* ep) {
  // A cached record is returned whatever fast says, with sizes and states as old as its first
  // read.
  if (hspnp->unitp != nullptr) return hspnp->unitp;
  uint32_t size = 0;
  void* rec = get_record(MD_HOTSPARES, sp->setno, hspnp->hsp, hspnp->hspname, &size, ep);
  if (rec == nullptr) return nullptr;
  // The count of spares must fit the record the driver answered.
  uint64_t nspares = size >= MD_HSP_KEYS_OFF ? md_be32_get(rec, MD_HSP_NSPARES_OFF) : ~uint64_t{0};
  // With 12 bytes after the key offset, at most 3 spares pass. A record too short to reach the
  // keys carries the all-ones count, which exceeds even the wrapped quotient.
  if (nspares > (size - MD_HSP_KEYS_OFF) / 4) {
    Free(rec);
    mdhsperror(ep, MDE_HSP_BAD, hspnp->hsp, hspnp->hspname);
    return nullptr;
  }
  auto* hspp = static_cast<md_hsp_t*>(Zalloc(sizeof(md_hsp_t)));
  hspp->hsp_name = hspnp;
  hspp->refcount = md_be32_get(rec, MD_HSP_REFCOUNT_OFF);
  hspp->hotspares.hotspares_len = static_cast<u_int>(nspares);
  hspp->hotspares.hotspares_val = static_cast<md_hs_t*>(Zalloc(nspares * sizeof(md_hs_t)));
  int rc = 0;
  for (u_int i = 0; rc == 0 && i < nspares; ++i) {
    md_hs_t* hsp = &hspp->hotspares.hotspares_val[i];
    mdkey_t key = md_be32_get(rec, MD_HSP_KEYS_OFF + 4 * static_cast<size_t>(i));
    hsp->hs_name = key_name(sp, key, fast, ep);
    if (hsp->hs_name == nullptr || spare_status(sp, key, hsp, ep) != 0) rc = -1;
  }
  Free(rec);
  if (rc != 0) {
    meta_free_hsp(hspp);
    return nullptr;
  }
  // Cached only once every spare was read, so a failure leaves no partial record and the next call
  // tries again.
  hspnp->unitp = hspp;
  return hspp;
}

extern "C" md_hsp_t* meta_get_hsp(mdsetname_t* sp, mdhspname_t* hspnp, md_error_t* ep) {
  return meta_get_hsp_common(sp, hspnp, 0, ep);
}

extern "C" int metachkhsp(mdsetname_t* sp, mdhspname_t* hspnp, md_error_t* ep) {
  return meta_get_hsp(sp, hspnp, ep) != nullptr ? 0 : -1;
}

// The text comes from the message catalogue and must not be changed or freed by the caller; tvp
// may be null.
extern "C" char* hs_state_to_name(md_hs_t* hsp, md_timestamp_t* tvp) {
  if (tvp != nullptr) *tvp = hsp->timestamp;
  switch (hsp->state) {
    case HSS_AVAILABLE:
      return dgettext(TEXT_DOMAIN, "Available");
    case HSS_INUSE:
      return dgettext(TEXT_DOMAIN, "In use");
    case HSS_BROKEN:
      return dgettext(TEXT_DOMAIN, "Broken");
    default:
      return dgettext(TEXT_DOMAIN, "invalid");
  }
}

extern "C" int meta_get_hotspare_names(mdsetname_t* sp, mdnamelist_t** nlpp, mdprtopts_t options, md_error_t* ep) {
  mdhspnamelist_t* hsplp = nullptr;
  int count = meta_get_hsp_names(sp, &hsplp, options, ep);
  if (count > 0) {
    // Until here the count was of pools; it restarts to count spares, once for each pool entry
    // holding one.
    count = 0;
    for (mdhspnamelist_t* p = hsplp; p != nullptr; p = p->next) {
      md_hsp_t* hspp = meta_get_hsp_common(sp, p->hspnamep, (options & PRT_FAST) != 0, ep);
      // Names appended from earlier pools stay in the caller's list.
      if (hspp == nullptr) {
        count = -1;
        break;
      }
      for (u_int i = 0; i < hspp->hotspares.hotspares_len; ++i) {
        metanamelist_append(nlpp, hspp->hotspares.hotspares_val[i].hs_name);
        ++count;
      }
    }
  }
  metafreehspnamelist(hsplp);
  // Makes sure a failure never returns with an empty ep.
  if (count < 0 && mdisok(ep)) mderror(ep, MDE_NO_HSPS, "Generic Hotspare Error");
  return count;
}
