// The soft partitions living on a component: the listing every check,
// create and grow of a soft partition starts from, kept for the rest of
// the operation that made it (sp_listing.h says when it still holds).
#include "sp_listing.h"

#include <string>
#include <vector>

#include "meta_base.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

// A listing is a walk over every soft partition of the set, a request per
// unit: one create asks it for the in-use check, the overlap check and the
// extent list. The name records are kept while none is freed.
struct Listing {
  set_t setno = 0;
  std::string comp;
  dev_md_t dev = MD_NODEV;
  uint64_t changes = 0;
  uint64_t names_freed = 0;
  std::vector<mdname_t*> units;
};

int scope_depth = 0;
Listing* kept = nullptr;

void forget() {
  delete kept;
  kept = nullptr;
}

bool still_holds(mdsetname_t* sp, mdname_t* compnp) {
  return scope_depth > 0 && kept != nullptr && kept->setno == sp->setno && kept->dev == compnp->dev &&
         kept->comp == compnp->cname && kept->changes == meta_driver_changes() &&
         kept->names_freed == metanames_freed();
}

// The end of the caller's list, where appending costs no walk.
mdnamelist_t** tail_of(mdnamelist_t** nlpp) {
  while (*nlpp != nullptr) nlpp = &(*nlpp)->next;
  return nlpp;
}

int answer_kept(mdnamelist_t** nlpp) {
  mdnamelist_t** tail = tail_of(nlpp);
  for (mdname_t* np : kept->units) {
    metanamelist_append(tail, np);
    tail = &(*tail)->next;
  }
  return static_cast<int>(kept->units.size());
}

// Whether the soft partition msp lives on compnp.
bool lives_on(mdname_t* compnp, md_sp_t* msp) {
  md_error_t e = mdnullerror;
  mdname_t* own = msp->comp_name;
  // The component itself needs no look at the disks (most partitions of
  // a listing are on it); another device is compared by drive and range.
  bool on_it = own->dev != MD_NODEV && own->dev == compnp->dev;
  if (!on_it && meta_check_samedrive(compnp, own, &e) != 0) {
    mdclrerror(&e);
    on_it = metaismeta(own) || meta_check_overlap(compnp->cname, compnp, 0, -1, own, 0, -1, &e) != 0;
  }
  mdclrerror(&e);
  return on_it;
}

}  // namespace

mdunits::SpListingScope::SpListingScope() { ++scope_depth; }

mdunits::SpListingScope::~SpListingScope() {
  if (--scope_depth == 0) forget();
}

void mdunits::sp_listing_forget() { forget(); }

extern "C" int meta_sp_get_by_component(mdsetname_t* sp, mdname_t* compnp, mdnamelist_t** nlpp, int refresh,
                                        md_error_t* ep) {
  if (!refresh && still_holds(sp, compnp)) return answer_kept(nlpp);
  forget();
  uint64_t changes = meta_driver_changes();
  uint64_t names_freed = metanames_freed();
  mdnamelist_t* all = nullptr;
  if (meta_get_sp_names(sp, &all, 0, ep) < 0) return -1;
  std::vector<mdname_t*> found;
  mdnamelist_t** tail = tail_of(nlpp);
  for (mdnamelist_t* p = all; p != nullptr; p = p->next) {
    md_sp_t* msp = meta_get_sp(sp, p->namep, ep);
    if (msp == nullptr) {
      metafreenamelist(all);
      return -1;
    }
    if (!lives_on(compnp, msp)) continue;
    metanamelist_append(tail, p->namep);
    tail = &(*tail)->next;
    found.push_back(p->namep);
  }
  metafreenamelist(all);
  // Kept only inside an operation, and only when nothing it did reached
  // the driver or freed names while it listed.
  if (scope_depth > 0 && changes == meta_driver_changes() && names_freed == metanames_freed()) {
    kept = new Listing{sp->setno, compnp->cname, compnp->dev, changes, names_freed, std::move(found)};
    return static_cast<int>(kept->units.size());
  }
  return static_cast<int>(found.size());
}
