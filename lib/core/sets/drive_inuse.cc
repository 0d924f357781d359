// The slices under the metadevices of a set, and whether a drive that is to
// leave the set still carries one of them.
#include <cstring>
#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_sets.h"
#include "meta_units.h"
#include "units_internal.h"

namespace {

// Deeper than any stack of metadevices the driver allows; a loop of units
// (a damaged database) stops here instead of exhausting the stack.
constexpr int kMaxDepth = 32;

// Most devices one unit may sit on: the reply of a damaged driver is not
// allocated beyond it.
constexpr int32_t kMaxDevs = 1 << 20;

// Compares block names by text. A null name on either side matches nothing, so a device without a
// block name counts as not listed and is appended each time it is met.
bool listed(mdnamelist_t* nlp, const char* bname) {
  for (; nlp != nullptr; nlp = nlp->next)
    if (nlp->namep->bname != nullptr && bname != nullptr && std::strcmp(nlp->namep->bname, bname) == 0) return true;
  return false;
}

// Fills devs with the devices directly under one metadevice; getdevs goes further down. The driver
// is asked twice, first for the count and then for the numbers.
int devs_under(mdsetname_t* sp, mdname_t* np, std::vector<dev_md_t>& devs, md_error_t* ep) {
  char* module = metagetmiscname(np, ep);
  if (module == nullptr) return -1;
  md_getdevs_params_t req;
  mdunits::init_request(req, module, sp->setno);
  req.mnum = MD_DEV_MINOR(np->dev);
  if (metaioctl(MD_IOC_GET_DEVS, &req, &req.mde, np->cname) != 0) return mdstealerror(ep, &req.mde);
  // No devices is a success: devs stays as the caller passed it, and getdevs passes an empty
  // vector.
  if (req.cnt <= 0) return 0;
  if (req.cnt > kMaxDevs) return mdsyserror(ep, EINVAL, np->cname);
  devs.assign(static_cast<size_t>(req.cnt), MD_NODEV);
  int32_t room = req.cnt;
  // The request is built again because the first call used the same struct for its reply.
  mdunits::init_request(req, module, sp->setno);
  req.mnum = MD_DEV_MINOR(np->dev);
  req.cnt = room;
  req.devs = reinterpret_cast<uintptr_t>(devs.data());
  if (metaioctl(MD_IOC_GET_DEVS, &req, &req.mde, np->cname) != 0) return mdstealerror(ep, &req.mde);
  // The unit may change between the two calls. With room for 4, a reply of 3 shrinks devs to 3,
  // while a reply of 5 is refused because the buffer holds only 4.
  if (req.cnt < 0 || req.cnt > room) return mdsyserror(ep, EINVAL, np->cname);
  devs.resize(static_cast<size_t>(req.cnt));
  return 0;
}

// Depth-first walk that appends only the plain devices at the bottom, not the metadevices passed
// through. On -1 the names found so far stay in *nlpp, and the caller still has to free them.
int getdevs(mdsetname_t* sp, mdname_t* np, mdnamelist_t** nlpp, int depth, md_error_t* ep) {
  if (!metaismeta(np)) {
    if (!listed(*nlpp, np->bname)) metanamelist_append(nlpp, np);
    return 0;
  }
  // Depth starts at 0, so metadevices at depths 0 to 31 are expanded and one at depth 32 is an
  // error. A plain device at depth 32 is still accepted, since it was handled above.
  if (depth >= kMaxDepth) return mdmderror(ep, MDE_MD_BAD_UNIT, MD_DEV_MINOR(np->dev), np->cname);
  std::vector<dev_md_t> devs;
  if (devs_under(sp, np, devs, ep) != 0) return -1;
  for (dev_md_t dev : devs) {
    // metadevname takes the address of the set pointer, so it gets a copy and each step of the
    // walk keeps the caller's set.
    mdsetname_t* tsp = sp;
    mdname_t* under = metadevname(&tsp, dev, ep);
    if (under == nullptr || getdevs(sp, under, nlpp, depth + 1, ep) != 0) return -1;
  }
  return 0;
}

// Appends the devices under every name of the list; a failure is kept in
// first and the walk goes on.
void devs_of_list(mdsetname_t* sp, mdnamelist_t* units, mdnamelist_t** nlpp, md_error_t* first) {
  for (mdnamelist_t* p = units; p != nullptr; p = p->next) {
    md_error_t e = mdnullerror;
    // Only the first failure is moved into first; the error of a later one is dropped by the clear
    // below.
    if (meta_getdevs(sp, p->namep, nlpp, &e) != 0 && mdisok(first)) mdstealerror(first, &e);
    mdclrerror(&e);
  }
}

using names_fn = int (*)(mdsetname_t*, mdnamelist_t**, mdprtopts_t, md_error_t*);

}  // namespace

// *nlpp must be null or a valid list on entry, because it is searched for duplicates before
// anything is appended.
extern "C" int meta_getdevs(mdsetname_t* sp, mdname_t* np, mdnamelist_t** nlpp, md_error_t* ep) {
  mdclrerror(ep);
  return getdevs(sp, np, nlpp, 0, ep);
}

// Collects from replicas, units and hot spare pools in turn. A failure in one source does not stop
// the others, so *nlpp may be partly filled when the first error is returned.
extern "C" int meta_getalldevs(mdsetname_t* sp, mdnamelist_t** nlpp, int with_replicas, md_error_t* ep) {
  mdclrerror(ep);
  md_error_t first = mdnullerror;
  // Only the value 1 adds the replicas; any other value, nonzero or not, leaves them out.
  if (with_replicas == 1) {
    md_replicalist_t* rl = nullptr;
    md_error_t e = mdnullerror;
    if (metareplicalist(sp, MDDB_LIST_NOCHK, &rl, &e) < 0) {
      mdstealerror(&first, &e);
    } else {
      for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next)
        if (!listed(*nlpp, p->rl_repp->namep->bname)) metanamelist_append(nlpp, p->rl_repp->namep);
    }
    metafreereplicalist(rl);
    mdclrerror(&e);
  }
  static const names_fn kUnitLists[] = {meta_get_stripe_names, meta_get_mirror_names, meta_get_trans_names,
                                        meta_get_raid_names, meta_get_sp_names};
  for (names_fn list : kUnitLists) {
    mdnamelist_t* units = nullptr;
    md_error_t e = mdnullerror;
    if (list(sp, &units, 0, &e) < 0) {
      if (mdisok(&first)) mdstealerror(&first, &e);
    } else {
      devs_of_list(sp, units, nlpp, &first);
    }
    mdclrerror(&e);
    metafreenamelist(units);
  }
  // Hot spares sit in pools, not under units.
  mdhspnamelist_t* pools = nullptr;
  md_error_t e = mdnullerror;
  if (meta_get_hsp_names(sp, &pools, 0, &e) < 0) {
    if (mdisok(&first)) mdstealerror(&first, &e);
  } else {
    for (mdhspnamelist_t* p = pools; p != nullptr; p = p->next) {
      md_hsp_t* hsp = meta_get_hsp(sp, p->hspnamep, &e);
      // The error is cleared before the next pool because e is shared by the whole loop.
      if (hsp == nullptr) {
        if (mdisok(&first)) mdstealerror(&first, &e);
        mdclrerror(&e);
        continue;
      }
      for (u_int i = 0; i < hsp->hotspares.hotspares_len; ++i) {
        mdname_t* hs = hsp->hotspares.hotspares_val[i].hs_name;
        if (hs != nullptr && !listed(*nlpp, hs->bname)) metanamelist_append(nlpp, hs);
      }
    }
  }
  mdclrerror(&e);
  metafreehspnamelist(pools);
  if (mdisok(&first)) return 0;
  return mdstealerror(ep, &first);
}

// Returns 0 only when the whole list was built and no device on it lies on the drive. An
// incomplete list is a failure even if nothing matched, since the missing part could hold the
// drive.
extern "C" int meta_check_drive_inuse(mdsetname_t* sp, mddrivename_t* dnp, int with_replicas, md_error_t* ep) {
  mdclrerror(ep);
  mdnamelist_t* devs = nullptr;
  if (meta_getalldevs(sp, &devs, with_replicas, ep) != 0) {
    metafreenamelist(devs);
    return -1;
  }
  int rc = 0;
  // Drives are compared by name, so any slice of the drive counts; the first match sets rc and
  // ends the loop.
  for (mdnamelist_t* p = devs; p != nullptr && rc == 0; p = p->next) {
    const mddrivename_t* under = p->namep->drivenamep;
    if (under != nullptr && under->cname != nullptr && dnp->cname != nullptr && std::strcmp(under->cname, dnp->cname) == 0)
      rc = mddserror(ep, MDE_DS_DRIVE_IN_USE, sp->setno, nullptr, dnp->cname, sp->setname);
  }
  metafreenamelist(devs);
  return rc;
}
