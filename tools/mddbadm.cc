// mddbadm: the local set's replicas from the command line, for the demo and
// for trying the driver by hand.
//   mddbadm list [set]     a shared set's replicas when one is named
//   mddbadm -s SET list    the same, as the driver reports them
//   mddbadm attach [-f] [-c count] [-l blocks] slice...   (-f: the first replicas)
//   mddbadm detach [-f] slice...                          (-f: the last replica too)
//   mddbadm setup        hand the locations of /etc/lvm/mddb.cf to the driver
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "meta_base.h"
#include "meta_replicas.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: mddbadm list [set] | -s SET list | attach [-f] [-c count] [-l blocks] slice... | detach [-f] slice... |"
               " setup\n");
  return 2;
}

int fail(md_error_t* ep, const char* what) {
  mde_perror(ep, "%s", what);
  mdclrerror(ep);
  return 1;
}

// Any int: the library says what a count or size may be.
bool number(const char* s, int& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

int list(mdsetname_t* sp, md_error_t* ep) {
  md_replicalist_t* rl = nullptr;
  if (metareplicalist(sp, MDDB_LIST_NOCHK, &rl, ep) < 0) return fail(ep, "list");
  std::printf("%-6s %10s %10s  %s\n", "flags", "first blk", "blocks", "slice");
  for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next) {
    md_replica_t* r = p->rl_repp;
    std::string flags = (r->flags & MDDB_F_ACTIVE) ? "a" : "";
    if (r->flags & MDDB_F_ERRMASK) flags += "E";
    if (r->flags & MDDB_F_NOLOC) flags += "L";
    std::printf("%-6s %10ld %10ld  %s\n", flags.c_str(), static_cast<long>(r->blkno), static_cast<long>(r->nblks),
                r->namep->bname);
  }
  metafreereplicalist(rl);
  return 0;
}

int change(mdsetname_t* sp, bool attach, int argc, char** argv, md_error_t* ep) {
  int count = 1, size = MD_DBSIZE, opt;
  bool force = false;
  while ((opt = getopt(argc, argv, attach ? "fc:l:" : "f")) != -1) {
    if (opt == 'f') force = true;
    else if (opt == 'c' && number(optarg, count)) continue;
    else if (opt == 'l' && number(optarg, size)) continue;
    else return usage();
  }
  if (optind >= argc) return usage();
  mdnamelist_t* nlp = nullptr;
  if (metanamelist(&sp, &nlp, argc - optind, argv + optind, ep) < 0) return fail(ep, "names");
  int rc = attach ? meta_db_attach(sp, nlp, force ? MDDB_ATT_ALLOW_NODBS : 0, nullptr, count, size, nullptr, ep)
                  : meta_db_detach(sp, nlp, force ? 0 : MDDB_DET_KEEPONE, nullptr, ep);
  metafreenamelist(nlp);
  return rc == 0 ? 0 : fail(ep, attach ? "attach" : "detach");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  md_error_t e = mdnullerror;
  if (md_init(argc, argv, 1, 0, 0, &e) != 0) return fail(&e, "init");
  if (std::strcmp(argv[1], "-s") == 0) {
    if (argc != 4 || std::strcmp(argv[3], "list") != 0) return usage();
    mdsetname_t* shared = metasetname(argv[2], &e);
    return shared != nullptr ? list(shared, &e) : fail(&e, argv[2]);
  }
  std::string cmd = argv[1];
  mdsetname_t* sp = metasetname("", &e);
  if (sp == nullptr) return fail(&e, "local set");
  if (cmd == "list" && argc == 2) return list(sp, &e);
  if (cmd == "list" && argc == 3) {
    mdsetname_t* shared = metasetname(argv[2], &e);
    return shared == nullptr ? fail(&e, "set") : list(shared, &e);
  }
  if (cmd == "setup" && argc == 2) return meta_setup_db_locations(&e) == 0 ? 0 : fail(&e, "setup");
  if (cmd == "attach" || cmd == "detach") return change(sp, cmd == "attach", argc - 1, argv + 1, &e);
  return usage();
}
