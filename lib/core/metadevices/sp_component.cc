// The extent list of a component built from the driver's records, the
// in-use check, and the capacity queries; the listing of a component's
// soft partitions is in sp_listing.cc.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_sp.h"
#include "units_internal.h"

using namespace mdunits;

extern "C" int meta_check_insp(mdsetname_t* sp, mdname_t* np, md_daddr_t, md_daddr_t, md_error_t* ep) {
  mdnamelist_t* nlp = nullptr;
  md_error_t e = mdnullerror;
  // Answered from a listing only while it still holds (sp_listing.h): one
  // kept from an earlier operation could miss partitions made since, and a
  // slice in use would pass.
  // A listing that fails tells nothing: the slice is not taken as free.
  int n = meta_sp_get_by_component(sp, np, &nlp, 0, &e);
  int rc = 0;
  if (n < 0) {
    mdstealerror(ep, &e);
    rc = -1;
  } else if (n > 0 && nlp != nullptr) rc = mduseerror(ep, MDE_USE_REPEATED, np->dev, nlp->namep->cname, np->cname);
  metafreenamelist(nlp);
  return rc;
}

extern "C" int meta_sp_extlist_of(mdsetname_t* sp, mdname_t* compnp, mdnamelist_t* spnlp, int with_resv,
                                  u_int end_flags, sp_ext_node_t** extlist, md_error_t* ep) {
  md_daddr_t start = metagetstart(sp, compnp, ep);
  if (start < 0) return -1;
  md_daddr_t size = 0;
  mdgeom_t geom;
  if (meta_sp_comp_geom(sp, compnp, &size, &geom, ep) != 0) return -1;
  if (with_resv)
    meta_sp_list_insert(nullptr, nullptr, extlist, 0, static_cast<sp_ext_length_t>(start), EXTTYP_RESERVED, 0, 0,
                        meta_sp_cmp_by_offset);
  if (size > 0)
    meta_sp_list_insert(nullptr, nullptr, extlist, static_cast<sp_ext_offset_t>(size - 1), 1, EXTTYP_END, 0,
                        end_flags, meta_sp_cmp_by_offset);
  // The partitions' extents are sorted once and put in front of the end
  // marker (inserting each would walk the list for every one).
  struct Alloc {
    sp_ext_offset_t off;
    sp_ext_length_t len;
    uint32_t seq;
    mdname_t* np;
  };
  std::vector<Alloc> allocs;
  size_t parts = 0;
  for (mdnamelist_t* p = spnlp; p != nullptr; p = p->next) ++parts;
  allocs.reserve(parts);
  for (mdnamelist_t* p = spnlp; p != nullptr; p = p->next) {
    md_sp_t* msp = meta_get_sp(sp, p->namep, ep);
    if (msp == nullptr) {
      meta_sp_list_free(extlist);
      return -1;
    }
    for (u_int i = 0; i < msp->extents.extents_len; ++i) {
      const md_sp_ext_t& x = msp->extents.extents_val[i];
      allocs.push_back(Alloc{x.poff - 1, x.len + 1, i, p->namep});
    }
  }
  // In the order inserting them one by one would give: by offset, the
  // newest first among equal offsets, those before the nodes already there.
  std::vector<sp_ext_node_t*> nodes;
  nodes.reserve(allocs.size() + 2);
  for (auto it = allocs.rbegin(); it != allocs.rend(); ++it) {
    if (it->len == 0) continue;
    auto* n = static_cast<sp_ext_node_t*>(Zalloc(sizeof(sp_ext_node_t)));
    *n = sp_ext_node_t{nullptr, nullptr, EXTTYP_ALLOC, it->off, it->len, 0, it->seq, it->np, sp};
    nodes.push_back(n);
  }
  for (sp_ext_node_t* n = *extlist; n != nullptr; n = n->ext_next) nodes.push_back(n);
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const sp_ext_node_t* a, const sp_ext_node_t* b) { return a->ext_offset < b->ext_offset; });
  *extlist = nullptr;
  sp_ext_node_t* prev = nullptr;
  for (sp_ext_node_t* n : nodes) {
    n->ext_prev = prev;
    n->ext_next = nullptr;
    if (prev != nullptr) prev->ext_next = n;
    else *extlist = n;
    prev = n;
  }
  meta_sp_list_freefill(extlist, static_cast<uint64_t>(size));
  return 0;
}

namespace {

// The extent list of the component with its soft partitions, for the
// capacity queries: false when it cannot be built or the component has no
// room past its start block.
bool capacity_list(mdsetname_t* sp, mdname_t* compnp, sp_ext_node_t** listp) {
  md_error_t e = mdnullerror;
  md_daddr_t start = metagetstart(sp, compnp, &e);
  md_daddr_t size = 0;
  mdgeom_t geom;
  if (start < 0 || meta_sp_comp_geom(sp, compnp, &size, &geom, &e) != 0 || start + 1 >= size) {
    mdclrerror(&e);
    return false;
  }
  mdnamelist_t* nlp = nullptr;
  bool ok = meta_sp_get_by_component(sp, compnp, &nlp, 1, &e) >= 0 &&
            meta_sp_extlist_of(sp, compnp, nlp, 1, 0, listp, &e) == 0;
  metafreenamelist(nlp);
  mdclrerror(&e);
  return ok;
}

mdname_t probe_owner() {
  mdname_t np{};
  static char name[] = "";
  np.cname = name;
  return np;
}

// How many allocations of size succeed one after another, up to limit.
int count_fits(sp_ext_node_t** listp, sp_ext_length_t size, int limit) {
  mdname_t owner = probe_owner();
  int n = 0;
  while (n < limit && *listp != nullptr && meta_sp_alloc_by_len(nullptr, &owner, listp, size, 0) >= 0) ++n;
  return n;
}

}  // namespace

extern "C" int meta_sp_can_create_sps(mdsetname_t* sp, mdname_t* compnp, int count, sp_ext_length_t size) {
  if (count < 1 || size < 1) return 0;
  sp_ext_node_t* list = nullptr;
  if (!capacity_list(sp, compnp, &list)) return 0;
  int fits = count_fits(&list, size, count);
  meta_sp_list_free(&list);
  return fits == count ? 1 : 0;
}

extern "C" uint32_t meta_sp_get_free_space(mdsetname_t* sp, mdname_t* compnp) {
  sp_ext_node_t* list = nullptr;
  if (!capacity_list(sp, compnp, &list)) return 0;
  sp_ext_length_t free_blocks = meta_sp_list_size(list, EXTTYP_FREE);
  meta_sp_list_free(&list);
  return free_blocks < 11 ? 0 : static_cast<uint32_t>(free_blocks - 10);
}

extern "C" int meta_sp_get_number_of_possible_sps(mdsetname_t* sp, mdname_t* compnp, sp_ext_length_t size) {
  if (size < 1) return 0;
  sp_ext_node_t* list = nullptr;
  if (!capacity_list(sp, compnp, &list)) return 0;
  int n = count_fits(&list, size, INT32_MAX);
  meta_sp_list_free(&list);
  return n;
}

extern "C" sp_ext_length_t meta_sp_get_possible_sp_size(mdsetname_t* sp, mdname_t* compnp, int count) {
  if (count < 1) return 0;
  int64_t candidate = meta_sp_get_free_space(sp, compnp) / count;
  while (candidate > 0 && !meta_sp_can_create_sps(sp, compnp, count, static_cast<sp_ext_length_t>(candidate)))
    candidate -= count;
  return candidate < 0 ? 0 : static_cast<sp_ext_length_t>(candidate);
}
