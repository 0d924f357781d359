// Soft-partition recovery, the repairs: the driver's configuration rebuilt
// from the watermarks on the component, or the watermarks rewritten from
// the driver's records, each after the operator confirms it on standard
// input; and the command's dispatch over the checks and repairs.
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

using namespace mdsprecover;
using namespace mdunits;

namespace {

using ull = unsigned long long;

const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

// Unit numbers taken by this recovery, for the whole process.
std::vector<bool>* claimed = nullptr;

// A number beyond the end of the vector has not been claimed, so asking does not grow it.
bool is_claimed(minor_t mnum) {
  uint32_t u = MD_MIN2UNIT(mnum);
  return claimed != nullptr && u < claimed->size() && (*claimed)[u];
}
// The first claim sizes the vector by the driver's unit count. An error there is dropped, because
// the vector grows on demand for a larger number anyway.
void claim(minor_t mnum) {
  if (claimed == nullptr) {
    md_error_t e = mdnullerror;
    set_t n = meta_get_nunits(&e);
    mdclrerror(&e);
    claimed = new std::vector<bool>(n > 0 ? n : 0);
  }
  uint32_t u = MD_MIN2UNIT(mnum);
  if (u >= claimed->size()) claimed->resize(u + 1);
  (*claimed)[u] = true;
}

// Whether the driver holds a unit of that name.
bool driver_knows(mdname_t* np) {
  // Every failure counts as "not known" here, not just a unit that is not set up.
  // recover_from_disk therefore looks the name up again and examines the error before it uses the
  // name.
  md_error_t e = mdnullerror;
  bool known = metagetmiscname(np, &e) != nullptr;
  mdclrerror(&e);
  return known;
}


// One soft partition found in the watermarks. The nodes in exts belong to the list of
// meta_recover_sp and must outlive this; rec is owned here and is freed at the end of
// recover_from_disk.
struct Recovered {
  mdname_t* np = nullptr;      // the name it is added under
  minor_t mnum = 0;
  std::vector<sp_ext_node_t*> exts;  // in seq order
  bool renamed = false;
  uint64_t length = 0;
  void* rec = nullptr;
  uint32_t size = 0;
};

// A new name from the operator; null when the recovery stops.
mdname_t* ask_new_name(mdsetname_t* sp, const char* old) {
  std::printf(T("WARNING: A soft partition named %s was found in the extent\n"
                "headers, but this name already exists in the statedb configuration.\n"
                "In order to continue recovery you must supply\n"
                "a new name for this soft partition.\n"),
              old);
  // Refusing here, or the end of input below, are the two ways to a null result; an unusable name
  // just asks again.
  if (!confirmed(T("Would you like to continue and supply a new name? (yes/no) "))) return nullptr;
  for (;;) {
    std::fputs(T("Please enter a new name for this soft partition (dXXXX) "), stdout);
    std::fflush(stdout);
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return nullptr;
    line[std::strcspn(line, "\n")] = '\0';
    // Longer answers are cut and not refused: "d12345" is taken as d1234.
    if (std::strlen(line) > 5) line[5] = '\0';  // dXXXX at most
    md_error_t e = mdnullerror;
    // metaname takes the address of a set pointer, so it gets a copy and sp stays the same for the
    // next round.
    mdsetname_t* tsp = sp;
    mdname_t* np = metaname(&tsp, line, &e);
    minor_t mnum = 0;
    if (np == nullptr || !metaismeta(np) || unit_number(np, &mnum, &e) != 0) {
      mdclrerror(&e);
      std::fprintf(stderr, "%s", T("Invalid metadevice name\n"));
      continue;
    }
    // The claims are needed besides the driver's answer: units gathered earlier in this run have
    // numbers the driver does not know yet.
    if (is_claimed(mnum) || driver_knows(np)) {
      std::fprintf(stderr, "%s", T("That name already exists\n"));
      continue;
    }
    return np;
  }
}

// Works in stages: gather the units from the nodes, build their records, show them and ask, then
// create them and set their status. The list must have each owner's nodes next to each other and
// in sequence order, as ondisk_check leaves it. Nothing reaches the disk or the driver's units
// before the operator agrees.
int recover_from_disk(mdsetname_t* sp, mdname_t* compnp, sp_ext_node_t* list, mdcmdopts_t options,
                              md_error_t* ep) {
  if (meta_check_inmeta(sp, compnp, 0, 0, -1, ep) != 0) return failed(compnp, ep);
  md_daddr_t start = metagetstart(sp, compnp, ep);
  md_daddr_t size = 0;
  mdgeom_t geom;
  if (start < 0 || meta_sp_comp_geom(sp, compnp, &size, &geom, ep) != 0) return failed(compnp, ep);
  std::vector<Recovered> units;
  mdnamelist_t* keynlp = nullptr;
  bool any_created = false;
  int rc = 0;
  for (sp_ext_node_t* n = list; n != nullptr && rc == 0; n = n->ext_next) {
    if (n->ext_type != EXTTYP_ALLOC || n->ext_namep == nullptr) continue;
    // Compared with the name in the first node and not with np, which may already be the
    // operator's new name while the nodes still carry the old one.
    if (!units.empty() && std::strcmp(units.back().exts.front()->ext_namep->cname, n->ext_namep->cname) == 0) {
      units.back().exts.push_back(n);
      // As in the driver record, the first block of a node is not data: nodes of 1001 and 501
      // blocks make a unit of 1500.
      units.back().length += n->ext_length - 1;
      continue;
    }
    Recovered r;
    r.exts.push_back(n);
    r.length = n->ext_length - 1;
    r.np = n->ext_namep;
    minor_t mnum = 0;
    if (unit_number(r.np, &mnum, ep) != 0) {
      rc = -1;
      break;
    }
    if (is_claimed(mnum) || driver_knows(r.np)) {
      r.np = ask_new_name(sp, n->ext_namep->cname);
      if (r.np == nullptr || unit_number(r.np, &mnum, ep) != 0) {
        rc = -1;
        break;
      }
      r.renamed = true;
    } else {
      // driver_knows has said no, but that can also hide a failed request. Only "not set up"
      // proves the name free; any other error stops the recovery.
      md_error_t e = mdnullerror;
      if (metagetmiscname(r.np, &e) == nullptr && !mdiserror(&e, MDEC_MD, MDE_MD_NOT_SETUP)) {
        mdstealerror(ep, &e);
        rc = -1;
        break;
      }
      mdclrerror(&e);
    }
    // Claimed as soon as it is settled, so that neither a later unit in the list nor a name typed
    // for one can take the same number.
    claim(mnum);
    r.mnum = mnum;
    // Each unit adds its own name record for the component. A run without CMD_DOIT adds none, so
    // it has none to take back.
    if ((options & CMD_DOIT) != 0 && add_key_name(sp, compnp, &keynlp, ep) != 0) {
      rc = -1;
      break;
    }
    units.push_back(r);
  }
  if (rc == 0) {
    // The driver records, built from the extents with their positions.
    for (Recovered& r : units) {
      // The nodes are copied under the name the unit will have, since meta_sp_build_record matches
      // by name and would find nothing under the old one. They are renumbered from 0 as well: the
      // disk check only requires consecutive numbers, so 3 and 4 become 0 and 1 and fit a record
      // with two slots.
      sp_ext_node_t* own = nullptr;
      uint32_t i = 0;
      for (sp_ext_node_t* x : r.exts)
        meta_sp_list_insert(sp, r.np, &own, x->ext_offset, x->ext_length, EXTTYP_ALLOC, i++, EXTFLG_UPDATE,
                            meta_sp_cmp_by_offset);
      r.rec = meta_sp_build_record(sp, r.np, r.mnum, compnp, start, &geom, own,
                                   static_cast<uint32_t>(r.exts.size()), r.length, &r.size);
      // The unit enters the driver as recovering and becomes MD_SP_OK only after every unit has
      // been created and every renamed one has its watermarks written.
      md_be32_put(r.rec, MD_SP_STATUS_OFF, MD_SP_RECOVER);
      meta_sp_list_free(&own);
    }
    std::fputs(T("The following soft partitions were found and will be added to\n"
                  "your metadevice configuration.\n"), stdout);
    std::printf("%5s %15s %18s\n", T("Name"), T("Size"), T("No. of Extents"));
    for (const Recovered& r : units)
      std::printf("%5s%d %15llu %9d\n", "d", static_cast<int>(MD_MIN2UNIT(r.mnum)), static_cast<ull>(r.length),
                  static_cast<int>(r.exts.size()));
    // Without CMD_DOIT the run ends after the table. That and a "no" from the operator are both
    // successes, and rc stays 0.
    bool go = (options & CMD_DOIT) != 0;
    if (go) {
      std::fputs(T("WARNING: You are about to add one or more soft partition\n"
                    "metadevices to your metadevice configuration.  If there\n"
                    "appears to be an error in the soft partition(s) displayed\n"
                    "above, do NOT proceed with this recovery operation.\n"), stdout);
      go = confirmed(T("Are you sure you want to do this (yes/no)? "));
    }
    if (!go) {
      if ((options & CMD_PRINT) != 0) std::printf(T("%s: Soft Partitions NOT recovered from device.\n"), compnp->cname);
    } else {
      // Only units the driver accepted are collected, for the single status request at the end.
      std::vector<minor_t> created;
      for (Recovered& r : units) {
        md_i_create_unit_t req;
        init_request(req, MD_SP, MD_MIN2SET(r.mnum));
        req.mnum = r.mnum;
        req.mdp = reinterpret_cast<uintptr_t>(r.rec);
        req.size = r.size;
        // A refused unit ends the loop. Units created before it stay in the driver, and
        // any_created then keeps the component's name records they depend on.
        if (metaioctl(MD_IOC_CREATE_UNIT, &req, &req.mde, r.np->cname) != 0) {
          mdclrerror(&req.mde);
          std::fprintf(stderr, T("%s: Error committing record to statedb.\n"), r.np->cname);
          rc = -1;
          break;
        }
        created.push_back(r.mnum);
        any_created = true;
        // The watermarks on disk still hold the old name. They are rewritten only after the driver
        // has accepted the new one, so a refused unit leaves its watermarks untouched.
        if (r.renamed) {
          sp_ext_node_t* marks = nullptr;
          for (sp_ext_node_t* x : r.exts)
            meta_sp_list_insert(sp, r.np, &marks, x->ext_offset, x->ext_length, EXTTYP_ALLOC, x->ext_seq,
                                EXTFLG_UPDATE, meta_sp_cmp_by_offset);
          md_error_t e = mdnullerror;
          int wm = meta_sp_update_wm(sp, compnp, marks, &e);
          mdclrerror(&e);
          meta_sp_list_free(&marks);
          if (wm != 0) {
            std::fprintf(stderr, T("%s: Error updating extent headers on disk.\n"), r.np->cname);
            rc = -1;
            break;
          }
        }
      }
      if (rc == 0) {
        md_error_t e = mdnullerror;
        if (meta_sp_setstat_list(sp, created.data(), static_cast<uint32_t>(created.size()), MD_SP_OK,
                                 compnp->cname, &e) != 0) {
          mdclrerror(&e);
          std::fprintf(stderr, "%s", T("Error updating status on recovered soft partitions.\n"));
          rc = -1;
        } else if ((options & CMD_PRINT) != 0) {
          std::printf(T("%s: Soft Partitions recovered from device.\n"), compnp->cname);
        }
      }
    }
  }
  // The stages above leave their loops with break and not with return, so that the records and the
  // key names are released here on failure too.
  for (Recovered& r : units) Free(r.rec);
  // The component's names stay only for units the driver now holds.
  if (keynlp != nullptr && !any_created) {
    // The cleanup has its own error record, so it cannot replace the one in ep that says why the
    // recovery stopped.
    md_error_t e = mdnullerror;
    del_key_names(sp, keynlp, &e);
    mdclrerror(&e);
  }
  metafreenamelist(keynlp);
  std::fflush(stdout);
  return rc != 0 ? failed(compnp, ep) : 0;
}

// The opposite direction: the driver's records are the source and the extent headers on the
// component are overwritten. The listing is made with refresh, so it comes from the driver and not
// from a kept one.
int recover_to_disk(mdsetname_t* sp, mdname_t* compnp, mdcmdopts_t options, md_error_t* ep) {
  mdnamelist_t* nlp = nullptr;
  int n = meta_sp_get_by_component(sp, compnp, &nlp, 1, ep);
  // An empty listing is a failure as well, since there would be nothing to write the headers from.
  if (n <= 0) {
    metafreenamelist(nlp);
    return failed(compnp, ep);
  }
  sp_ext_node_t* list = nullptr;
  int rc = meta_sp_extlist_of(sp, compnp, nlp, 1, 0, &list, ep);
  std::vector<minor_t> minors;
  for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) {
    minor_t mnum = 0;
    if (unit_number(p->namep, &mnum, ep) != 0) rc = -1;
    minors.push_back(mnum);
  }
  metafreenamelist(nlp);
  if (rc != 0) {
    meta_sp_list_free(&list);
    return failed(compnp, ep);
  }
  // The flag goes on every node that is not reserved, so the rewrite covers the rest of the chain
  // and not just the allocated extents.
  for (sp_ext_node_t* x = list; x != nullptr; x = x->ext_next)
    if (x->ext_type != EXTTYP_RESERVED) x->ext_flags |= EXTFLG_UPDATE;
  if (verbose(options)) {
    std::printf(T("Updating extent headers on device %s from statedb.\n\n"), compnp->cname);
    std::printf("%s", T("The following extent headers will be written:\n"));
    meta_sp_list_print(stdout, list);
  }
  bool go = (options & CMD_DOIT) != 0;
  if (go) {
    std::printf(T("\nWARNING: You are about to overwrite portions of %s\n"
                  "with soft partition metadata. The extent headers will be\n"
                  "written to match the existing statedb configuration.  If\n"
                  "the device was not previously setup with this\n"
                  "configuration, data loss may result.\n\n"),
                compnp->cname);
    go = confirmed(T("Are you sure you want to do this (yes/no)? "));
  }
  if (!go) {
    if ((options & CMD_PRINT) != 0) std::printf(T("%s: Soft Partitions NOT recovered from statedb\n"), compnp->cname);
    meta_sp_list_free(&list);
    std::fflush(stdout);
    return 0;
  }
  uint32_t count = static_cast<uint32_t>(minors.size());
  // The order matters: units are marked recovering first, then the headers are written, and only
  // then does the status return to MD_SP_OK. If marking fails, no header is written; if writing
  // fails, the units stay marked as recovering.
  if (meta_sp_setstat_list(sp, minors.data(), count, MD_SP_RECOVER, compnp->cname, ep) != 0 ||
      meta_sp_update_wm(sp, compnp, list, ep) != 0) {
    rc = -1;
  } else {
    if ((options & CMD_PRINT) != 0) std::printf(T("%s: Soft Partitions recovered from statedb\n"), compnp->cname);
    rc = meta_sp_setstat_list(sp, minors.data(), count, MD_SP_OK, compnp->cname, ep);
  }
  meta_sp_list_free(&list);
  std::fflush(stdout);
  return rc;
}

}  // namespace
// With "-d" the disk is the source and the driver gets the units; with "-m" the driver is the
// source and the disk gets the headers. With no argument both views are checked and compared, and
// nothing is repaired. A repair starts only after its source has passed its own check.
extern "C" int meta_recover_sp(mdsetname_t* sp, mdname_t* compnp, int argc, char* argv[], mdcmdopts_t options,
                               md_error_t* ep) {
  if (argc >= 2) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, compnp->cname, argc, argv);
  sp_ext_node_t* list = nullptr;
  mdnamelist_t* nlp = nullptr;
  int rc = 0;
  if (argc == 1 && std::strcmp(argv[0], "-d") == 0) {
    rc = ondisk_check(sp, compnp, options, &list, ep);
    if (rc == 0) rc = recover_from_disk(sp, compnp, list, options, ep);
  } else if (argc == 1 && std::strcmp(argv[0], "-m") == 0) {
    // The listing in nlp is only for the check; recover_to_disk makes its own.
    rc = driver_check(sp, compnp, options, &nlp, ep);
    if (rc == 0) rc = recover_to_disk(sp, compnp, options, ep);
  } else if (argc == 1) {
    rc = meta_cook_syntax(ep, MDE_SYNTAX_ERR, compnp->cname, argc, argv);
  } else {
    rc = ondisk_check(sp, compnp, options, &list, ep);
    if (rc == 0) rc = driver_check(sp, compnp, options, &nlp, ep);
    if (rc == 0) rc = meta_sp_validate_wm_and_unit(sp, compnp, options, ep);
  }
  // Both lists are released here whatever the outcome, because the checks can fail after filling
  // them and leave them to their caller.
  meta_sp_list_free(&list);
  metafreenamelist(nlp);
  return rc;
}
