// The set's metadevices: every disk component renamed from its ctd name to
// its did name through swapcomp, type by type.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "globalize.h"
#include "meta_units.h"
#include "plxkx_binding.h"

namespace globalize {
namespace {

// Walks the set's units from the top down and moves the disks under them onto their did paths.
// convert_units lists the units type by type, then the hot spare pools. convert_by_type picks the
// walker for a unit, and convert_part sends a nested metadevice back to it, so the recursion ends
// at disks, which go to rename_component. That method runs the swap and rewrites the component's
// record in place, which lets a later visit to the same record skip it. A unit that cannot be read
// is reported and the walk goes on.
void convert_by_type(mdsetname_t *sp, mdname_t *np);

// A component that is itself a metadevice is converted by its type.
void convert_part(mdsetname_t *sp, const char *owner, mdname_t *np) {
  // An empty slot, such as a trans without a log, is passed over here.
  if (np == nullptr) return;
  if (metaismeta(np))
    convert_by_type(sp, np);
  else
    rename_component(sp, owner, np);
}

void convert_trans(mdsetname_t *sp, mdname_t *np) {
  md_error_t status = mdnullerror;
  md_trans_t *t = meta_get_trans(sp, np, &status);
  if (t == nullptr) {
    print_error(&status, "");
    return;
  }
  // Both names are taken out of the record before the first conversion, since a rename below the
  // master can cause the unit to be read again.
  mdname_t *master = t->master_name, *log = t->log_name;
  convert_part(sp, np->cname, master);
  convert_part(sp, np->cname, log);
}

void convert_mirror(mdsetname_t *sp, mdname_t *np) {
  md_error_t status = mdnullerror;
  md_mirror_t *m = meta_get_mirror(sp, np, &status);
  if (m == nullptr) {
    print_error(&status, "");
    return;
  }
  // Unused slots have a null sub_name, which the second loop skips. Submirrors are metadevices
  // themselves, so they go to convert_by_type without the test in convert_part.
  mdname_t *subs[MD_NSUBMIRRORS];
  for (int i = 0; i < MD_NSUBMIRRORS; ++i) subs[i] = m->submirrors[i].sub_name;
  for (mdname_t *sub : subs)
    if (sub != nullptr) convert_by_type(sp, sub);
}

void convert_raid(mdsetname_t *sp, mdname_t *np) {
  md_error_t status = mdnullerror;
  md_raid_t *r = meta_get_raid(sp, np, &status);
  if (r == nullptr) {
    print_error(&status, "");
    return;
  }
  // Once this list is filled, r is not touched again, so renaming one column cannot disturb the
  // walk over the rest.
  std::vector<mdname_t *> cols;
  for (u_int c = 0; c < r->cols.cols_len; ++c) cols.push_back(r->cols.cols_val[c].col_name);
  for (mdname_t *col : cols) convert_part(sp, np->cname, col);
}

void convert_stripe(mdsetname_t *sp, mdname_t *np) {
  md_error_t status = mdnullerror;
  md_stripe_t *s = meta_get_stripe(sp, np, &status);
  if (s == nullptr) {
    print_error(&status, "");
    return;
  }
  // The unit record is re-read after each rename: copy the names first.
  std::vector<mdname_t *> comps;
  // Rows are flattened in order: two rows of 2 and 3 components give 5 renames, all under the same
  // unit name.
  for (u_int row = 0; row < s->rows.rows_len; ++row) {
    const md_row_t &rp = s->rows.rows_val[row];
    for (u_int c = 0; c < rp.comps.comps_len; ++c) comps.push_back(rp.comps.comps_val[c].comp_name);
  }
  for (mdname_t *comp : comps) rename_component(sp, np->cname, comp);
}

void convert_by_type(mdsetname_t *sp, mdname_t *np) {
  md_error_t status = mdnullerror;
  // When the lookup fails its error is dropped, and the null module ends in the unknown type
  // message below.
  char *module = metagetmiscname(np, &status);
  mdclrerror(&status);
  std::string type = module != nullptr ? module : "";
  if (type == MD_TRANS)
    convert_trans(sp, np);
  else if (type == MD_MIRROR)
    convert_mirror(sp, np);
  else if (type == MD_RAID)
    convert_raid(sp, np);
  else if (type == MD_STRIPE)
    convert_stripe(sp, np);
  else
    std::printf(tr("Unknown type %s\n"), np->cname);
}

using NamesFn = int (*)(mdsetname_t *, mdnamelist_t **, mdprtopts_t, md_error_t *);

void convert_type(mdsetname_t *sp, NamesFn names, const char *heading) {
  md_error_t status = mdnullerror;
  mdnamelist_t *nlp = nullptr;
  // A failed listing is cleared without a message; while nlp is null, the heading and the loop are
  // skipped.
  if (names(sp, &nlp, 0, &status) < 0) mdclrerror(&status);
  if (nlp != nullptr) note("%s", tr(heading));
  for (mdnamelist_t *p = nlp; p != nullptr; p = p->next) {
    note("      %s\n", p->namep->cname);
    convert_by_type(sp, p->namep);
  }
  metafreenamelist(nlp);
}

void convert_pools(mdsetname_t *sp) {
  md_error_t status = mdnullerror;
  mdhspnamelist_t *hlp = nullptr;
  if (meta_get_hsp_names(sp, &hlp, 0, &status) < 0) mdclrerror(&status);
  if (hlp != nullptr) note("%s", tr("... Hostspare\n"));
  for (mdhspnamelist_t *p = hlp; p != nullptr; p = p->next) {
    mdhspname_t *hspnp = p->hspnamep;
    note("      %s\n", hspnp->hspname);
    // status is shared by all pools; print_error clears it, so an unreadable pool leaves no error
    // behind for the next one.
    md_hsp_t *hsp = meta_get_hsp(sp, hspnp, &status);
    if (hsp == nullptr) {
      print_error(&status, "");
      continue;
    }
    std::vector<mdname_t *> spares;
    for (u_int i = 0; i < hsp->hotspares.hotspares_len; ++i) spares.push_back(hsp->hotspares.hotspares_val[i].hs_name);
    for (mdname_t *spare : spares) rename_component(sp, hspnp->hspname, spare);
  }
  metafreehspnamelist(hlp);
}

}  // namespace

void convert_units(mdsetname_t *sp) {
  convert_type(sp, meta_get_trans_names, "... Trans\n");
  convert_type(sp, meta_get_mirror_names, "... Mirror\n");
  convert_type(sp, meta_get_raid_names, "... RAID5\n");
  convert_type(sp, meta_get_stripe_names, "... Stripe\n");
  convert_pools(sp);
}

void rename_component(mdsetname_t *sp, const char *owner, mdname_t *comp) {
  std::string drive = comp->cname;
  std::string suffix;
  // The slice starts at the first 's': c1t2d0s4 splits into c1t2d0 and s4. Without an 's' the
  // whole name is the drive and the suffix stays empty.
  if (size_t s = drive.find('s'); s != std::string::npos) {
    suffix = drive.substr(s);
    drive.erase(s);
  }
  std::string did;
  // A drive for which no did path is found also ends here, with the same message and its record
  // unchanged.
  if (names_did_path(comp->rname) || !convert_drive_path(drive, did)) {
    note(tr("        %s all ready converted\n"), comp->cname);
    return;
  }
  std::string path = did + suffix;
  if (comp->rname != nullptr && path == comp->rname) {
    note(tr("        %s all ready converted\n"), comp->cname);
    return;
  }
  // A unit name may carry its set, as in blue/d10; the set goes to swapcomp through -s, so only
  // d10 is passed on.
  const char *slash = std::strchr(owner, '/');
  std::string unit = slash != nullptr ? slash + 1 : owner;
  std::string old = comp->cname;
  // This text only serves the verbose note. The command is started from an argument vector, so no
  // shell splits or expands the names.
  std::string line = command_line("%s/sbin/swapcomp -c -s %s %s %s %s\n", "/usr", sp->setname, unit.c_str(),
                                  old.c_str(), path.c_str());
  note("        %s\n", line.c_str());
  (void)run_command({"/usr/sbin/swapcomp", "-c", "-s", sp->setname, unit, old, path});
  refresh_set_daemon();
  // The record now names the did path; its short name is the last part.
  std::string last = path.substr(path.rfind('/') + 1);
  // path and last are separate copies, so the old strings can go first. For a path ending in
  // /d3s4, cname becomes d3s4 and rname the full path, which the checks above look at on a later
  // visit.
  Free(comp->cname);
  comp->cname = Strdup(last.c_str());
  Free(comp->rname);
  comp->rname = Strdup(path.c_str());
}

}  // namespace globalize
