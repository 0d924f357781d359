// Hot-spare pools in reports: the configuration-line form and the long
// report of a pool's spares with their states and sizes.
#include <libintl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "meta_base.h"
#include "units_internal.h"

namespace {

// Prints one hot-spare pool, or each pool of a set, to a stream. Called without a pool, the entry
// point lists the set's pools and calls itself for each; called with one, it lets print_one fetch
// the record and write a configuration line or a long report. A failed read leaves its error in
// ep, while a failed write comes back as -2 and becomes a system error in the entry point.
const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

int print_one(mdsetname_t* sp, mdhspname_t* hspnp, FILE* fp, mdprtopts_t options, md_error_t* ep, bool* wrote) {
  // The record stays cached on the pool name, so it is not freed here.
  md_hsp_t* hspp = meta_get_hsp_common(sp, hspnp, (options & PRT_FAST) != 0, ep);
  if (hspp == nullptr) return -1;
  *wrote = true;
  u_int n = hspp->hotspares.hotspares_len;
  bool ok = true;
  // Latches a failed write; later successful ones do not reset it.
  auto chk = [&ok](int rc) { ok = ok && rc >= 0; };
  if ((options & PRT_SHORT) != 0) {
    chk(std::fprintf(fp, "%s", hspnp->hspname));
    for (u_int i = 0; i < n; ++i) chk(std::fprintf(fp, " %s", hspp->hotspares.hotspares_val[i].hs_name->cname));
    chk(std::fprintf(fp, "\n"));
    return ok ? 0 : -2;
  }
  if (n == 0)
    chk(std::fprintf(fp, T("%s: is empty\n"), hspnp->hspname));
  else if (n == 1)
    chk(std::fprintf(fp, T("%s: 1 hot spare\n"), hspnp->hspname));
  else
    chk(std::fprintf(fp, T("%s: %u hot spares\n"), hspnp->hspname, n));
  // The name column is the longest name plus two: names of 8 and 9 characters give 11.
  int width = 0;
  for (u_int i = 0; i < n; ++i) {
    int len = static_cast<int>(std::strlen(hspp->hotspares.hotspares_val[i].hs_name->cname));
    if (len > width) width = len;
  }
  width += 2;
  for (u_int i = 0; i < n && ok; ++i) {
    md_hs_t* hsp = &hspp->hotspares.hotspares_val[i];
    md_timestamp_t tv;
    const char* state = hs_state_to_name(hsp, &tv);
    if ((options & PRT_TIMES) != 0)
      chk(std::fprintf(fp, T("\t%-*s  %-11s  %10ld blocks  %s\n"), width, hsp->hs_name->cname, state,
                       static_cast<long>(hsp->size), meta_print_time(&tv)));
    else
      chk(std::fprintf(fp, T("\t%-*s\t%-12s\t%ld blocks\n"), width, hsp->hs_name->cname, state,
                       static_cast<long>(hsp->size)));
  }
  chk(std::fprintf(fp, "\n"));
  return ok ? 0 : -2;
}

}  // namespace

extern "C" int meta_hsp_print(mdsetname_t* sp, mdhspname_t* hspnp, const char* fname, FILE* fp, mdprtopts_t options,
                              md_error_t* ep) {
  if (hspnp == nullptr) {
    mdhspnamelist_t* hsplp = nullptr;
    int n = meta_get_hsp_names(sp, &hsplp, options, ep);
    // Nothing to free here: the list is still null at zero and already released on failure.
    if (n <= 0) return n < 0 ? -1 : 0;
    int rc = 0;
    md_error_t scratch = mdnullerror;
    // A failing pool does not stop the rest; ep keeps the first error and later ones go to
    // scratch.
    for (mdhspnamelist_t* p = hsplp; p != nullptr; p = p->next)
      if (meta_hsp_print(sp, p->hspnamep, fname, fp, options, rc == 0 ? ep : &scratch) != 0) rc = -1;
    mdclrerror(&scratch);
    metafreehspnamelist(hsplp);
    return rc;
  }
  bool wrote = false;
  int rc = print_one(sp, hspnp, fp, options, ep, &wrote);
  if (rc == -2) return mdsyserror(ep, errno, fname);
  return rc;
}
