// dgdctl: makes and shows disk sets through the set daemons, for tests and
// the demo (the system's own set administration is a sibling command).
//
//   dgdctl create SET SETNO HOST...   the set on every host, hosts in side order
//   dgdctl delete SET HOST...         the set's records on every host
//   dgdctl show [HOST]                the sets HOST's daemon knows (default: this node)
//
// create and delete lock the set on every host first and unlock it at the
// end, as the set operations do; a host that cannot be reached does not
// stop the locking.
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_sets.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: dgdctl create SET SETNO HOST...\n"
               "       dgdctl delete SET HOST...\n"
               "       dgdctl show [HOST]\n");
  return 2;
}

bool lock_all(mdsetname_t *sp, const std::vector<std::string> &hosts, md_error_t *ep) {
  for (const auto &h : hosts)
    if (clnt_lock_set(h.c_str(), sp, ep) != 0) return false;
  return true;
}

void unlock_all(mdsetname_t *sp, const std::vector<std::string> &hosts) {
  md_error_t e = mdnullerror;
  for (const auto &h : hosts) {
    if (clnt_unlock_set(h.c_str(), cl_get_setkey(sp->setno, sp->setname), &e) != 0) {
      mde_perror(&e, "unlock on %s", h.c_str());
      mdclrerror(&e);
    }
  }
  cl_set_setkey(nullptr);
}

int create(const char *name, const char *setno_text, const std::vector<std::string> &hosts, md_error_t *ep) {
  char *end = nullptr;
  unsigned long setno = std::strtoul(setno_text, &end, 10);
  if (*setno_text == '\0' || *end != '\0' || setno == 0 || setno > 0xffff || hosts.size() > MD_MAX_SIDES) return usage();
  md_node_nm_arr_t nodes = {};
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i].size() >= MD_MAX_NODENAME) return usage();
    std::strcpy(nodes[i], hosts[i].c_str());
  }
  mdsetname_t *sp = metafakesetname(static_cast<set_t>(setno), name);
  struct timeval now;
  gettimeofday(&now, nullptr);
  md_timeval32_t ctime = {static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_usec)};
  int rc = 0;
  if (!lock_all(sp, hosts, ep)) {
    mde_perror(ep, "lock");
    rc = 1;
  }
  for (size_t i = 0; rc == 0 && i < hosts.size(); ++i) {
    if (clnt_createset(hosts[i].c_str(), sp, nodes, ctime, 1, ep) != 0) {
      mde_perror(ep, "create on %s", hosts[i].c_str());
      rc = 1;
    }
  }
  // Complete on every host: the state goes from adding to ok.
  for (size_t i = 0; rc == 0 && i < hosts.size(); ++i) {
    metaflushsetname(sp);
    if (clnt_upd_sr_flags(hosts[i].c_str(), sp, SR_STATE_OK, ep) != 0) {
      mde_perror(ep, "complete on %s", hosts[i].c_str());
      rc = 1;
    }
  }
  unlock_all(sp, hosts);
  if (rc == 0) std::printf("set %s (number %lu) created on %zu hosts\n", name, setno, hosts.size());
  return rc;
}

int remove(const char *name, const std::vector<std::string> &hosts, md_error_t *ep) {
  mdsetname_t *sp = metasetname(name, ep);
  if (sp == nullptr) {
    mde_perror(ep, "");
    return 1;
  }
  int rc = 0;
  if (!lock_all(sp, hosts, ep)) {
    mde_perror(ep, "lock");
    rc = 1;
  }
  for (size_t i = 0; rc == 0 && i < hosts.size(); ++i) {
    if (clnt_delset(hosts[i].c_str(), sp, ep) != 0) {
      mde_perror(ep, "delete on %s", hosts[i].c_str());
      rc = 1;
    }
  }
  unlock_all(sp, hosts);
  return rc;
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
    rc = create(rest[0].c_str(), rest[1].c_str(), std::vector<std::string>(rest.begin() + 2, rest.end()), &status);
  else if (verb == "delete" && rest.size() >= 2)
    rc = remove(rest[0].c_str(), std::vector<std::string>(rest.begin() + 1, rest.end()), &status);
  else if (verb == "show" && rest.size() <= 1)
    rc = show(rest.empty() ? mynode() : rest[0].c_str(), &status);
  else
    rc = usage();
  md_exit(nullptr, rc);
}
