// Mirrors: a configuration line parsed into an in-core mirror, the checks
// of the mirror and of each submirror, and the driver record built from it.
//
// Nothing reaches the driver before every check has passed; names entered
// in the name space for a create that then fails are removed again.
#include <libintl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "meta_base.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

// Plain range test, so it does not depend on the locale and takes negative char values, which
// isdigit() does not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The options and pass number after the submirror names.
int parse_options(const char* uname, md_mirror_t* mirrorp, int& argc, char**& argv, md_error_t* ep) {
  // These remember that an option was seen; the record cannot tell, since the caller has already
  // filled in defaults. -g and -r share rd, so "-g -r" is refused just like "-g -g".
  bool rd = false, wr = false;
  // A lone "-" ends the loop and, not being a digit, falls through to the syntax error at the end.
  while (argc > 0 && argv[0][0] == '-' && argv[0][1] != '\0') {
    const char* opt = argv[0];
    if (std::strcmp(opt, "-g") == 0 || std::strcmp(opt, "-r") == 0) {
      if (rd) return meta_cook_syntax(ep, MDE_BAD_READ_OPT, uname, argc, argv);
      rd = true;
      mirrorp->read_option = opt[1] == 'g' ? MM_RD_GEOMETRIC : MM_RD_FIRST;
    } else if (std::strcmp(opt, "-S") == 0) {
      if (wr) return meta_cook_syntax(ep, MDE_BAD_WRITE_OPT, uname, argc, argv);
      wr = true;
      mirrorp->write_option = MM_WR_SERIAL;
    } else {
      return meta_cook_syntax(ep, MDE_BAD_OPTION, uname, argc, argv);
    }
    --argc, ++argv;
  }
  // Only the first character decides that this is a pass number; name_to_pass_num judges the whole
  // word. It must come last: in "1 -S" the -S is left over and rejected below.
  if (argc > 0 && is_digit(argv[0][0])) {
    if (name_to_pass_num(uname, argv[0], &mirrorp->pass_num, ep) != 0) return -1;
    --argc, ++argv;
  }
  if (argc > 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
  return 0;
}

}  // namespace

// The force flag skips just the mount and swap checks; set membership, capabilities and the parent
// are tested regardless.
extern "C" int meta_check_submirror(mdsetname_t* sp, mdname_t* np, int force, md_error_t* ep) {
  if (metachkmeta(np, ep) != 0) return -1;
  if (!force && (meta_check_mounted(sp, np, ep) != 0 || meta_check_swapped(sp, np, ep) != 0)) return -1;
  if (meta_check_inset(sp, np, ep) != 0) return -1;
  md_common_t* cp = meta_get_unit(sp, np, ep);
  if (cp == nullptr) return -1;
  // The masked value is compared with the whole mask because both capabilities are required; a
  // nonzero test would accept a unit having just one. A unit that already has a parent is refused,
  // so it cannot end up under two.
  if ((cp->capabilities & (MD_CAN_PARENT | MD_CAN_SUB_MIRROR)) != (MD_CAN_PARENT | MD_CAN_SUB_MIRROR) ||
      cp->parent != MD_NO_PARENT)
    return mdmderror(ep, MDE_MD_BAD_UNIT, mnum_of(np), np->cname);
  return 0;
}

// Without CMD_DOIT the submirrors' own state and size are not examined, but slot consistency,
// duplicates, overlaps and option ranges still are.
extern "C" int meta_check_mirror(mdsetname_t* sp, md_mirror_t* mirrorp, mdcmdopts_t options, md_error_t* ep) {
  mdname_t* np = mirrorp->common.name;
  bool any = false;
  for (int i = 0; i < MD_NSUBMIRRORS; ++i) {
    md_submirror_t* smp = &mirrorp->submirrors[i];
    if (smp->sub_name == nullptr) {
      // Free slots may lie between used ones, but a slot without a name must also have state 0.
      if (smp->state != 0) return mdmderror(ep, MDE_MD_BAD_MIRROR, mnum_of(np), np->cname);
      continue;
    }
    any = true;
    if ((options & CMD_DOIT) != 0) {
      if (meta_check_submirror(sp, smp->sub_name, (options & CMD_FORCE) != 0, ep) != 0) return -1;
      md_daddr_t size = metagetsize(smp->sub_name, ep);
      if (size < 0) return -1;
      if (size < 1) return mdsyserror(ep, ENOSPC, smp->sub_name->cname);
    }
    // Comparing with earlier slots alone covers each pair once: slot 2 is checked against 0 and 1.
    for (int j = 0; j < i; ++j) {
      mdname_t* other = mirrorp->submirrors[j].sub_name;
      // Metadevices are whole devices: the same one twice is the overlap.
      if (other != nullptr && metaismeta(other) && metaismeta(smp->sub_name) && other->dev == smp->sub_name->dev)
        return mduseerror(ep, MDE_USE_REPEATED, smp->sub_name->dev, np->cname, smp->sub_name->cname);
      if (other != nullptr && meta_check_overlap(np->cname, smp->sub_name, 0, -1, other, 0, -1, ep) != 0) return -1;
    }
  }
  if (!any) return mdmderror(ep, MDE_MD_BAD_MIRROR, mnum_of(np), np->cname);
  // The unsigned cast lets one comparison reject both ends: -1 would become 4294967295, which is
  // above 2.
  if (static_cast<uint32_t>(mirrorp->read_option) > 2) return mderror(ep, MDE_BAD_READ_OPT, np->cname);
  if (static_cast<uint32_t>(mirrorp->write_option) > 1) return mderror(ep, MDE_BAD_WRITE_OPT, np->cname);
  if (mirrorp->pass_num < 0 || mirrorp->pass_num > 9) return mderror(ep, MDE_BAD_PASS, np->cname);
  return 0;
}

// Builds the driver record even without CMD_DOIT, so that CMD_UPDATE can return the computed size;
// in that case no name is entered and nothing is sent.
extern "C" int meta_create_mirror(mdsetname_t* sp, md_mirror_t* mirrorp, mdcmdopts_t options, md_error_t* ep) {
  if (meta_check_mirror(sp, mirrorp, options, ep) != 0) return -1;
  mdname_t* np = mirrorp->common.name;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  // Zeroed memory matters: free submirror slots and fields not set below go to the driver as 0.
  auto* rec = static_cast<uint8_t*>(Zalloc(MD_MIRROR_REC_SIZE));
  struct timeval now;
  gettimeofday(&now, nullptr);
  mdnamelist_t* keynlp = nullptr;
  int rc = 0;
  uint32_t count = 0, wr_max = 0, rd_max = 0;
  // -1 marks that no submirror has been measured yet.
  md_daddr_t smallest = -1;
  mdgeom_t first_geom{};
  for (int i = 0; rc == 0 && i < MD_NSUBMIRRORS; ++i) {
    mdname_t* snp = mirrorp->submirrors[i].sub_name;
    if (snp == nullptr) continue;
    md_daddr_t size = metagetsize(snp, ep);
    mdgeom_t* geom = size < 0 ? nullptr : metagetgeom(snp, ep);
    // With CMD_DOIT the name is entered before snp->key is copied into the record below. keynlp
    // collects the entries so that a later failure can undo them.
    if (geom == nullptr || ((options & CMD_DOIT) != 0 && add_key_name(sp, snp, &keynlp, ep) != 0)) {
      rc = -1;
      break;
    }
    // The base geometry comes from the first used slot, while the reinstruct values are the maxima
    // over all submirrors.
    if (count == 0) first_geom = *geom;
    if (geom->write_reinstruct > wr_max) wr_max = geom->write_reinstruct;
    if (geom->read_reinstruct > rd_max) rd_max = geom->read_reinstruct;
    // The record slot has the same index as the in-core slot, so gaps are preserved; count holds
    // the number in use.
    md_be32_put(rec, MD_SM_FIELD(i, MD_SM_KEY_OFF), snp->key);
    md_be32_put(rec, MD_SM_FIELD(i, MD_SM_DEV_OFF), snp->dev);
    md_be32_put(rec, MD_SM_FIELD(i, MD_SM_STATE_OFF), SMS_RUNNING);
    md_be32_put(rec, MD_SM_FIELD(i, MD_SM_TIME_OFF), static_cast<uint32_t>(now.tv_sec));
    md_be32_put(rec, MD_SM_FIELD(i, MD_SM_TIME_OFF + 4), static_cast<uint32_t>(now.tv_usec));
    ++count;
    // The mirror can be no larger than its smallest submirror: sizes 2000, 1500 and 1800 give
    // 1500.
    if (smallest < 0 || size < smallest) smallest = size;
  }
  if (rc == 0) {
    md_be32_put(rec, MD_UN_TYPE_OFF, MD_TYPE_MIRROR);
    md_be32_put(rec, MD_UN_SELF_ID_OFF, mnum);
    md_be32_put(rec, MD_UN_ACTUAL_BLOCKS_OFF, static_cast<uint32_t>(smallest));
    md_be32_put(rec, MD_UN_SIZE_OFF, MD_MIRROR_REC_SIZE);
    md_be32_put(rec, MD_UN_PARENT_OFF, MD_NO_PARENT);
    md_be16_put(rec, MD_MIRROR_NSUBMIRRORS_OFF, static_cast<uint16_t>(count));
    md_be32_put(rec, MD_MIRROR_RD_OPT_OFF, static_cast<uint32_t>(mirrorp->read_option));
    md_be32_put(rec, MD_MIRROR_WR_OPT_OFF, static_cast<uint32_t>(mirrorp->write_option));
    md_be16_put(rec, MD_MIRROR_PASS_OFF, static_cast<uint16_t>(mirrorp->pass_num));
    // Must precede the size read below: the total block count is not written by this function
    // itself, and the record started out zeroed.
    meta_setup_geom(rec, &first_geom, wr_max, rd_max, 1);
    if ((options & CMD_UPDATE) != 0) mirrorp->common.size = static_cast<int32_t>(md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF));
  }
  if (rc == 0 && (options & CMD_DOIT) != 0) {
    rc = send_create_unit(MD_MIRROR, mnum, rec, MD_MIRROR_REC_SIZE, np->cname, ep);
  }
  Free(rec);
  // Reached by failures in the loop and by a refused create alike, so the entered names are
  // withdrawn in both cases.
  if (rc != 0) {
    drop_create_keys(sp, keynlp);
  } else if ((options & CMD_DOIT) != 0) {
    // The submirrors now have a parent, but their cached records still say MD_NO_PARENT; left in
    // place, these could let meta_check_submirror accept them for a second mirror.
    for (int i = 0; i < MD_NSUBMIRRORS; ++i)
      if (mirrorp->submirrors[i].sub_name != nullptr) meta_invalidate_name(mirrorp->submirrors[i].sub_name);
    meta_invalidate_name(np);
  }
  metafreenamelist(keynlp);
  return rc;
}

extern "C" int meta_init_mirror(mdsetname_t** spp, int argc, char* argv[], mdcmdopts_t options, md_error_t* ep) {
  const char* uname = nullptr;
  mdname_t* np = init_line_unit(spp, argc, argv, options, &uname, ep);
  if (np == nullptr) return -1;
  // init_line_unit has taken the unit name off the line, so "-m" comes first here. Direct returns
  // are fine up to the allocation; after it, errors go through rc to reach the free at the end.
  if (argc <= 0 || std::strcmp(argv[0], "-m") != 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
  --argc, ++argv;
  if (argc > 0 && argv[0][0] == '-') return meta_cook_syntax(ep, MDE_BAD_OPTION, uname, argc, argv);
  auto* mirrorp = static_cast<md_mirror_t*>(Zalloc(sizeof(md_mirror_t)));
  mirrorp->common.name = np;
  mirrorp->common.type = MD_TYPE_MIRROR;
  mirrorp->read_option = MM_RD_ROUNDROBIN;
  mirrorp->write_option = MM_WR_PARALLEL;
  mirrorp->pass_num = 1;
  int rc = 0;
  int nsub = 0;
  // Names end at the first word starting with "-" or a digit: "d1 d2 -g 2" gives two submirrors
  // and leaves "-g 2" to parse_options. A fifth name is an error.
  for (; rc == 0 && argc > 0 && argv[0][0] != '-' && !is_digit(argv[0][0]); --argc, ++argv) {
    if (nsub == MD_NSUBMIRRORS) {
      rc = mdmderror(ep, MDE_MD_MAX_SUBMIRRORS, mnum_of(np), uname);
      break;
    }
    mdname_t* snp = metaname(spp, argv[0], ep);
    if (snp == nullptr) {
      rc = -1;
      break;
    }
    mirrorp->submirrors[nsub++].sub_name = snp;
  }
  if (rc == 0 && nsub == 0) rc = mdmderror(ep, MDE_MD_FEW_SUBMIRRORS, mnum_of(np), uname);
  // Just a warning: creation goes on, and a single submirror does not trigger it.
  if (rc == 0 && nsub > 1 && (options & CMD_PRINT) != 0)
    std::fprintf(stderr,
                 T("%s: WARNING: This form of mkunit is not recommended.\nThe submirrors may not have the same "
                   "data.\nPlease see ERRORS in mkunit(1M) for additional information.\n"),
                 uname);
  if (rc == 0) rc = parse_options(uname, mirrorp, argc, argv, ep);
  if (rc == 0) rc = meta_create_mirror(*spp, mirrorp, options, ep);
  if (rc == 0 && (options & CMD_PRINT) != 0) {
    std::printf(T("%s: Mirror is setup\n"), np->cname);
    std::fflush(stdout);
  }
  // Runs on success too, since the in-core mirror is merely the input for the create.
  meta_free_mirror(mirrorp);
  return rc;
}
