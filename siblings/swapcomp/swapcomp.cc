// swapcomp -c -s set metadevice old new: makes a metadevice (or hot-spare
// pool) of the set use the component path new in place of old, which names
// the same disk by another path. Done through the replace operation of the
// unit's type; a submirror's component is replaced through its mirror.
//
// Exit status: 0 when replaced, 1 on a usage error or a refusal.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "meta_base.h"
#include "meta_names.h"
#include "meta_units.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: %s -c -s set metadevice old-component new-component\n", myname);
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

}  // namespace

int main(int argc, char **argv) {
  md_error_t status = mdnullerror;
  if (md_init(argc, argv, 0, 0, 1, &status) != 0) return fail(&status);
  bool change = false;
  const char *setname = nullptr;
  for (int c; (c = getopt(argc, argv, "cs:")) != -1;) {
    if (c == 'c') change = true;
    else if (c == 's') setname = optarg;
    else return usage();
  }
  if (!change || setname == nullptr || argc - optind != 3) return usage();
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
    rc = hspnp == nullptr ? -1 : meta_hs_replace(tsp, hspnp, oldnp, newnp, CMD_PRINT, &status);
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
