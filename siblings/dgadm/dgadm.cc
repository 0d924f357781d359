// dgadm: the administrator's command for shared disk sets.
//
//   dgadm -s SET -a -h HOST...      make the set with these hosts, or add hosts to it
//   dgadm -s SET -d -h HOST...      take hosts out of the set
//   dgadm -s SET -a [-S SIZE] DRIVE...   add drives (replicas of SIZE blocks)
//   dgadm -s SET -d [-f] DRIVE...   remove drives (-f: the last ones too)
//   dgadm -s SET -C take [-f]       take the set (-f: even from a host that owns it)
//   dgadm -s SET -C release         release it
//   dgadm -s SET -C destroy         delete the set on this host
//   dgadm -s SET -b                 rebalance its replicas
//   dgadm -s SET -am HOST           add a mediator host
//   dgadm -s SET -dm HOST           delete a mediator host
//   dgadm -s SET                    show the set
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dgadm.h"
#include "dgadm_args.h"
#include "meta_base.h"
#include "plxkx_binding.h"

namespace {

int usage(const char *why) {
  if (why != nullptr) std::fprintf(stderr, "dgadm: %s\n", why);
  std::fprintf(stderr,
               "usage: dgadm -s SET -a -h HOST...\n"
               "       dgadm -s SET -d -h HOST...\n"
               "       dgadm -s SET -a [-S SIZE] DRIVE...\n"
               "       dgadm -s SET -d [-f] DRIVE...\n"
               "       dgadm -s SET -C take [-f] | -C release | -C destroy\n"
               "       dgadm -s SET -b\n"
               "       dgadm -s SET -am HOST | -dm HOST\n"
               "       dgadm -s SET\n");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  md_error_t e = mdnullerror;
  dgadm::Command c;
  std::string why = dgadm::parse(argc, argv, c);
  if (!why.empty()) return usage(why.c_str());
  (void)plxkx_bind_library();  // outside a cluster the stubs answer
  if (md_init(argc, argv, 0, 1, 1, &e) != 0) {
    mde_perror(&e, "");
    return 1;
  }
  if (c.action == "a" && c.hosts) md_exit(nullptr, dgadm::add_hosts(c.set.c_str(), c.names));
  mdsetname_t *sp = metasetname(c.set.c_str(), &e);
  if (sp == nullptr) {
    mde_perror(&e, "%s", c.set.c_str());
    md_exit(nullptr, 1);
  }
  int rc = 1;
  if (c.action == "a") rc = dgadm::add_drives(sp, c.names, c.dbsize != 0 ? c.dbsize : MD_DBSIZE_DEFAULT);
  else if (c.action == "d" && c.hosts) rc = dgadm::delete_hosts(sp, c.names);
  else if (c.action == "d") rc = dgadm::delete_drives(sp, c.names, c.force);
  else if (c.action == "C" && c.operand == "take") rc = dgadm::take(sp, c.force);
  else if (c.action == "C" && c.operand == "release") rc = dgadm::release(sp);
  else if (c.action == "C") rc = dgadm::destroy(sp);
  else if (c.action == "b") rc = dgadm::balance(sp);
  else if (c.action == "am") rc = dgadm::add_mediator(sp, c.operand);
  else if (c.action == "dm") rc = dgadm::delete_mediator(sp, c.operand);
  else rc = dgadm::show(sp);
  md_exit(sp, rc);
}
