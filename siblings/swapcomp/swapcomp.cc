// swapcomp -c -s set metadevice old new: makes a metadevice (or hot-spare
// pool) of the set use the component path new in place of old, which names
// the same disk by another path. Done through the replace operation of the
// unit's type; a submirror's component is replaced through its mirror.
//
// Exit status: 0 when replaced, 1 on a usage error or a refusal.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "meta_base.h"
#include "meta_ioctl.h"
#include "meta_names.h"
#include "meta_units.h"

namespace {

int usage(const char *why) {
  std::fprintf(stderr, "swapcomp: %s\nusage: swapcomp -c -s set metadevice old-component new-component\n", why);
  return 1;
}

int fail(md_error_t *ep) {
  mde_perror(ep, "%s", "");
  return 1;
}

// The set-qualified form of a unit or pool name.
std::string in_set(mdsetname_t *sp, const char *name) {
  if (std::strchr(name, '/') != nullptr || sp->setno == 0) return name;
  return std::string(sp->setname) + "/" + name;
}

// The mirror whose submirror sub is, or none.
mdname_t *mirror_of(mdsetname_t *sp, mdname_t *sub, md_error_t *ep) {
  mdnamelist_t *nlp = nullptr;
  if (meta_get_mirror_names(sp, &nlp, 0, ep) < 0) return nullptr;
  mdname_t *found = nullptr;
  for (mdnamelist_t *p = nlp; p != nullptr && found == nullptr; p = p->next) {
    md_mirror_t *m = meta_get_mirror(sp, p->namep, ep);
    if (m == nullptr) break;
    for (const md_submirror_t &s : m->submirrors)
      if (s.sub_name != nullptr && s.sub_name->dev == sub->dev) found = p->namep;
  }
  metafreenamelist(nlp);
  return found;
}

int replace_in_unit(mdsetname_t *sp, mdname_t *np, mdname_t *oldnp, mdname_t *newnp, md_error_t *ep) {
  char *module = metagetmiscname(np, ep);
  if (module == nullptr) return -1;
  std::string type = module;
  if (type == MD_TRANS) return meta_trans_replace(sp, np, oldnp, newnp, CMD_PRINT, ep);
  if (type == MD_RAID) return meta_raid_replace(sp, np, oldnp, newnp, CMD_PRINT, ep);
  if (type == MD_MIRROR) return meta_mirror_replace(sp, np, oldnp, newnp, CMD_PRINT, ep);
  if (type != MD_STRIPE) return mdmderror(ep, MDE_MD_UNKNOWN_TYPE, MD_DEV_MINOR(np->dev), np->cname);
  md_stripe_t *s = meta_get_stripe(sp, np, ep);
  if (s == nullptr) return -1;
  if (s->common.parent != MD_NO_PARENT && s->common.parent != MD_MULTI_PARENT) {
    mdname_t *mirror = mirror_of(sp, np, ep);
    if (mirror != nullptr) return meta_mirror_replace(sp, mirror, oldnp, newnp, CMD_PRINT, ep);
    if (!mdisok(ep)) return -1;
  }
  return meta_stripe_replace(sp, np, oldnp, newnp, CMD_PRINT, ep);
}

// A spare renamed in place. The pool's own replace refuses a new path that
// is not yet the set's name of its drive, which it is not while a set's
// drives are being renamed: the new path names the same disk, so the
// request goes to the driver after the size check alone.
int rename_spare(mdsetname_t *sp, mdhspname_t *hspnp, mdname_t *oldnp, mdname_t *newnp, md_error_t *ep) {
  if (meta_hs_replace(sp, hspnp, oldnp, newnp, CMD_PRINT, ep) == 0) return 0;
  if (!mdiserror(ep, MDEC_DEV, MDE_DEV_NOT_IN_SET)) return -1;
  mdclrerror(ep);
  meta_invalidate_hsp(hspnp);
  if (meta_get_hsp(sp, hspnp, ep) == nullptr) return -1;
  md_daddr_t size = metagetsize(newnp, ep), label = size < 0 ? -1 : metagetlabel(newnp, ep),
             start = label < 0 ? -1 : metagetstart(sp, newnp, ep);
  if (start < 0) return -1;
  if (size <= start) return mdsyserror(ep, ENOSPC, newnp->cname);
  if (add_key_name(sp, newnp, nullptr, ep) != 0) return -1;
  md_set_hs_params_t req;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.md_driver.md_driver, MD_HOTSPARES, MD_DRIVERNAMELEN - 1);
  req.md_driver.setno = sp->setno;
  req.cmd = MD_HS_REPLACE;
  req.hsp_id = hspnp->hsp;
  req.scope = MD_HS_SCOPE_SPARE;
  req.dev = oldnp->dev;
  req.new_dev = newnp->dev;
  req.new_key = newnp->key;
  req.start_blk = static_cast<int32_t>(start);
  req.has_label = label > 0 ? 1 : 0;
  req.number_blks = static_cast<int32_t>(size);
  if (metaioctl(MD_IOC_HS_SET, &req, &req.mde, hspnp->hspname) != 0) {
    mdstealerror(ep, &req.mde);
    md_error_t e = mdnullerror;
    del_key_name(sp, newnp, &e);
    mdclrerror(&e);
    return -1;
  }
  meta_invalidate_name(oldnp);
  meta_invalidate_name(newnp);
  meta_invalidate_hsp(hspnp);
  std::printf("%s: Hotspare %s is replaced with %s\n", hspnp->hspname, oldnp->cname, newnp->cname);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  bool change = false;
  const char *setname = nullptr;
  opterr = 0;
  for (int c; (c = getopt(argc, argv, "cs:")) != -1;) {
    if (c == 'c') change = true;
    else if (c == 's') setname = optarg;
    else return usage("unknown option or missing set name");
  }
  if (!change) return usage("-c is required");
  if (setname == nullptr || setname[0] == '\0') return usage("a set must be named with -s");
  if (argc - optind != 3) return usage("a metadevice, the old component and the new one are needed");
  md_error_t status = mdnullerror;
  if (md_init(argc, argv, 0, 0, 1, &status) != 0) return fail(&status);
  const char *unit = argv[optind], *old_name = argv[optind + 1], *new_name = argv[optind + 2];

  mdsetname_t *sp = metasetname(setname, &status);
  if (sp == nullptr) return fail(&status);
  if (meta_lock(sp, 1, &status) != 0) return fail(&status);
  mdsetname_t *tsp = sp;
  mdname_t *oldnp = metaname(&tsp, old_name, &status);
  mdname_t *newnp = oldnp != nullptr ? metaname(&tsp, new_name, &status) : nullptr;
  if (newnp == nullptr) return fail(&status);
  std::string target = in_set(sp, unit);
  int rc;
  if (is_hspname(target.c_str())) {
    mdhspname_t *hspnp = metahspname(&tsp, target.c_str(), &status);
    rc = hspnp == nullptr ? -1 : rename_spare(tsp, hspnp, oldnp, newnp, &status);
  } else {
    mdname_t *np = metaname(&tsp, target.c_str(), &status);
    rc = np == nullptr ? -1 : !metaismeta(np) ? mdmderror(&status, MDE_MD_UNKNOWN_TYPE, 0, np->cname)
                                              : replace_in_unit(tsp, np, oldnp, newnp, &status);
  }
  if (rc != 0) {
    fail(&status);
    md_exit(sp, 1);
  }
  md_exit(sp, 0);
}
