// Stripes and concatenations in reports: the configuration-line form, which
// reads back as input, and the long report with one table per row.
#include <libintl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "meta_base.h"
#include "units_internal.h"

namespace {

// Prints a stripe either as one configuration line or as a report with a table of components for
// each row. Without a name, the entry function fetches the stripe names and calls itself for each.
// With one, it reads the unit, skips it if it has a parent and sub-devices were not asked for, and
// chooses the form. Text goes through an Out object, whose ok flag decides whether the printers go
// on and what they return. Metadevices among the components are printed last, through the general
// by-name printer.
const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

using Out = mdunits::ReportOut;

// Each row gives its component count and then their names, so two rows of one component each come
// out as "2 1 a", a continued line, and "1 b".
void print_short(md_stripe_t* stripep, Out& out) {
  out("%s %u", stripep->common.name->cname, stripep->rows.rows_len);
  for (u_int r = 0; r < stripep->rows.rows_len; ++r) {
    md_row_t* rp = &stripep->rows.rows_val[r];
    out(" %u", rp->comps.comps_len);
    for (u_int c = 0; c < rp->comps.comps_len; ++c) out(" %s", rp->comps.comps_val[c].comp_name->cname);
    // Interlace only matters where blocks alternate between components, so a row of one leaves it
    // out. The "b" suffix marks a count of blocks.
    if (rp->comps.comps_len > 1) out(" -i %ldb", static_cast<long>(rp->interlace));
    // The last row gets no continuation, which keeps the -h option on the same line as that row.
    if (r + 1 < stripep->rows.rows_len) out(" \\\n\t");
  }
  if (stripep->hsp_name != nullptr) out(" -h %s", stripep->hsp_name->hspname);
  out("\n");
}

int print_row(mdsetname_t* sp, md_stripe_t* stripep, md_row_t* rp, mdprtopts_t options, Out& out) {
  int width = 0;
  for (u_int c = 0; c < rp->comps.comps_len; ++c) {
    int len = static_cast<int>(std::strlen(rp->comps.comps_val[c].comp_name->cname));
    if (len > width) width = len;
  }
  // Two more than the longest name: names of 8 and 10 characters give a width of 12. It is
  // measured per row, so tables of one stripe can differ in width.
  width += 2;
  // State and hot spare columns appear only for a unit with a parent, and the time only if
  // PRT_TIMES is set as well. The headings here and the lines in the loop must choose the same
  // layout.
  bool parented = stripep->common.parent != MD_NO_PARENT;
  bool times = parented && (options & PRT_TIMES) != 0;
  if (!parented)
    out("\t%-*.*s %-12.12s %-5.5s\n", width, width, T("Device"), T("Start Block"), T("Dbase"));
  else if (!times)
    out("\t%-*.*s %-12.12s %-5.5s %-12.12s %s\n", width, width, T("Device"), T("Start Block"), T("Dbase"), T("State"),
        T("Hot Spare"));
  else
    out("\t%-*s  %5s  %-5s  %-11s  %-9s  %s\n", width, T("Device"), T("Start"), T("Dbase"), T("State"), T("Hot Spare"),
        T("Time"));
  for (u_int c = 0; c < rp->comps.comps_len && out.ok; ++c) {
    md_comp_t* cp = &rp->comps.comps_val[c];
    md_daddr_t start = metagetstart(sp, cp->comp_name, out.ep);
    // Zero is a valid start block, so only a negative value counts as failure.
    if (start < 0) return -1;
    int hasdb = metahasmddb(sp, cp->comp_name, out.ep);
    if (hasdb < 0) return -1;
    const char* db = hasdb ? T("Yes") : T("No");
    const char* hs = cp->hs_name != nullptr ? cp->hs_name->cname : "";
    if (!parented) {
      out("\t%-*s %8ld     %-5.5s\n", width, cp->comp_name->cname, static_cast<long>(start), db);
    } else {
      md_timestamp_t tv;
      // This also copies the component's timestamp into tv, which the layout with times prints
      // below.
      const char* state = comp_state_to_name(cp, &tv);
      if (!times)
        out("\t%-*s %8ld     %-5.5s %-12.12s %s\n", width, cp->comp_name->cname, static_cast<long>(start), db, state, hs);
      else
        out("\t%-*s  %5ld  %-5s  %-11s  %-9s  %s\n", width, cp->comp_name->cname, static_cast<long>(start), db, state,
            hs, meta_print_time(&tv));
    }
  }
  return out.ok ? 0 : -1;
}

int print_long(mdsetname_t* sp, md_stripe_t* stripep, const char* fname, mdprtopts_t options, Out& out) {
  if ((options & PRT_HEADER) != 0) out(T("%s: Concat/Stripe\n"), stripep->common.name->cname);
  // The callee writes through an Out of its own on the same stream, so a failure there does not
  // show in this out.ok and its result must be tested.
  if (stripep->hsp_name != nullptr && out.ok && meta_print_stripe_options(stripep->hsp_name, fname, out.fp, out.ep) != 0)
    return -1;
  out(T("    Size: %ld blocks\n"), static_cast<long>(stripep->common.size));
  for (u_int r = 0; r < stripep->rows.rows_len && out.ok; ++r) {
    md_row_t* rp = &stripep->rows.rows_val[r];
    if (rp->comps.comps_len == 1)
      out(T("    Stripe %u:\n"), r);
    else
      out(T("    Stripe %u: (interlace: %ld blocks)\n"), r, static_cast<long>(rp->interlace));
    if (out.ok && print_row(sp, stripep, rp, options, out) != 0) return -1;
  }
  out("\n");
  return out.ok ? 0 : -1;
}

}  // namespace

extern "C" int meta_print_stripe_options(mdhspname_t* hspnamep, const char* fname, FILE* fp, md_error_t* ep) {
  Out out{fp, fname, ep};
  out(T("    Hot spare pool: %s\n"), hspnamep != nullptr ? hspnamep->hspname : T("none"));
  return out.ok ? 0 : -1;
}

extern "C" int meta_stripe_print(mdsetname_t* sp, mdname_t* np, const char* fname, FILE* fp, mdprtopts_t options,
                                 md_error_t* ep) {
  if (np == nullptr) {
    mdnamelist_t* nlp = nullptr;
    if (meta_get_stripe_names(sp, &nlp, options & PRT_FAST, ep) < 0) return -1;
    int rc = 0;
    // After the first failure the remaining stripes are still printed, but their errors go to
    // scratch, so ep keeps the first one.
    md_error_t scratch = mdnullerror;
    for (mdnamelist_t* p = nlp; p != nullptr; p = p->next)
      if (meta_stripe_print(sp, p->namep, fname, fp, options, rc == 0 ? ep : &scratch) != 0) rc = -1;
    mdclrerror(&scratch);
    metafreenamelist(nlp);
    return rc;
  }
  // The reader keeps this record in its cache, so it is not freed here.
  md_stripe_t* stripep = meta_get_stripe_common(sp, np, (options & PRT_FAST) != 0, ep);
  if (stripep == nullptr) return -1;
  if (stripep->common.parent != MD_NO_PARENT && (options & PRT_SUBDEVS) == 0) return 0;
  Out out{fp, fname, ep};
  if ((options & PRT_SHORT) != 0)
    print_short(stripep, out);
  else if (print_long(sp, stripep, fname, options, out) != 0)
    return -1;
  if (!out.ok) return -1;
  // Units under this one, each with its header; the record may go while
  // they print, so the names are taken first.
  mdnamelist_t* subs = nullptr;
  for (u_int r = 0; r < stripep->rows.rows_len; ++r)
    for (u_int c = 0; c < stripep->rows.rows_val[r].comps.comps_len; ++c) {
      mdname_t* cnp = stripep->rows.rows_val[r].comps.comps_val[c].comp_name;
      if (metaismeta(cnp)) metanamelist_append(&subs, cnp);
    }
  int rc = 0;
  // PRT_SUBDEVS is needed because these units have a parent and would otherwise be skipped without
  // output. Unlike the loop over all stripes, this one stops at the first failure.
  for (mdnamelist_t* p = subs; p != nullptr && rc == 0; p = p->next)
    rc = meta_print_name(sp, p->namep, fname, fp, options | PRT_SUBDEVS | PRT_HEADER, nullptr, ep);
  metafreenamelist(subs);
  return rc;
}
