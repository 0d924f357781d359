// dgdctl: makes and shows disk sets through the set daemons, for tests and
// the demo (the system's own set administration is a sibling command).
//
//   dgdctl create SET SETNO HOST...   the set on every host, hosts in side order
//   dgdctl addhosts SET HOST...       more hosts for a set this node has
//   dgdctl delete SET HOST...         the set's records on every host
//   dgdctl show [HOST]                the sets HOST's daemon knows (default: this node)
//
// Each change locks the set on every host first and unlocks it at the end,
// as the set operations do; a host that cannot be reached does not stop the
// locking. create and addhosts leave every host as it was when a host fails
// (dgdctl_ops.cc).
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "meta_base.h"
#include "dgdctl_ops.h"
#include "meta_sets.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: dgdctl create SET SETNO HOST...\n"
               "       dgdctl addhosts SET HOST...\n"
               "       dgdctl delete SET HOST...\n"
               "       dgdctl show [HOST]\n");
  return 2;
}

// A set name as the daemons take it.
bool valid_name(const std::string &name) { return !name.empty() && name.size() <= MD_MAX_SETNAME; }

int create(const char *name, const char *setno_text, const std::vector<std::string> &hosts) {
  char *end = nullptr;
  unsigned long setno = std::strtoul(setno_text, &end, 10);
  if (!valid_name(name) || *setno_text == '\0' || *end != '\0' || setno == 0 || setno > 0xffff ||
      hosts.size() > MD_MAX_SIDES)
    return usage();
  for (const auto &h : hosts)
    if (h.empty() || h.size() >= MD_MAX_NODENAME) return usage();
  return dgdctl::create(name, static_cast<set_t>(setno), hosts);
}

int show(const char *host, md_error_t *ep) {
  set_t max_sets = get_max_sets(ep);
  if (max_sets == 0) {
    mde_perror(ep, "");
    return 1;
  }
  std::printf("sets of %s:\n", host);
  for (set_t n = 1; n < max_sets; ++n) {
    md_set_record *sr = nullptr;
    if (clnt_getset(host, nullptr, n, &sr, ep) != 0) {
      if (mdiserror(ep, MDEC_VOID, MDE_NO_SET)) {
        mdclrerror(ep);
        continue;
      }
      mde_perror(ep, "");
      return 1;
    }
    std::printf("  %-12s number %u  generation %lu  %s  hosts:", sr->sr_setname, sr->sr_setno, sr->sr_genid,
                (sr->sr_flags & SR_STATE_OK) ? "ok" : (sr->sr_flags & SR_STATE_ADDING) ? "adding" : "-");
    for (int i = 0; i < MD_MAX_SIDES; ++i)
      if (sr->sr_nodes[i][0] != '\0') std::printf(" %d:%s", i, sr->sr_nodes[i]);
    int drives = 0;
    for (md_drive_record *dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next) ++drives;
    std::printf("  drives: %d\n", drives);
    free_sr(sr);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  md_error_t status = mdnullerror;
  if (md_init(argc, argv, 0, 0, 1, &status) != 0) {
    mde_perror(&status, "");
    return 1;
  }
  std::string verb = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  int rc;
  if (verb == "create" && rest.size() >= 3)
    rc = create(rest[0].c_str(), rest[1].c_str(), std::vector<std::string>(rest.begin() + 2, rest.end()));
  else if (verb == "addhosts" && rest.size() >= 2 && valid_name(rest[0]))
    rc = dgdctl::addhosts(rest[0].c_str(), std::vector<std::string>(rest.begin() + 1, rest.end()));
  else if (verb == "delete" && rest.size() >= 2 && valid_name(rest[0]))
    rc = dgdctl::remove(rest[0].c_str(), std::vector<std::string>(rest.begin() + 1, rest.end()));
  else if (verb == "show" && rest.size() <= 1)
    rc = show(rest.empty() ? mynode() : rest[0].c_str(), &status);
  else
    rc = usage();
  md_exit(nullptr, rc);
}
