// mdlocaldb: gives the local set its first replicas, so that this host can
// keep set records.
//
//   mdlocaldb SLICE [COUNT]
//
// Does nothing when the local set has replicas already.
#include <cstdio>
#include <cstdlib>

#include "meta_base.h"
#include "meta_replicas.h"

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: mdlocaldb SLICE [COUNT]\n");
    return 2;
  }
  int count = argc == 3 ? std::atoi(argv[2]) : 2;
  if (count < 1 || count > MDDB_MAX_REPLICAS) {
    std::fprintf(stderr, "mdlocaldb: %s: not a replica count\n", argv[2]);
    return 2;
  }
  md_error_t status = mdnullerror;
  if (md_init(argc, argv, 0, 0, 1, &status) != 0) {
    mde_perror(&status, "");
    return 1;
  }
  mdsetname_t *sp = metasetname("", &status);
  md_replicalist_t *rl = nullptr;
  int have = sp != nullptr ? metareplicalist(sp, MDDB_LIST_NOCHK, &rl, &status) : -1;
  if (have > 0) {
    metafreereplicalist(rl);
    md_exit(sp, 0);
  }
  mdclrerror(&status);
  mdsetname_t *tsp = sp;
  mdname_t *np = sp != nullptr ? metaname(&tsp, argv[1], &status) : nullptr;
  mdnamelist_t *nlp = nullptr;
  if (np != nullptr) metanamelist_append(&nlp, np);
  if (np == nullptr ||
      meta_db_attach(sp, nlp, MDDB_ATT_ALLOW_NODBS, nullptr, count, MD_DBSIZE, nullptr, &status) != 0) {
    mde_perror(&status, "%s", argv[1]);
    md_exit(sp, 1);
  }
  metafreenamelist(nlp);
  md_exit(sp, 0);
}
