// Soft partitions: the configuration line, the checks of the component,
// and creation. Nothing reaches the driver or the disk before every check
// has passed; the watermarks are written once the driver holds the unit.
#include <libintl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "meta_base.h"
#include "meta_replicas.h"
#include "meta_sp.h"
#include "meta_sets.h"
#include "sp_listing.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

// A decimal block number of -o or -b: digits only, no sign.
bool read_blocks(const char* s, uint64_t* out) {
  if (s == nullptr || *s < '0' || *s > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  *out = v;
  return true;
}

// The checks every slice of the drive of a component given with -e passes.
int check_drive(mdsetname_t* sp, mdname_t* compnp, md_error_t* ep) {
  if (metaismeta(compnp)) return mddeverror(ep, MDE_DEV_IS_META, compnp->dev, compnp->cname);
  int partno = metagetpartno(compnp, ep);
  if (partno < 0) return -1;
  if (partno != 0) return mderror(ep, MDE_BAD_DRIVE_NAME, compnp->cname);
  for (uint32_t s = 0; s < MD_MAX_PARTS; ++s) {
    md_error_t e = mdnullerror;
    mdname_t* snp = metaslicename(compnp->drivenamep, s, &e);
    if (snp == nullptr) {
      mdclrerror(&e);
      continue;
    }
    if (meta_check_mounted(sp, snp, ep) != 0 || meta_check_swapped(sp, snp, ep) != 0 ||
        meta_check_inmeta(sp, snp, 0, 0, -1, ep) != 0)
      return -1;
    int hasdb = metahasmddb(sp, snp, &e);
    mdclrerror(&e);
    if (hasdb > 0) return mddeverror(ep, MDE_DEV_HAS_DB, snp->dev, snp->cname);
  }
  return 0;
}

// Soft partitions share a slice by its watermarks; one on another slice
// overlapping this one (the whole-disk slice and a slice in it) knows
// nothing of the new one's extents, so that is an overlap.
int sp_on_other_slice(mdsetname_t* sp, mdname_t* compnp, md_error_t* ep) {
  mdnamelist_t* nlp = nullptr;
  if (meta_sp_get_by_component(sp, compnp, &nlp, 0, ep) < 0) return -1;
  int rc = 0;
  for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) {
    md_sp_t* msp = meta_get_sp(sp, p->namep, ep);
    if (msp == nullptr) rc = -1;
    else if (msp->comp_name->dev != compnp->dev)
      rc = mduseerror(ep, MDE_USE_OVERLAP, compnp->dev, p->namep->cname, compnp->cname);
  }
  metafreenamelist(nlp);
  return rc;
}

}  // namespace

extern "C" int meta_check_sp(mdsetname_t* sp, md_sp_t* msp, mdcmdopts_t options, md_error_t* ep) {
  SpListingScope listing;
  mdname_t* compnp = msp->comp_name;
  if (meta_check_inset(sp, compnp, ep) != 0) return -1;
  if ((options & MDCMD_SP_EXTENT_DRIVE) != 0 && check_drive(sp, compnp, ep) != 0) return -1;
  if (meta_check_mounted(sp, compnp, ep) != 0 || meta_check_swapped(sp, compnp, ep) != 0) return -1;
  if (metaismeta(compnp)) {
    md_common_t* cp = meta_get_unit(sp, compnp, ep);
    if (cp == nullptr) return -1;
    if ((cp->capabilities & (MD_CAN_PARENT | MD_CAN_SP)) != (MD_CAN_PARENT | MD_CAN_SP))
      return mdmderror(ep, MDE_MD_BAD_UNIT, mnum_of(compnp), compnp->cname);
    return 0;
  }
  md_error_t e = mdnullerror;
  if (meta_check_inmeta(sp, compnp, 0, 0, -1, &e) == 0) return 0;
  // Soft partitions already on the slice are no objection (a listing that
  // failed is no answer either way).
  md_error_t insp = mdnullerror;
  bool theirs = meta_check_insp(sp, compnp, 0, -1, &insp) != 0 && mdiserror(&insp, MDEC_USE, MDE_USE_REPEATED) &&
                mdiserror(&e, MDEC_USE, MDE_USE_REPEATED);
  mdclrerror(&insp);
  if (!theirs) return mdstealerror(ep, &e), -1;
  mdclrerror(&e);
  return sp_on_other_slice(sp, compnp, ep);
}

extern "C" int meta_create_sp(mdsetname_t* sp, md_sp_t* msp, sp_ext_node_t* reqlist, mdcmdopts_t options,
                              md_error_t* ep) {
  // The checks and the extent list share one listing of the component.
  SpListingScope listing;
  if (meta_check_sp(sp, msp, options, ep) != 0) return -1;
  mdname_t* np = msp->common.name;
  mdname_t* compnp = msp->comp_name;
  if ((options & MDCMD_SP_EXTENT_DRIVE) != 0) {
    if ((options & CMD_DOIT) == 0) return 0;
    sp_listing_forget();
    if (partitiondrive(sp, compnp->drivenamep, ep) != 0) return -1;
    meta_invalidate_name(compnp);
  }
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  md_daddr_t start = metagetstart(sp, compnp, ep);
  if (start < 0) return -1;
  sp_ext_length_t want = msp->extents.extents_val[0].len;
  mdnamelist_t* keynlp = nullptr;
  mdnamelist_t* spnlp = nullptr;
  sp_ext_node_t* list = nullptr;
  void* rec = nullptr;
  uint32_t size = 0;
  bool accepted = false;
  int rc = -1;
  do {
    md_daddr_t csize = 0;
    mdgeom_t geom;
    // The listing the checks made, if it still holds (sp_listing.h): a
    // stale one would place extents over another soft partition's.
    if (meta_sp_get_by_component(sp, compnp, &spnlp, 0, ep) < 0) break;
    if (meta_sp_comp_geom(sp, compnp, &csize, &geom, ep) != 0) break;
    if (csize < 2) {
      mdmderror(ep, MDE_MD_NO_SPACE, 0, compnp->cname);
      break;
    }
    if (meta_sp_extlist_of(sp, compnp, spnlp, 1, EXTFLG_UPDATE, &list, ep) != 0) break;
    if (meta_sp_debug()) {
      meta_sp_printf("meta_create_sp: list of used extents:\n");
      meta_sp_list_dump(list);
    }
    int nexts = 0;
    if ((options & MDCMD_SP_EXTENTS_GIVEN) != 0) {
      if (meta_sp_debug()) {
        meta_sp_printf("meta_create_sp: Dumping -o/-b list:\n");
        meta_sp_list_dump(reqlist);
      }
      nexts = meta_sp_alloc_by_list(sp, np, &list, reqlist);
      if (nexts < 0) {
        mdmderror(ep, MDE_MD_EXTENT_OVERLAP, mnum, np->cname);
        break;
      }
    } else {
      nexts = meta_sp_alloc_by_len(sp, np, &list, want, 0);
      if (nexts < 0) {
        mdmderror(ep, MDE_MD_NO_SPACE, mnum, np->cname);
        break;
      }
    }
    // The component's name is recorded once the extents are found: a
    // refusal above leaves the name space alone, and the listing is not
    // made stale by a change of this command's own.
    if ((options & CMD_DOIT) != 0 && add_key_name(sp, compnp, &keynlp, ep) != 0) break;
    rec = meta_sp_build_record(sp, np, mnum, compnp, start, &geom, list, static_cast<uint32_t>(nexts), want, &size);
    if (meta_sp_debug()) {
      meta_sp_printf("meta_create_sp: printing unit structure\n");
      meta_sp_dump_record(rec);
    }
    if ((options & CMD_DOIT) == 0) {
      rc = 0;
      break;
    }
    md_i_create_unit_t req;
    init_request(req, MD_SP, MD_MIN2SET(mnum));
    req.mnum = mnum;
    req.mdp = reinterpret_cast<uintptr_t>(rec);
    req.size = size;
    if (metaioctl(MD_IOC_CREATE_UNIT, &req, &req.mde, np->cname) != 0) {
      mdstealerror(ep, &req.mde);
      break;
    }
    accepted = true;
    if (meta_sp_update_wm(sp, compnp, list, ep) != 0) break;
    if (meta_sp_setstat(sp, np, MD_SP_OK, ep) != 0) break;
    rc = 0;
  } while (false);
  // Keys stay once the driver holds the unit, whatever failed after.
  if (rc != 0 && !accepted) {
    md_error_t e = mdnullerror;
    del_key_names(sp, keynlp, &e);
    mdclrerror(&e);
  }
  if (rc == 0 && (options & CMD_DOIT) != 0) {
    meta_invalidate_name(compnp);
    meta_invalidate_name(np);
  }
  Free(rec);
  meta_sp_list_free(&list);
  metafreenamelist(spnlp);
  metafreenamelist(keynlp);
  return rc;
}

extern "C" int meta_init_sp(mdsetname_t** spp, int argc, char* argv[], mdcmdopts_t options, md_error_t* ep) {
  if (argc <= 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, nullptr, argc, argv);
  const char* uname = argv[0];
  mdname_t* np = metaname(spp, uname, ep);
  if (np == nullptr || metachkmeta(np, ep) != 0) return -1;
  md_error_t e = mdnullerror;
  if (metagetmiscname(np, &e) != nullptr) return mdmderror(ep, MDE_MD_ALREADY_SETUP, mnum_of(np), np->cname);
  if (!mdiserror(&e, MDEC_MD, MDE_MD_NOT_SETUP)) return mdstealerror(ep, &e), -1;
  mdclrerror(&e);
  --argc, ++argv;
  if (argc <= 0 || std::strcmp(argv[0], "-p") != 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
  --argc, ++argv;
  mdname_t* compnp = nullptr;
  if (argc > 0 && std::strcmp(argv[0], "-e") == 0) {
    options |= MDCMD_SP_EXTENT_DRIVE;
    --argc, ++argv;
    if (argc <= 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
    mddrivename_t* dnp = metadrivename(spp, argv[0], ep);
    if (dnp == nullptr || (compnp = metaslicename(dnp, 0, ep)) == nullptr) return -1;
  } else {
    if (argc <= 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
    if ((compnp = metaname(spp, argv[0], ep)) == nullptr) return -1;
  }
  --argc, ++argv;
  if ((options & CMD_NOLOCK) == 0 && (meta_lock(*spp, 1, ep) != 0 || meta_check_ownership(*spp, ep) != 0)) return -1;
  auto* msp = static_cast<md_sp_t*>(Zalloc(sizeof(md_sp_t)));
  msp->common.name = np;
  msp->common.type = MD_TYPE_SP;
  msp->comp_name = compnp;
  msp->extents.extents_val = static_cast<md_sp_ext_t*>(Zalloc(sizeof(md_sp_ext_t)));
  sp_ext_node_t* reqlist = nullptr;
  int rc = 0;
  if (argc > 0 && argv[0][0] == '-') {
    // Pairs of -o OFFSET -b LENGTH.
    uint32_t seq = 0;
    while (rc == 0 && argc > 0) {
      uint64_t off = 0, len = 0;
      if (std::strcmp(argv[0], "-o") != 0) {
        rc = std::strcmp(argv[0], "-b") == 0 ? meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv)
                                            : meta_cook_syntax(ep, MDE_BAD_OPTION, uname, argc, argv);
        break;
      }
      if (argc < 4 || !read_blocks(argv[1], &off) || std::strcmp(argv[2], "-b") != 0 || !read_blocks(argv[3], &len) ||
          off == 0 || len == 0) {
        rc = meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
        break;
      }
      meta_sp_list_insert(nullptr, nullptr, &reqlist, off, len, EXTTYP_ALLOC, seq++, EXTFLG_UPDATE,
                          meta_sp_cmp_by_offset);
      msp->extents.extents_val[0].len += len;
      argc -= 4, argv += 4;
    }
    // Explicit extents, their watermarks included, must not meet.
    for (sp_ext_node_t* n = reqlist; rc == 0 && n != nullptr && n->ext_next != nullptr; n = n->ext_next)
      if (n->ext_offset + n->ext_length > n->ext_next->ext_offset - 1) rc = meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, 0, nullptr);
    options |= MDCMD_SP_EXTENTS_GIVEN;
  } else if (argc > 0) {
    msp->extents.extents_val[0].len = meta_sp_parse_size(argv[0]);
    if (msp->extents.extents_val[0].len == 0) rc = meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
    --argc, ++argv;
  } else {
    rc = meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
  }
  if (rc == 0 && argc > 0) rc = meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
  if (rc == 0) rc = meta_create_sp(*spp, msp, reqlist, options, ep);
  if (rc == 0 && (options & CMD_PRINT) != 0) {
    std::printf(dgettext(TEXT_DOMAIN, "%s: Soft Partition is setup\n"), np->cname);
    std::fflush(stdout);
  }
  meta_sp_list_free(&reqlist);
  meta_free_sp(msp);
  return rc;
}
