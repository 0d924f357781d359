// unitcfg's trans verbs: a log attached, a log detached (forced: the
// mounted file system is write-locked meanwhile, and a postponed detach is
// reported as such).
#include "trans_verbs.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "meta_base.h"

namespace unitcfg {
namespace {

int usage() {
  std::fprintf(stderr,
               "usage: unitcfg [-s set] logattach unit log\n"
               "       unitcfg [-s set] logdetach [-f] unit\n");
  return 2;
}

// Clears the error once it is printed, so the returned 1 is all the caller needs.
int fail(md_error_t* ep) {
  mde_perror(ep, "");
  mdclrerror(ep);
  return 1;
}

}  // namespace

bool is_trans_verb(const std::string& verb) { return verb == "logattach" || verb == "logdetach"; }

// A lookup error is dropped and reads as false; replace in unitcfg.cc asks this before it tries
// the RAID and mirror tests.
bool is_trans_unit(mdname_t* np) {
  if (!metaismeta(np)) return false;
  md_error_t e = mdnullerror;
  const char* misc = metagetmiscname(np, &e);
  mdclrerror(&e);
  return misc != nullptr && std::strcmp(misc, MD_TRANS) == 0;
}

int trans_verb(mdsetname_t* sp, int argc, char** argv, md_error_t* ep) {
  std::string verb = argv[0];
  mdcmdopts_t options = CMD_PRINT;
  int c;
  // main has already run getopt over the command line, so the scan is restarted just after the
  // verb.
  optind = 1;
  while ((c = getopt(argc, argv, "+f")) != -1) {
    if (c != 'f' || verb != "logdetach") return usage();
    options |= CMD_FORCE;
  }
  argc -= optind, argv += optind;
  // The counts leave out verb and options: "logdetach -f d30" has argc 3 and optind 2, leaving 1.
  // This comes before meta_lock, so a usage error takes no lock.
  if ((verb == "logattach" && argc != 2) || (verb == "logdetach" && argc != 1)) return usage();
  if (meta_lock(sp, 1, ep) != 0) return fail(ep);
  mdsetname_t* tsp = sp;
  mdname_t* np = metaname(&tsp, argv[0], ep);
  if (np == nullptr) return fail(ep);
  if (verb == "logattach") {
    mdname_t* lognp = metaname(&tsp, argv[1], ep);
    if (lognp == nullptr || meta_trans_attach(tsp, np, lognp, options, ep) != 0) return fail(ep);
    return 0;
  }
  int delayed = 0;
  return meta_trans_detach(tsp, np, options, &delayed, ep) != 0 ? fail(ep) : 0;
}

}  // namespace unitcfg
