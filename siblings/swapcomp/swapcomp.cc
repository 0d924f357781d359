// swapcomp -c -s set metadevice old new: makes a metadevice (or hot-spare
// pool) of the set use the component path new in place of old, which names
// the same slice by another path (its device-identity name). The unit's
// data, states, spares standing in and resyncs stay as they are; a path of
// another slice is refused. A mirror's name finds the submirror that holds
// the component.
//
// Exit status: 0 when renamed, 1 on a usage error or a refusal.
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

// The driver refused a rename: its error is the result, and the new name's
// key, entered for the rename, goes again.
int refused(mdsetname_t *sp, mdname_t *newnp, md_error_t *driver_error, md_error_t *ep) {
  mdstealerror(ep, driver_error);
  md_error_t e = mdnullerror;
  del_key_name(sp, newnp, &e);
  mdclrerror(&e);
  return -1;
}

// The old and new paths name one slice, so the driver only renames: a
// replace would fill the new device again, restart resyncs and refuse a
// degraded unit, none of which suits a change of name.
int rename_in_unit(mdsetname_t *sp, mdname_t *np, mdname_t *oldnp, mdname_t *newnp, md_error_t *ep) {
  char *module = metagetmiscname(np, ep);
  if (module == nullptr) return -1;
  std::string type = module;
  if (type != MD_STRIPE && type != MD_MIRROR && type != MD_RAID && type != MD_TRANS)
    return mdmderror(ep, MDE_MD_UNKNOWN_TYPE, MD_DEV_MINOR(np->dev), np->cname);
  if (oldnp->dev == MD_NODEV) return mdsyserror(ep, ENODEV, oldnp->cname);
  if (add_key_name(sp, newnp, nullptr, ep) != 0) return -1;
  md_replace_params_t req;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.md_driver.md_driver, module, MD_DRIVERNAMELEN - 1);
  req.md_driver.setno = sp->setno;
  req.cmd = MD_RENAME_COMP;
  req.mnum = MD_DEV_MINOR(np->dev);
  req.old_dev = oldnp->dev;
  req.new_dev = newnp->dev;
  req.new_key = newnp->key;
  if (metaioctl(MD_IOC_REPLACE_COMP, &req, &req.mde, np->cname) != 0) {
    return refused(sp, newnp, &req.mde, ep);
  }
  meta_invalidate_name(oldnp);
  meta_invalidate_name(newnp);
  meta_invalidate_name(np);
  std::printf("%s: device %s is renamed %s\n", np->cname, oldnp->cname, newnp->cname);
  return 0;
}

// A spare renamed in every pool that has it, in use or not.
int rename_spare(mdsetname_t *sp, mdhspname_t *hspnp, mdname_t *oldnp, mdname_t *newnp, md_error_t *ep) {
  meta_invalidate_hsp(hspnp);
  if (meta_get_hsp(sp, hspnp, ep) == nullptr) return -1;
  if (oldnp->dev == MD_NODEV) return mdsyserror(ep, ENODEV, oldnp->cname);
  if (add_key_name(sp, newnp, nullptr, ep) != 0) return -1;
  md_set_hs_params_t req;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.md_driver.md_driver, MD_HOTSPARES, MD_DRIVERNAMELEN - 1);
  req.md_driver.setno = sp->setno;
  req.cmd = MD_HS_RENAME;
  req.hsp_id = hspnp->hsp;
  req.scope = MD_HS_SCOPE_SPARE;
  req.dev = oldnp->dev;
  req.new_dev = newnp->dev;
  req.new_key = newnp->key;
  if (metaioctl(MD_IOC_HS_SET, &req, &req.mde, hspnp->hspname) != 0) {
    return refused(sp, newnp, &req.mde, ep);
  }
  meta_invalidate_name(oldnp);
  meta_invalidate_name(newnp);
  meta_invalidate_hsp(hspnp);
  std::printf("%s: Hotspare %s is renamed %s\n", hspnp->hspname, oldnp->cname, newnp->cname);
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
                                              : rename_in_unit(tsp, np, oldnp, newnp, &status);
  }
  if (rc != 0) {
    fail(&status);
    md_exit(sp, 1);
  }
  md_exit(sp, 0);
}
