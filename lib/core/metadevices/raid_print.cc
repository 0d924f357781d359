// RAID devices in reports: the configuration-line form, which reads back as
// input (always with -k: the columns hold the RAID now), and the long
// report with the original and the concatenated columns.
#include <libintl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "meta_base.h"
#include "raid_internal.h"
#include "units_internal.h"

namespace {

const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

// printf to the report; false after a write failure, with ep filled.
struct Out {
  // Borrowed for the span of one print call: nothing here closes the stream or clears the error.
  FILE* fp;
  const char* fname;
  md_error_t* ep;
  // Once false it stays false and later calls print nothing, so ep keeps the first write error.
  // Callers can print many lines in a row and test this once at the end.
  bool ok = true;
  void operator()(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!ok) return;
    va_list ap;
    va_start(ap, fmt);
    if (std::vfprintf(fp, fmt, ap) < 0) {
      // errno is taken right after the failed write, before any other call can change it.
      mdsyserror(ep, errno, fname);
      ok = false;
    }
    va_end(ap);
  }
};

// Writes optional settings only where they differ from the plain case: -w when the pre-write count
// is not MD_RAID_MIN_PW, -h when there is a pool, -o when columns were concatenated. A RAID of 3
// columns with a fourth added later lists all 4 names and ends with "-o 3". It returns nothing; a
// write failure shows in out.ok.
void print_short(md_raid_t* raidp, Out& out) {
  out("%s -r", raidp->common.name->cname);
  for (u_int c = 0; c < raidp->cols.cols_len; ++c) out(" %s", raidp->cols.cols_val[c].col_name->cname);
  out(" -k");
  out(" -i %ldb", static_cast<long>(raidp->interlace));
  if (raidp->prewrite_count != MD_RAID_MIN_PW) out(" -w %d", raidp->prewrite_count);
  if (raidp->hsp_name != nullptr) out(" -h %s", raidp->hsp_name->hspname);
  if (raidp->orig_ncol != raidp->cols.cols_len) out(" -o %u", raidp->orig_ncol);
  out("\n");
}

// The table of columns from to upto (exclusive), names width wide.
int print_cols(mdsetname_t* sp, md_raid_t* raidp, u_int from, u_int upto, int width, mdprtopts_t options, Out& out) {
  bool times = (options & PRT_TIMES) != 0;
  if (!times)
    out("\t%-*.*s %-12.12s %-5.5s %-12.12s %s\n", width, width, T("Device"), T("Start Block"), T("Dbase"), T("State"),
        T("Hot Spare"));
  else
    out("\t%-*s  %5s  %-5s  %-11s  %-9s  %s\n", width, T("Device"), T("Start"), T("Dbase"), T("State"), T("Hot Spare"),
        T("Time"));
  // Testing out.ok here spares the start and database queries for the remaining rows after a
  // failed write, and keeps them from touching the error in ep.
  for (u_int c = from; c < upto && out.ok; ++c) {
    md_raidcol_t* cp = &raidp->cols.cols_val[c];
    // Where the data now lives: on the spare while one stands in.
    mdname_t* where = cp->hs_name != nullptr ? cp->hs_name : cp->col_name;
    // Start and Dbase describe the spare while one is in use, though the Device field still names
    // the original column.
    md_daddr_t start = metagetstart(sp, where, out.ep);
    if (start < 0) return -1;
    int hasdb = metahasmddb(sp, where, out.ep);
    if (hasdb < 0) return -1;
    const char* db = hasdb ? T("Yes") : T("No");
    const char* hs = cp->hs_name != nullptr ? cp->hs_name->cname : "";
    md_timestamp_t tv;
    // Fills tv as well, which is printed only in the form with times.
    const char* state = raid_col_state_to_name(cp, &tv);
    if (!times)
      out("\t%-*.*s %8ld     %-5.5s %-12.12s %s\n", width, width, cp->col_name->cname, static_cast<long>(start), db,
          state, hs);
    else
      out("\t%-*s  %5ld  %-5s  %-11s  %-9s  %s\n", width, cp->col_name->cname, static_cast<long>(start), db, state, hs,
          meta_print_time(&tv));
  }
  return out.ok ? 0 : -1;
}

// The pre-write details of the driver's record.
int print_debug(mdsetname_t* sp, md_raid_t* raidp, Out& out) {
  // Read from the driver again because md_raid_t keeps the pre-write count but not its total size.
  // The copy is owned here and freed once both numbers are out of it.
  void* rec = meta_get_mdunit(sp, raidp->common.name, out.ep);
  if (rec == nullptr) return -1;
  uint32_t count = 0, size = 0;
  // A record too short to hold the size field leaves both numbers at 0 and is still reported.
  if (mdunits::record_has(rec, MD_RAID_PW_SIZE_OFF, 4)) {
    count = md_be32_get(rec, MD_RAID_PW_COUNT_OFF);
    size = md_be32_get(rec, MD_RAID_PW_SIZE_OFF);
  }
  Free(rec);
  out(T("    Prewrite Count: %u slots\n"), count);
  // The slot size is derived, not stored: 400 blocks over 10 slots print as 40. A count of 0
  // prints 0 instead of dividing by it.
  out(T("    Prewrite Slot Size: %u blocks\n"), count != 0 ? size / count : 0);
  out(T("    Prewrite Total Size: %u blocks\n"), size);
  return out.ok ? 0 : -1;
}

// Helpers that can fail for reasons other than a write, such as a driver query, report it through
// their return value, since out.ok covers only this Out's own writes. Both have to be checked.
int print_long(mdsetname_t* sp, md_raid_t* raidp, const char* fname, mdprtopts_t options, Out& out) {
  if ((options & PRT_HEADER) != 0) out(T("%s: RAID\n"), raidp->common.name->cname);
  md_timestamp_t tv;
  const char* state = raid_state_to_name(raidp, &tv);
  out(T("    State: %-12s %s\n"), state, (options & PRT_TIMES) != 0 ? meta_print_time(&tv) : "");
  if (const char* advice = raid_state_to_action(raidp)) out(T("    Invoke: %s\n"), advice);
  // At most one progress line is printed: a running resync goes before initialisation, and the
  // regeneration state counts only when neither flag is set.
  if ((raidp->resync_flags & MD_RI_INPROGRESS) != 0)
    out(T("    Resync in progress: %d%% done\n"), raidp->percent_done);
  else if ((raidp->resync_flags & MD_RI_INITIALIZE) != 0)
    out(T("    Initialization in progress: %d%% done\n"), raidp->percent_done);
  else if (raidp->state == RUS_REGEN)
    out(T("    Parity regeneration in progress: %d%% done\n"), raidp->percent_done);
  if (raidp->hsp_name != nullptr && out.ok && meta_print_raid_options(raidp->hsp_name, fname, out.fp, out.ep) != 0)
    return -1;
  out(T("    Interlace: %ld blocks\n"), static_cast<long>(raidp->interlace));
  out(T("    Size: %ld blocks\n"), static_cast<long>(raidp->common.size));
  if ((options & PRT_DEBUG) != 0 && out.ok && print_debug(sp, raidp, out) != 0) return -1;
  u_int ncol = raidp->cols.cols_len;
  // The reader checks the column count against the record's size but not orig_ncol, so it is
  // capped before it is used as an index. With orig_ncol 5 and 4 columns, orig is 4 and no
  // concatenated table follows.
  u_int orig = raidp->orig_ncol < ncol ? raidp->orig_ncol : ncol;
  int width = 0;
  for (u_int c = 0; c < orig; ++c) {
    int len = static_cast<int>(std::strlen(raidp->cols.cols_val[c].col_name->cname));
    if (len > width) width = len;
  }
  // Two blanks of room after the longest original name: a name of 8 characters gives a width of
  // 10, used for both tables.
  width += 2;
  out("%s", T("Original device:\n"));
  // One column's worth of space goes to parity: 3 columns of 1000 blocks give 2000.
  out(T("    Size: %ld blocks\n"), static_cast<long>(raidp->column_size) * (static_cast<long>(raidp->orig_ncol) - 1));
  if (out.ok && print_cols(sp, raidp, 0, orig, width, options, out) != 0) return -1;
  if (ncol > orig) {
    out("%s", T("Concatenated Devices:\n"));
    // Concatenated columns count in full, as the parity share was taken from the original ones: 2
    // added columns of 1000 blocks give 2000.
    out(T("    Size: %ld blocks\n"), static_cast<long>(raidp->column_size) * static_cast<long>(ncol - orig));
    if (out.ok && print_cols(sp, raidp, orig, ncol, width, options, out) != 0) return -1;
  }
  out("\n");
  return out.ok ? 0 : -1;
}

}  // namespace

// Uses an Out of its own on the same stream and error, so a caller with another Out learns of a
// failure only from the result. A null pool prints as "none".
extern "C" int meta_print_raid_options(mdhspname_t* hspnamep, const char* fname, FILE* fp, md_error_t* ep) {
  Out out{fp, fname, ep};
  out(T("    Hot spare pool: %s\n"), hspnamep != nullptr ? hspnamep->hspname : T("none"));
  return out.ok ? 0 : -1;
}

// With np null it calls itself for each RAID of the set; otherwise it prints that one RAID and
// then the units its columns are built on.
extern "C" int meta_raid_print(mdsetname_t* sp, mdname_t* np, const char* fname, FILE* fp, mdprtopts_t options,
                               md_error_t* ep) {
  if (np == nullptr) {
    mdnamelist_t* nlp = nullptr;
    if (meta_get_raid_names(sp, &nlp, options & PRT_FAST, ep) < 0) return -1;
    int rc = 0;
    // The first failure stays in ep and later ones go here, so one bad RAID does not keep the
    // others from being printed.
    md_error_t scratch = mdnullerror;
    for (mdnamelist_t* p = nlp; p != nullptr; p = p->next)
      if (meta_raid_print(sp, p->namep, fname, fp, options, rc == 0 ? ep : &scratch) != 0) rc = -1;
    mdclrerror(&scratch);
    metafreenamelist(nlp);
    return rc;
  }
  md_raid_t* raidp = meta_get_raid_common(sp, np, (options & PRT_FAST) != 0, ep);
  if (raidp == nullptr) return -1;
  // A RAID that is part of another unit is skipped without error unless PRT_SUBDEVS asks for it.
  if (raidp->common.parent != MD_NO_PARENT && (options & PRT_SUBDEVS) == 0) return 0;
  Out out{fp, fname, ep};
  if ((options & PRT_SHORT) != 0)
    print_short(raidp, out);
  else if (print_long(sp, raidp, fname, options, out) != 0)
    return -1;
  // Needed for the short form, whose function has no result to test.
  if (!out.ok) return -1;
  // Units under this one, each with its header; the names are taken first
  // because the record may go while they print.
  mdnamelist_t* subs = nullptr;
  for (u_int c = 0; c < raidp->cols.cols_len; ++c)
    if (metaismeta(raidp->cols.cols_val[c].col_name)) metanamelist_append(&subs, raidp->cols.cols_val[c].col_name);
  // Unlike the loop over all RAIDs, this one stops at the first failure. PRT_SUBDEVS is added
  // because these units have a parent and a RAID among them would otherwise be skipped by the
  // check above.
  int rc = 0;
  for (mdnamelist_t* p = subs; p != nullptr && rc == 0; p = p->next)
    rc = meta_print_name(sp, p->namep, fname, fp, options | PRT_SUBDEVS | PRT_HEADER, nullptr, ep);
  metafreenamelist(subs);
  return rc;
}
