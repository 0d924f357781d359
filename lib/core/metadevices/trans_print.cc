// Trans devices in reports: the configuration-line form and the long report
// of trans units, and the report of their logging devices, each shared log
// once with every trans unit it serves and the advice that repairs it.
#include <libintl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "meta_base.h"
#include "trans_internal.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

// Prints trans units and, in a separate pass, the logs they use. meta_trans_print reads a unit
// through meta_get_trans_common, adds its log to the caller's list, writes the short or long form
// and then descends into a master that is itself a metadevice. meta_logs_print walks the list
// collected that way, so the trans pass has to come first. Text goes through an Out, whose ok flag
// is tested after a run of writes rather than after each one.
const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

using Out = mdunits::ReportOut;

// Debug bit names, in bit order; 0x400 has none.
constexpr struct {
  // The table's 11 rows, the loop bound and array in print_long, and the 11 %s in its format
  // string have to change together. A debug word of 0x5 prints " TRANSACT WRITES"; 0x400 alone
  // prints the label with nothing after it.
  mt_debug_t bit;
  const char* name;
} kDebugNames[] = {{0x1, " TRANSACT"}, {0x2, " METADATA"}, {0x4, " WRITES"},   {0x8, " LOGWRITES"},
                   {0x10, " MAP"},     {0x20, " TRACE"},    {0x40, " SIZE"},    {0x80, " NOASYNC"},
                   {0x100, " FORCEROLL"}, {0x200, " SCAN"}, {0x800, " PREWRITE"}};

// Names are compared by bname rather than by pointer, so two name structures for one device count
// as the same log. A null name matches nothing, not even another null, which keeps detached units
// out of a log's list.
bool same_log(mdname_t* a, mdname_t* b) {
  return a != nullptr && b != nullptr && a->bname != nullptr && b->bname != nullptr &&
         std::strcmp(a->bname, b->bname) == 0;
}

// The table under a slice: its name, start block and whether it holds a
// replica.
int slice_table(mdsetname_t* sp, mdname_t* np, const char* heading, bool with_db, Out& out) {
  // The first column fits the longer of the name plus two and the translated heading: c0t0d0s0
  // gives 10, but the untranslated "Master Device" is 13 characters, so 13 is used.
  int width = static_cast<int>(std::strlen(np->cname)) + 2;
  int hl = static_cast<int>(std::strlen(T(heading)));
  if (hl > width) width = hl;
  md_daddr_t start = 0;
  const char* db = T("No");
  // Without with_db neither lookup is made and the row shows start block 0 and No.
  if (with_db) {
    if ((start = metagetstart(sp, np, out.ep)) < 0) return -1;
    int hasdb = metahasmddb(sp, np, out.ep);
    if (hasdb < 0) return -1;
    db = hasdb ? T("Yes") : T("No");
  }
  out("\t%-*.*s %-12.12s %-5.5s\n", width, width, T(heading), T("Start Block"), T("Dbase"));
  out("\t%-*s %8ld     %-5.5s\n", width, np->cname, static_cast<long>(start), db);
  out("\n");
  return out.ok ? 0 : -1;
}

int print_long(mdsetname_t* sp, md_trans_t* tp, mdprtopts_t options, Out& out) {
  mdname_t* np = tp->common.name;
  if ((options & PRT_HEADER) != 0) out(T("%s: Trans\n"), np->cname);
  md_timestamp_t tv;
  const char* state = mt_flags_to_name(tp, &tv);
  out(T("    State: %-12s %s\n"), state, (options & PRT_TIMES) != 0 ? meta_print_time(&tv) : "");
  // The advice is an allocated string that belongs to the caller, and null means there is nothing
  // to advise.
  if (char* advice = mt_flags_to_action(tp)) {
    out("%s", advice);
    Free(advice);
  }
  if (tp->debug != 0) {
    const char* n[11];
    for (size_t i = 0; i < 11; ++i) n[i] = (tp->debug & kDebugNames[i].bit) != 0 ? kDebugNames[i].name : "";
    out(T("    Debug Modes:%s%s%s%s%s%s%s%s%s%s%s\n"), n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], n[9],
        n[10]);
  }
  out(T("    Size: %ld blocks\n"), static_cast<long>(tp->common.size));
  out(T("    Master Device: %s\n"), tp->master_name->cname);
  if (tp->log_name != nullptr) out(T("    Logging Device: %s\n"), tp->log_name->cname);
  out("\n");
  if (!out.ok) return -1;
  // A slice has no report of its own, so its table is printed here; a metadevice master is left to
  // meta_trans_print, which prints that unit's full report.
  if (!metaismeta(tp->master_name)) return slice_table(sp, tp->master_name, "Master Device", false, out);
  return 0;
}

// One log in the long form: the trans units it serves, its state and
// advice, with PRT_DEBUG its fill, then the device below it.
int print_log_long(mdsetname_t* sp, mdname_t* lognp, mdnamelist_t* transnlp, const char* fname, mdprtopts_t options,
                   Out& out) {
  out(T("%s: Logging device for"), lognp->cname);
  md_trans_t* last = nullptr;
  mdname_t* lastnp = nullptr;
  for (mdnamelist_t* p = transnlp; p != nullptr; p = p->next) {
    // Each unit is looked up to learn its log, as the list holds just names. One that can't be
    // read ends this log's report with an error.
    md_trans_t* tp = meta_get_trans_common(sp, p->namep, (options & PRT_FAST) != 0, out.ep);
    if (tp == nullptr) return -1;
    if (!same_log(tp->log_name, lognp)) continue;
    out(" %s", p->namep->cname);
    last = tp;
    lastnp = p->namep;
  }
  out("\n");
  // When no listed unit names this log, the heading stands alone and that counts as success.
  if (last == nullptr || !out.ok) return out.ok ? 0 : -1;
  md_timestamp_t tv;
  // Copies: the advice reads units again, which may replace the cached one.
  const char* state = mt_l_error_to_name(last, &tv);
  int32_t log_size = last->log_size;
  out(T("    State: %-12s %s\n"), state, (options & PRT_TIMES) != 0 ? meta_print_time(&tv) : "");
  char* advice = mt_l_error_to_action(sp, transnlp, lognp, out.ep);
  if (advice != nullptr) {
    out(T("    Invoke: %s\n"), advice);
    Free(advice);
  }
  // Advice is optional: if working it out failed, the error is dropped here so that the rest of
  // the report still runs and a later failure finds ep clear.
  mdclrerror(out.ep);
  out(T("    Size: %ld blocks\n"), static_cast<long>(log_size));
  if ((options & PRT_DEBUG) != 0) {
    // Head, tail and reservation are not kept in md_trans_t, so the raw record is fetched again.
    // It must be freed on both ways out.
    void* rec = meta_get_mdunit(sp, lastnp, out.ep);
    if (rec == nullptr) return -1;
    // The length is checked before any field is read, since the offsets below assume a full trans
    // record.
    if (!record_has(rec, 0, MD_TRANS_REC_SIZE)) {
      Free(rec);
      return bad_record(out.ep, MDE_MD_BAD_TRANS, 0, lastnp);
    }
    // Held in 64 bits so that head + size and used * 100 can't wrap. The log is circular: head 10,
    // tail 90 and size 100 give 10 + 100 - 90 = 20 blocks used, or 20%; equal head and tail count
    // as empty.
    uint64_t head = md_be32_get(rec, MD_TRANS_L_HEAD_OFF), tail = md_be32_get(rec, MD_TRANS_L_TAIL_OFF);
    uint64_t size = md_be32_get(rec, MD_TRANS_L_SIZE_OFF), resv = md_be32_get(rec, MD_TRANS_L_RESV_OFF);
    uint64_t bytes = md_be32_get(rec, MD_TRANS_L_BYTES_OFF);
    uint64_t used = head >= tail ? head - tail : head + size - tail;
    // A record with an empty log shows 0%, not a division by zero.
    int full = size != 0 ? static_cast<int>(used * 100 / size) : 0;
    int reserved = bytes != 0 ? static_cast<int>(resv * 100 / bytes) : 0;
    out(T("    Transfer Size: %ld blocks\n"), static_cast<long>(md_be32_get(rec, MD_TRANS_L_MAXTRANSFER_OFF)));
    out(T("    Full: %d%% (%ld of %ld blocks)\n"), full, static_cast<long>(used), static_cast<long>(size));
    out(T("    Reserved: %d%% (%ld of %ld bytes)\n"), reserved, static_cast<long>(resv), static_cast<long>(bytes));
    Free(rec);
  }
  out("\n");
  if (!out.ok) return -1;
  if (metaismeta(lognp)) {
    if (meta_print_name(sp, lognp, fname, out.fp, options, nullptr, out.ep) != 0) return -1;
    out("\n");
    return out.ok ? 0 : -1;
  }
  return slice_table(sp, lognp, "Logging Device", true, out);
}

}  // namespace

extern "C" int meta_trans_print(mdsetname_t* sp, mdname_t* np, const char* fname, FILE* fp, mdprtopts_t options,
                                mdnamelist_t** lognlpp, md_error_t* ep) {
  if (np == nullptr) {
    mdnamelist_t* nlp = nullptr;
    // With no name given, the function calls itself for each trans unit. A failure doesn't stop
    // the loop: the first error goes to ep, and later ones go to scratch so they can't overwrite
    // it.
    if (meta_get_trans_names(sp, &nlp, options & PRT_FAST, ep) < 0) return -1;
    int rc = 0;
    md_error_t scratch = mdnullerror;
    for (mdnamelist_t* p = nlp; p != nullptr; p = p->next)
      if (meta_trans_print(sp, p->namep, fname, fp, options, lognlpp, rc == 0 ? ep : &scratch) != 0) rc = -1;
    mdclrerror(&scratch);
    metafreenamelist(nlp);
    return rc;
  }
  md_trans_t* tp = meta_get_trans_common(sp, np, (options & PRT_FAST) != 0, ep);
  if (tp == nullptr) return -1;
  // The log is collected before the parent test below, so a unit that is skipped as part of
  // another device still gets its log reported. Comparing with the list first keeps a shared log
  // from being entered twice.
  if (lognlpp != nullptr && tp->log_name != nullptr) {
    bool known = false;
    for (mdnamelist_t* p = *lognlpp; p != nullptr && !known; p = p->next) known = same_log(p->namep, tp->log_name);
    if (!known) metanamelist_append(lognlpp, tp->log_name);
  }
  if (tp->common.parent != MD_NO_PARENT && (options & PRT_SUBDEVS) == 0) return 0;
  Out out{fp, fname, ep};
  mdname_t* master = tp->master_name;
  if ((options & PRT_SHORT) != 0) {
    // Gives a line such as "d1 -t d2 d3", unit, master, log; a detached unit ends after the
    // master.
    out("%s -t", np->cname);
    out(" %s", master->cname);
    if (tp->log_name != nullptr) out(" %s", tp->log_name->cname);
    out("\n");
  } else if (print_long(sp, tp, options, out) != 0) {
    return -1;
  }
  if (!out.ok) return -1;
  // The master has this unit as its parent, so PRT_SUBDEVS is added to get past the kind of parent
  // test made above.
  if (metaismeta(master)) return meta_print_name(sp, master, fname, fp, options | PRT_SUBDEVS | PRT_HEADER, nullptr, ep);
  return 0;
}

extern "C" int meta_logs_print(mdsetname_t* sp, mdnamelist_t* lognlp, const char* fname, FILE* fp,
                               mdprtopts_t options, md_error_t* ep) {
  if (lognlp == nullptr) return 0;
  mdnamelist_t* transnlp = nullptr;
  // The trans list serves the long form alone, where the units behind each log must be found; in
  // the short form it stays null.
  if ((options & PRT_SHORT) == 0 && meta_get_trans_names(sp, &transnlp, options & PRT_FAST, ep) < 0) return -1;
  int rc = 0;
  md_error_t scratch = mdnullerror;
  for (mdnamelist_t* p = lognlp; p != nullptr; p = p->next) {
    mdprtopts_t opts = options | PRT_SUBDEVS;
    md_error_t* e = rc == 0 ? ep : &scratch;
    Out out{fp, fname, e};
    int r = 0;
    if ((options & PRT_SHORT) != 0) {
      // A log on a plain slice needs no line of its own in the short form, being named already on
      // its trans unit's line.
      if (metaismeta(p->namep)) r = meta_print_name(sp, p->namep, fname, fp, opts, nullptr, e);
    } else {
      r = print_log_long(sp, p->namep, transnlp, fname, opts, out);
    }
    if (r != 0) rc = -1;
  }
  mdclrerror(&scratch);
  metafreenamelist(transnlp);
  return rc;
}
