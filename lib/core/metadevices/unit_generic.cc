// Operations on any unit: dispatch on the driver module to the type's
// print, reset and init operations, clearing and printing everything of a
// set in the order stacking needs, and growth carried up the stack.
#include <cstring>

#include "meta_base.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

// Routes work on a unit of unknown type to the code for its type, using the driver module name
// from metagetmiscname as the key. Printing and resetting by name go to the type's own function,
// while meta_reset and meta_concat_generic send one request straight to the driver for a single
// unit. The whole-set functions call the types in a fixed order and differ on failure: clearing
// stops at once, printing carries on. meta_init_name has no unit to ask yet and chooses by the
// arguments instead.
bool is(const char* misc, const char* module) { return std::strcmp(misc, module) == 0; }

int unknown_type(mdname_t* np, md_error_t* ep) {
  minor_t mnum = 0;
  md_error_t e = mdnullerror;
  // If the number can't be read, 0 is reported; that lookup's own error is dropped so the caller
  // sees the unknown type.
  if (unit_number(np, &mnum, &e) != 0) mdclrerror(&e);
  return mdmderror(ep, MDE_MD_UNKNOWN_TYPE, mnum, np->cname);
}

}  // namespace

// Just the trans printer receives nlpp, to which it adds the unit's log; for other types the list
// is left as it was. The metadevice check comes first because a plain slice has no driver module
// to dispatch on.
extern "C" int meta_print_name(mdsetname_t* sp, mdname_t* np, const char* fname, FILE* fp, mdprtopts_t options,
                               mdnamelist_t** nlpp, md_error_t* ep) {
  if (metachkmeta(np, ep) != 0) return -1;
  const char* misc = metagetmiscname(np, ep);
  if (misc == nullptr) return -1;
  if (is(misc, MD_TRANS)) return meta_trans_print(sp, np, fname, fp, options, nlpp, ep);
  if (is(misc, MD_MIRROR)) return meta_mirror_print(sp, np, fname, fp, options, ep);
  if (is(misc, MD_RAID)) return meta_raid_print(sp, np, fname, fp, options, ep);
  if (is(misc, MD_STRIPE)) return meta_stripe_print(sp, np, fname, fp, options, ep);
  if (is(misc, MD_SP)) return meta_sp_print(sp, np, fname, fp, options, ep);
  return unknown_type(np, ep);
}

// Hands the unit to its type's reset with the caller's options unchanged, unlike meta_reset, which
// issues the driver's clear request directly.
extern "C" int meta_reset_by_name(mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, md_error_t* ep) {
  if (metachkmeta(np, ep) != 0) return -1;
  const char* misc = metagetmiscname(np, ep);
  if (misc == nullptr) return -1;
  if (is(misc, MD_STRIPE)) return meta_stripe_reset(sp, np, options, ep);
  if (is(misc, MD_MIRROR)) return meta_mirror_reset(sp, np, options, ep);
  if (is(misc, MD_TRANS)) return meta_trans_reset(sp, np, options, ep);
  if (is(misc, MD_RAID)) return meta_raid_reset(sp, np, options, ep);
  if (is(misc, MD_SP)) return meta_sp_reset(sp, np, options, ep);
  return unknown_type(np, ep);
}

// Clears exactly one unit. CMD_FORCE is the one option that reaches the driver; CMD_RECURSE has no
// effect here, so walking down a stack is up to the caller.
extern "C" int meta_reset(mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, md_error_t* ep) {
  const char* misc = metagetmiscname(np, ep);
  if (misc == nullptr) return -1;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  md_i_clear_unit_t req;
  init_request(req, misc, sp->setno);
  req.mnum = mnum;
  req.force = (options & CMD_FORCE) != 0 ? 1 : 0;
  // The driver reports failure inside the request, so the error has to be moved to ep before req
  // goes out of scope.
  if (metaioctl(MD_IOC_CLEAR_UNIT, &req, &req.mde, np->cname) != 0) return mdstealerror(ep, &req.mde), -1;
  return 0;
}

extern "C" int meta_reset_all(mdsetname_t* sp, mdcmdopts_t options, md_error_t* ep) {
  // A null name in the calls below stands for all units of that type in the set.
  options |= CMD_RECURSE;
  // Top of the stacks first; soft partitions stand above and below the
  // other types, so they are cleared before and after them.
  if (meta_trans_reset(sp, nullptr, options, ep) != 0) return -1;
  if (meta_sp_reset(sp, nullptr, options, ep) != 0) return -1;
  if (meta_raid_reset(sp, nullptr, options, ep) != 0) return -1;
  if (meta_mirror_reset(sp, nullptr, options, ep) != 0) return -1;
  if (meta_stripe_reset(sp, nullptr, options, ep) != 0) return -1;
  if (meta_hsp_reset(sp, nullptr, options, ep) != 0) return -1;
  if (meta_sp_reset(sp, nullptr, options, ep) != 0) return -1;
  return 0;
}

extern "C" int meta_print_all(mdsetname_t* sp, const char* fname, FILE* fp, mdprtopts_t options, md_error_t* ep) {
  md_error_t scratch = mdnullerror;
  int rc = 0;
  // Every step runs; the first failure's error is the caller's.
  auto step = [&](auto&& print) {
    // rc is still 0 until a step fails, so ep serves up to and including the first failure; after
    // that scratch takes the errors.
    md_error_t* e = rc == 0 ? ep : &scratch;
    if (print(e) != 0) rc = -1;
  };
  // Filled by the trans step and read by the logs step, so those two can't be swapped. The lambda
  // reads lognlp when it runs, after the trans step has set it.
  mdnamelist_t* lognlp = nullptr;
  step([&](md_error_t* e) { return meta_trans_print(sp, nullptr, fname, fp, options, &lognlp, e); });
  step([&](md_error_t* e) { return meta_logs_print(sp, lognlp, fname, fp, options, e); });
  step([&](md_error_t* e) { return meta_mirror_print(sp, nullptr, fname, fp, options, e); });
  step([&](md_error_t* e) { return meta_raid_print(sp, nullptr, fname, fp, options, e); });
  step([&](md_error_t* e) { return meta_stripe_print(sp, nullptr, fname, fp, options, e); });
  step([&](md_error_t* e) { return meta_sp_print(sp, nullptr, fname, fp, options, e); });
  step([&](md_error_t* e) { return meta_hsp_print(sp, nullptr, fname, fp, options, e); });
  metafreenamelist(lognlp);
  mdclrerror(&scratch);
  return rc;
}

extern "C" int meta_concat_generic(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  const char* misc = metagetmiscname(np, ep);
  if (misc == nullptr) return -1;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  md_i_grow_unit_t req;
  init_request(req, misc, sp->setno);
  req.mnum = mnum;
  int rc = metaioctl(MD_IOC_GROW_UNIT, &req, &req.mde, np->cname);
  if (rc != 0) mdstealerror(ep, &req.mde);
  // Done even when the request failed, so that the next read of this unit fetches its record
  // again. Without it, meta_concat_parent would go on from the unit as it was before growing.
  meta_invalidate_name(np);
  return rc == 0 ? 0 : -1;
}

// Grows the units above np, not np itself, which the caller must have grown beforehand. For a
// stripe d10 under mirror d20 under trans d30, it grows d20, then d30, and returns 0 when d30
// proves to have no parent.
extern "C" int meta_concat_parent(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  for (;;) {
    md_common_t* cp = meta_get_unit(sp, np, ep);
    if (cp == nullptr) return -1;
    // With several parents there is no single unit to go on to, so the climb ends here as a
    // success.
    if (cp->parent == MD_NO_PARENT || cp->parent == MD_MULTI_PARENT) return 0;
    // The lookup takes the set by address, so it gets a copy and sp stays the same for the rest of
    // the climb.
    mdsetname_t* tsp = sp;
    mdname_t* pnp = metamnumname(&tsp, cp->parent, 0, ep);
    if (pnp == nullptr) return -1;
    if (!metaismeta(pnp)) return 0;
    const char* misc = metagetmiscname(pnp, ep);
    if (misc == nullptr) return -1;
    // A soft partition keeps its size when the device under it grows.
    if (is(misc, MD_SP)) return 0;
    if (meta_concat_generic(sp, pnp, ep) != 0) return -1;
    // Moves up only after the parent has grown, since each level takes its new size from the one
    // below. A failure midway leaves the lower levels grown.
    np = pnp;
  }
}

extern "C" int meta_init_name(mdsetname_t** spp, int argc, char* argv[], mdcmdopts_t options, md_error_t* ep) {
  if (argc >= 1 && argv[0] != nullptr) {
    // Tested before the argument count, because a hot spare pool may be given by name alone, while
    // a metadevice needs at least one more argument.
    if (is_hspname(argv[0])) return meta_init_hsp(spp, argc, argv, options, ep);
    if (is_metaname(argv[0]) && argc >= 2) {
      if (std::strcmp(argv[1], "-m") == 0) return meta_init_mirror(spp, argc, argv, options, ep);
      if (std::strcmp(argv[1], "-t") == 0) return meta_init_trans(spp, argc, argv, options, ep);
      if (std::strcmp(argv[1], "-r") == 0) return meta_init_raid(spp, argc, argv, options, ep);
      if (std::strcmp(argv[1], "-p") == 0) return meta_init_sp(spp, argc, argv, options, ep);
      // Any other second argument is taken as the start of a stripe definition, so a mistyped
      // option such as "-x" is left for the stripe parser to judge.
      return meta_init_stripe(spp, argc, argv, options, ep);
    }
  }
  // Reached with no arguments, a first word that is neither kind of name, or a metadevice name
  // standing alone.
  return meta_cook_syntax(ep, MDE_SYNTAX_ERR, nullptr, argc, argv);
}
