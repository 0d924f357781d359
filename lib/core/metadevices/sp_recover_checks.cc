// Soft-partition recovery, the checks: the configuration exists twice, in
// the driver's records and as the chain of watermarks on the component;
// each view is checked on its own and then against the other.
#include <libintl.h>
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_sp.h"
#include "sp_recover.h"
#include "units_internal.h"


namespace {

using ull = unsigned long long;

const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

}  // namespace

namespace mdsprecover {

// An error already in ep is replaced by the general one, so the details must have been printed
// before this is called if the operator is to see them.
int failed(mdname_t* compnp, md_error_t* ep) {
  if (mdisok(ep)) return mdmderror(ep, MDE_MD_RECOVERY, 0, compnp->cname);
  // The specific failure was printed; the record says recovery failed.
  mdclrerror(ep);
  return mdmderror(ep, MDE_MD_RECOVERY, 0, compnp->cname);
}

// One answer from standard input: yes when it starts with the catalogue's
bool confirmed(const char* question) {
  std::fputs(question, stdout);
  std::fflush(stdout);
  char line[256];
  // The end of input becomes an empty line and so counts as a refusal, which keeps an unattended
  // run from agreeing to a repair.
  if (std::fgets(line, sizeof line, stdin) == nullptr) line[0] = '\0';
  const char* yes = T("yes");
  // Only the beginning is compared, ignoring case: with the untranslated word, "YES please" agrees
  // and "y" does not.
  return strncasecmp(line, yes, std::strlen(yes)) == 0;
}
// Sorting by name puts the extents of one owner side by side, and both passes below rely on it by
// comparing only with the previous allocated node. The list is left in listp even when the check
// fails, and the caller frees it.
int ondisk_check(mdsetname_t* sp, mdname_t* compnp, mdcmdopts_t options, sp_ext_node_t** listp, md_error_t* ep) {
  if (verbose(options)) std::printf(T("Verifying on-disk structures on %s.\n"), compnp->cname);
  // A local record is enough, since whatever went wrong is reported as a failed recovery.
  md_error_t e = mdnullerror;
  if (meta_sp_extlist_from_wm(sp, compnp, listp, meta_sp_cmp_by_name, &e) != 0) {
    mdclrerror(&e);
    std::printf(T("%s: On-disk structures invalid or no soft partitions found.\n"), compnp->cname);
    return failed(compnp, ep);
  }
  if (verbose(options)) {
    if (*listp != nullptr) {
      std::printf(T("The following extent headers were found on %s.\n"), compnp->cname);
      meta_sp_list_print(stdout, *listp);
    } else {
      std::printf(T("No extent headers found on %s.\n"), compnp->cname);
    }
  }
  // Owners are counted as changes of name along the sorted list: d1, d1, d2 makes two.
  int owners = 0;
  const char* last = nullptr;
  for (sp_ext_node_t* n = *listp; n != nullptr; n = n->ext_next) {
    if (n->ext_type != EXTTYP_ALLOC || n->ext_namep == nullptr) continue;
    if (last == nullptr || std::strcmp(last, n->ext_namep->cname) != 0) ++owners;
    last = n->ext_namep->cname;
  }
  if (verbose(options)) std::printf(T("Found %d soft partition(s) on %s.\n"), owners, compnp->cname);
  if (owners == 0) {
    std::printf(T("%s: No soft partitions.\n"), compnp->cname);
    return failed(compnp, ep);
  }
  if (verbose(options)) std::fputs(T("Checking sequence numbers.\n"), stdout);
  sp_ext_node_t* prev = nullptr;
  for (sp_ext_node_t* n = *listp; n != nullptr; n = n->ext_next) {
    if (n->ext_type != EXTTYP_ALLOC || n->ext_namep == nullptr) continue;
    bool same = prev != nullptr && std::strcmp(prev->ext_namep->cname, n->ext_namep->cname) == 0;
    // Within an owner each number must be one above the last: 0, 1, 2 passes, while 0, 2 is
    // reported as "2 should be 1". The first extent of an owner has nothing to compare with and
    // sets the starting point.
    if (same && n->ext_seq != prev->ext_seq + 1) {
      std::fprintf(stderr, T("%s: sequence numbers are incorrect: %d should be %d\n"), n->ext_namep->cname,
                   static_cast<int>(n->ext_seq), static_cast<int>(prev->ext_seq + 1));
      return failed(compnp, ep);
    }
    prev = n;
  }
  return 0;
}

// The soft partitions on the component as the driver holds them.
int driver_check(mdsetname_t* sp, mdname_t* compnp, mdcmdopts_t options, mdnamelist_t** nlpp, md_error_t* ep) {
  if (verbose(options)) std::printf(T("%s: Validating soft partition statedb entries.\n"), compnp->cname);
  int n = meta_sp_get_by_component(sp, compnp, nlpp, 1, ep);
  if (n < 0) return failed(compnp, ep);
  if (n == 0) {
    std::printf(T("%s: No soft partitions.\n"), compnp->cname);
    return failed(compnp, ep);
  }
  md_daddr_t size = 0;
  mdgeom_t geom;
  if (meta_sp_comp_geom(sp, compnp, &size, &geom, ep) != 0) return failed(compnp, ep);
  for (mdnamelist_t* p = *nlpp; p != nullptr; p = p->next) {
    md_sp_t* msp = meta_get_sp(sp, p->namep, ep);
    if (msp == nullptr) return failed(compnp, ep);
    if (verbose(options)) std::printf(T("\nVerifying device %s.\n"), p->namep->cname);
    if (msp->status > MD_SP_LAST_STATUS) {
      std::printf(T("%s: status value %u is out of range.\n"), p->namep->cname, msp->status);
      return failed(compnp, ep);
    }
    // The whole table is printed before any extent is judged, so a verbose run shows the values
    // behind a complaint that follows.
    if (verbose(options)) {
      std::printf(T("%s: Status \"%s\" is valid.\n"), p->namep->cname, meta_sp_status_to_name(msp->status));
      std::printf("%14s %21s %21s %21s\n", T("Extent Number"), T("Virtual Offset"), T("Physical Offset"), T("Length"));
      for (u_int i = 0; i < msp->extents.extents_len; ++i) {
        const md_sp_ext_t& x = msp->extents.extents_val[i];
        std::printf("%14u %21llu %21llu %21llu\n", i, static_cast<ull>(x.voff), static_cast<ull>(x.poff),
                    static_cast<ull>(x.len));
      }
    }
    uint64_t voff = 0;
    for (u_int i = 0; i < msp->extents.extents_len; ++i) {
      const md_sp_ext_t& x = msp->extents.extents_val[i];
      // Extents must follow one another without gap or overlap in the unit's own block numbers:
      // after lengths 1000 and 500 the third must start at 1500.
      if (x.voff != voff) {
        std::fprintf(stderr, T("%s: virtual offset for extent %u is inconsistent, expected %llu, got %llu.\n"),
                     p->namep->cname, i, static_cast<ull>(voff), static_cast<ull>(x.voff));
        return failed(compnp, ep);
      }
      // An extent may not reach the component's last block. With a size of 2000, poff 1001 and len
      // 998 give 1999 and pass, leaving block 1999 unused; len 999 gives 2000 and is refused.
      if (x.poff + x.len >= static_cast<uint64_t>(size)) {
        std::fprintf(stderr, T("%s: extent %u at offset %llu, length %llu exceeds the size of the device, %llu.\n"),
                     p->namep->cname, i, static_cast<ull>(x.poff), static_cast<ull>(x.len), static_cast<ull>(size));
        return failed(compnp, ep);
      }
      voff += x.len;
    }
  }
  if ((options & CMD_PRINT) != 0)
    std::printf(T("%s: Soft Partition statedb configuration is valid\n"), compnp->cname);
  return 0;
}

}  // namespace mdsprecover

using namespace mdsprecover;

namespace {

void print_node(const char* title, sp_ext_node_t* n) {
  std::printf("%s", title);
  // The node is copied and its links are cleared so that the list printer stops after one; the
  // names inside are still those of the original.
  sp_ext_node_t one = *n;
  one.ext_next = one.ext_prev = nullptr;
  meta_sp_list_print(stdout, &one);
}

bool names_differ(const char* a, const char* b) { return std::strcmp(a, b) != 0; }

// The first difference of two allocated nodes, or null.
const char* difference(sp_ext_node_t* d, sp_ext_node_t* w) {
  // Tests run in a fixed order and only the first difference is reported. The result is an
  // untranslated format with one %s, which the caller passes through T and fills with the
  // component's name.
  if (d->ext_offset != w->ext_offset) return "%s: unit structure and extent header offsets differ.\n";
  if (d->ext_length != w->ext_length) return "%s: unit structure and extent header lengths differ.\n";
  if (d->ext_seq != w->ext_seq) return "%s: unit structure and extent header sequence numbers differ.\n";
  if (d->ext_type != w->ext_type) return "%s: unit structure and extent header types differ.\n";
  // Whether both pointers are set is compared first, so the string comparison after it has two
  // names to work on.
  if ((d->ext_setp == nullptr) != (w->ext_setp == nullptr))
    return "%s: unit structure and extent header set values differ.\n";
  if (d->ext_setp != nullptr && names_differ(d->ext_setp->setname, w->ext_setp->setname))
    return "%s: unit structure and extent header set names differ.\n";
  if ((d->ext_namep == nullptr) != (w->ext_namep == nullptr))
    return "%s: unit structure and extent header name values differ.\n";
  if (d->ext_namep != nullptr && names_differ(d->ext_namep->cname, w->ext_namep->cname))
    return "%s: unit structure and extent header names differ.\n";
  return nullptr;
}

// Returns n itself when it is allocated, so a caller moving on must pass ext_next. Null is
// accepted and ends the walk.
sp_ext_node_t* next_alloc(sp_ext_node_t* n) {
  while (n != nullptr && n->ext_type != EXTTYP_ALLOC) n = n->ext_next;
  return n;
}
}  // namespace

// Walks the driver's extents and the watermarks side by side, as in a merge, which needs both
// lists in order of offset. Differences are printed as they are met and do not stop the walk, so
// one run shows them all.
extern "C" int meta_sp_validate_wm_and_unit(mdsetname_t* sp, mdname_t* compnp, mdcmdopts_t options,
                                            md_error_t* ep) {
  mdnamelist_t* nlp = nullptr;
  if (meta_sp_get_by_component(sp, compnp, &nlp, 1, ep) <= 0) {
    metafreenamelist(nlp);
    return -1;
  }
  sp_ext_node_t *dlist = nullptr, *wlist = nullptr;
  int rc = 0;
  if (meta_sp_extlist_of(sp, compnp, nlp, 0, 0, &dlist, ep) != 0 ||
      meta_sp_extlist_from_wm(sp, compnp, &wlist, meta_sp_cmp_by_offset, ep) != 0)
    rc = -1;
  metafreenamelist(nlp);
  if (rc == 0) {
    if (verbose(options)) std::printf(T("\n%s: Verifying statedb allocations match extent headers.\n"), compnp->cname);
    bool mismatch = false;
    sp_ext_node_t* d = next_alloc(dlist);
    sp_ext_node_t* w = next_alloc(wlist);
    while (d != nullptr && w != nullptr) {
      if (verbose(options)) {
        print_node(T("Statedb extent:\n"), d);
        print_node(T("Extent header extent:\n"), w);
      }
      if (const char* diff = difference(d, w)) {
        std::fprintf(stderr, T(diff), compnp->cname);
        mismatch = true;
      }
      // The side with the lower offset moves on, or both when equal. With driver extents at 100
      // and 500 and headers at 100, 300 and 500, the header at 300 is reported against 500 and
      // passed alone, and the two at 500 then meet. Both offsets are saved first because d may
      // change before the second test.
      sp_ext_offset_t doff = d->ext_offset, woff = w->ext_offset;
      if (doff <= woff) d = next_alloc(d->ext_next);
      if (woff <= doff) w = next_alloc(w->ext_next);
    }
    // When one side runs out, whatever remains on the other has no counterpart. One message covers
    // all of it.
    if (w != nullptr) {
      std::fprintf(stderr, T("%s: extent headers contain allocations not in the statedb\n\n"), compnp->cname);
      mismatch = true;
    }
    if (d != nullptr) {
      std::fprintf(stderr, T("%s: statedb contains allocations not in the extent headers\n\n"), compnp->cname);
      mismatch = true;
    }
    if ((options & CMD_PRINT) != 0)
      std::printf(mismatch ? T("%s: Soft Partition statedb does not match extent header configuration\n")
                           : T("%s: Soft Partition statedb matches extent header configuration\n"),
                  compnp->cname);
    // The error is set only after the walk and the summary; a mismatch thus fails the command even
    // when CMD_PRINT is off.
    if (mismatch) rc = mdmderror(ep, MDE_MD_RECOVERY, 0, compnp->cname);
  }
  meta_sp_list_free(&dlist);
  meta_sp_list_free(&wlist);
  return rc;
}

// ---- the two repairs ----
