// Mirrors in reports: the configuration-line form, which reads back as
// input, and the long report: the submirrors with their states, the
// resync's progress, the options, and each submirror's own report with the
// repair it needs.
#include <libintl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "meta_base.h"
#include "meta_replicas.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

// printf to the report; false after a write failure, with ep filled.
struct Out {
  FILE* fp;
  const char* fname;
  md_error_t* ep;
  // Stays false once a write has failed, so later calls print nothing and ep keeps the first
  // error. Callers can therefore print several lines and test it once, but must test it before
  // calling a function that writes to fp by itself. Its initial value lets Out be built from the
  // three pointers alone.
  bool ok = true;
  // The attribute counts the hidden object argument, so fmt is number 2 and the first value number
  // 3.
  void operator()(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!ok) return;
    va_list ap;
    va_start(ap, fmt);
    if (std::vfprintf(fp, fmt, ap) < 0) {
      mdsyserror(ep, errno, fname);
      ok = false;
    }
    va_end(ap);
  }
};

// Gives the flag that sets a read option on a configuration line, or null when no flag is to be
// written, as for round robin.
const char* rd_flag(mm_rd_opt_t opt) {
  switch (opt) {
    case MM_RD_GEOMETRIC: return "-g";
    case MM_RD_FIRST: return "-r";
    default: return nullptr;
  }
}
// Same convention as rd_flag: null means that the line needs no flag.
const char* wr_flag(mm_wr_opt_t opt) { return opt == MM_WR_SERIAL ? "-S" : nullptr; }

// Writes the mirror as one input line: name, submirrors in slot order, flags for options other
// than the defaults, and the pass number last. Mirror d10 over d11 and d12, reading first, writing
// serially, with pass 1, gives "d10 -m d11 d12 -r -S 1".
void print_short(md_mirror_t* mirrorp, Out& out) {
  out("%s -m", mirrorp->common.name->cname);
  for (int i = 0; i < MD_NSUBMIRRORS; ++i)
    if (mirrorp->submirrors[i].sub_name != nullptr) out(" %s", mirrorp->submirrors[i].sub_name->cname);
  if (const char* f = rd_flag(mirrorp->read_option)) out(" %s", f);
  if (const char* f = wr_flag(mirrorp->write_option)) out(" %s", f);
  out(" %u\n", static_cast<unsigned>(mirrorp->pass_num));
}

// The two replicas holding the dirty-region record, as the driver names them.
int print_resync_records(mdsetname_t* sp, const void* rec, Out& out) {
  mddb_optloc_t loc{};
  // The record id comes from the raw driver record, which is big-endian, so the caller must have
  // checked the record's size first.
  loc.recid = static_cast<int32_t>(md_be32_get(rec, MD_MIRROR_RR_RECID_OFF));
  md_error_t e = mdnullerror;
  if (metaioctl(MD_DB_GETOPTLOC, &loc, &e, "MD_DB_GETOPTLOC") != 0) return mdstealerror(out.ep, &e), -1;
  for (unsigned i = 0; i < 2 && out.ok; ++i) {
    mddb_cfg_req c;
    std::memset(&c, 0, sizeof c);
    c.c_id = loc.li[i];
    c.c_setno = sp->setno;
    c.c_flags = 1;
    if (metaioctl(MD_DB_ENDDEV, &c, &c.c_mde, "MD_DB_ENDDEV") != 0) return mdstealerror(out.ep, &c.c_mde), -1;
    char* path = splicename(&c.c_devname);
    // metaname takes the set by address, so it gets a copy of the pointer and sp stays as it was.
    mdsetname_t* tsp = sp;
    md_error_t ne = mdnullerror;
    // A path that is empty or cannot be turned into a name is not an error for the report: the
    // lookup's error is dropped and "unknown" is printed.
    mdname_t* np = path != nullptr && *path != '\0' ? metaname(&tsp, path, &ne) : nullptr;
    mdclrerror(&ne);
    // Both block numbers belong to the replica, hence the + 1 in its length: blocks 16 to 8207
    // make 8207 - 16 + 1 = 8192.
    out(T("    Resync record[%u]: %d (%s %ld %ld)\n"), i, loc.li[i], np != nullptr ? np->cname : T("unknown"),
        static_cast<long>(c.c_blk), static_cast<long>(c.c_dbend - c.c_blk + 1));
    Free(path);
  }
  return out.ok ? 0 : -1;
}

// Prints the mirror's own part first and then a section for each submirror. The first part reads
// mirrorp directly; the second works from copies alone. A return of -1 may leave a partly written
// report.
int print_long(mdsetname_t* sp, md_mirror_t* mirrorp, const char* fname, mdprtopts_t options, Out& out) {
  mdname_t* np = mirrorp->common.name;
  if ((options & PRT_HEADER) != 0) out(T("%s: Mirror\n"), np->cname);
  // Once a submirror asks the report to ignore a pending resync, that holds
  // for it and every later one.
  md_status_t status[MD_NSUBMIRRORS];
  // If submirror 1 carries SMF_IGNORE_PENDING, status[0] keeps the pending bit while status[1] and
  // all later entries lack it, whatever the later flags are.
  md_status_t st = mirrorp->common.state;
  for (int i = 0; i < MD_NSUBMIRRORS; ++i) {
    md_submirror_t* smp = &mirrorp->submirrors[i];
    if (smp->sub_name != nullptr && (smp->flags & SMF_IGNORE_PENDING) != 0) st &= ~MD_UN_RESYNC_PENDING;
    // Stored before the empty-slot test so that the index stays the slot number in the second loop
    // too.
    status[i] = st;
    if (smp->sub_name == nullptr) continue;
    md_timestamp_t tv;
    const char* state = sm_state_to_name(smp, status[i], &tv);
    out(T("    Submirror %u: %s\n"), static_cast<unsigned>(i), smp->sub_name->cname);
    out(T("      State: %-12s %s\n"), state, (options & PRT_TIMES) != 0 ? meta_print_time(&tv) : "");
  }
  if ((mirrorp->common.state & MD_UN_RESYNC_ACTIVE) != 0)
    out(T("    Resync in progress: %d %% done\n"), mirrorp->percent_done);
  // The called function makes its own Out, which knows nothing of an earlier write failure, so
  // out.ok has to be tested here.
  if (out.ok &&
      meta_print_mirror_options(mirrorp->read_option, mirrorp->write_option, mirrorp->pass_num, fname, out.fp,
                                out.ep) != 0)
    return -1;
  out(T("    Size: %ld blocks\n"), static_cast<long>(mirrorp->common.size));
  if ((options & PRT_DEBUG) != 0 && out.ok) {
    // The region figures are not kept in md_mirror_t, so the raw record is fetched again; this
    // function owns it and must free it.
    void* rec = meta_get_mdunit(sp, np, out.ep);
    if (rec == nullptr) return -1;
    int rc = 0;
    // The offsets used below lie in the fixed mirror record, so a shorter one is reported as bad
    // before anything is read from it. The unit number only serves that error and stays 0 if it
    // cannot be had.
    if (!record_has(rec, 0, MD_MIRROR_REC_SIZE)) {
      minor_t mnum = 0;
      md_error_t e = mdnullerror;
      if (unit_number(np, &mnum, &e) != 0) mdclrerror(&e);
      rc = bad_record(out.ep, MDE_MD_BAD_MIRROR, mnum, np);
    } else {
      out(T("    Regions which are dirty: %d%% (blksize %ld num %ld)\n"), mirrorp->percent_dirty,
          static_cast<long>(md_be32_get(rec, MD_MIRROR_RR_BLKSIZE_OFF)),
          static_cast<long>(md_be32_get(rec, MD_MIRROR_RR_NREGIONS_OFF)));
      if (out.ok) rc = print_resync_records(sp, rec, out);
    }
    // Freed before rc is examined, so that success and failure share one release.
    Free(rec);
    if (rc != 0) return -1;
  }
  // The names outlive the record, which the submirrors' reports may drop.
  mdname_t* subs[MD_NSUBMIRRORS];
  md_submirror_t copies[MD_NSUBMIRRORS];
  for (int i = 0; i < MD_NSUBMIRRORS; ++i) {
    subs[i] = mirrorp->submirrors[i].sub_name;
    copies[i] = mirrorp->submirrors[i];
  }
  // sm_state_to_action needs the mirror's name, and by then a submirror's report may have dropped
  // the cached record. The copy is shallow: the names it points to are shared.
  md_mirror_t self = *mirrorp;
  for (int i = 0; i < MD_NSUBMIRRORS && out.ok; ++i) {
    if (subs[i] == nullptr) continue;
    md_timestamp_t tv;
    const char* state = sm_state_to_name(&copies[i], status[i], &tv);
    out("\n");
    out(T("%s: Submirror of %s\n"), subs[i]->cname, np->cname);
    out(T("    State: %-12s %s\n"), state, (options & PRT_TIMES) != 0 ? meta_print_time(&tv) : "");
    // The advice lies in a static buffer that the next call overwrites, so it is printed at once
    // and must not be freed.
    char* action = nullptr;
    if (sm_state_to_action(sp, &copies[i], status[i], &self, &action, out.ep) != 0) return -1;
    if (action != nullptr) out(T("    Invoke: %s\n"), action);
    // The nested report loses PRT_HEADER, as the "Submirror of" heading is already out, and gains
    // PRT_SUBDEVS, without which a unit that has a parent may be left out, as meta_mirror_print
    // does.
    if (out.ok && metaismeta(subs[i]) &&
        meta_print_name(sp, subs[i], fname, out.fp, (options & ~PRT_HEADER) | PRT_SUBDEVS, nullptr, out.ep) != 0)
      return -1;
  }
  out("\n");
  return out.ok ? 0 : -1;
}

}  // namespace

// Prints the three option lines with the name of each option and, in brackets, its flag. For round
// robin reads, which have no flag, the line ends in "roundrobin (default)".
extern "C" int meta_print_mirror_options(mm_rd_opt_t read_option, mm_wr_opt_t write_option, mm_pass_num_t pass_num,
                                         const char* fname, FILE* fp, md_error_t* ep) {
  Out out{fp, fname, ep};
  const char* rf = rd_flag(read_option);
  const char* wf = wr_flag(write_option);
  out(T("    Pass: %u\n"), static_cast<unsigned>(pass_num));
  out(T("    Read option: %s (%s)\n"), rd_opt_to_name(read_option), rf != nullptr ? rf : T("default"));
  out(T("    Write option: %s (%s)\n"), wr_opt_to_name(write_option), wf != nullptr ? wf : T("default"));
  return out.ok ? 0 : -1;
}

// Prints one mirror, or with a null np those of the whole set. PRT_SHORT selects the input line,
// otherwise the long report is written.
extern "C" int meta_mirror_print(mdsetname_t* sp, mdname_t* np, const char* fname, FILE* fp, mdprtopts_t options,
                                 md_error_t* ep) {
  if (np == nullptr) {
    mdnamelist_t* nlp = nullptr;
    if (meta_get_mirror_names(sp, &nlp, options & PRT_FAST, ep) < 0) return -1;
    int rc = 0;
    md_error_t scratch = mdnullerror;
    // A mirror that fails does not stop the rest; ep receives the first error and scratch the
    // later ones, while the result stays -1.
    for (mdnamelist_t* p = nlp; p != nullptr; p = p->next)
      if (meta_mirror_print(sp, p->namep, fname, fp, options, rc == 0 ? ep : &scratch) != 0) rc = -1;
    mdclrerror(&scratch);
    metafreenamelist(nlp);
    return rc;
  }
  md_mirror_t* mirrorp = meta_get_mirror_common(sp, np, (options & PRT_FAST) != 0, ep);
  if (mirrorp == nullptr) return -1;
  // A mirror that is part of another unit is left out without error unless PRT_SUBDEVS asks for
  // it, so a report over the whole set does not list it by itself.
  if (mirrorp->common.parent != MD_NO_PARENT && (options & PRT_SUBDEVS) == 0) return 0;
  Out out{fp, fname, ep};
  if ((options & PRT_SHORT) == 0) return print_long(sp, mirrorp, fname, options, out);
  print_short(mirrorp, out);
  if (!out.ok) return -1;
  // The names are gathered before printing begins, because the nested reports may drop the record
  // that mirrorp points to.
  mdnamelist_t* subs = nullptr;
  for (int i = 0; i < MD_NSUBMIRRORS; ++i)
    if (mirrorp->submirrors[i].sub_name != nullptr && metaismeta(mirrorp->submirrors[i].sub_name))
      metanamelist_append(&subs, mirrorp->submirrors[i].sub_name);
  int rc = 0;
  for (mdnamelist_t* p = subs; p != nullptr && rc == 0; p = p->next)
    rc = meta_print_name(sp, p->namep, fname, fp, options | PRT_SUBDEVS, nullptr, ep);
  metafreenamelist(subs);
  return rc;
}
