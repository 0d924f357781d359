// setreplicas SET: prints the replicas of a set as this node's driver
// reports them, one a line: the slice's short name, first block and length.
#include <cstdio>

#include "meta_base.h"
#include "meta_names.h"
#include "meta_replicas.h"

int main(int argc, char** argv) {
  md_error_t status = mdnullerror;
  if (argc != 2 || md_init(argc, argv, 0, 0, 1, &status) != 0) {
    std::fprintf(stderr, "usage: setreplicas SET\n");
    return 2;
  }
  mdsetname_t* sp = metasetname(argv[1], &status);
  md_replicalist_t* rl = nullptr;
  if (sp == nullptr || metareplicalist(sp, MDDB_LIST_NOCHK, &rl, &status) < 0) {
    mde_perror(&status, "%s", "");
    md_exit(nullptr, 1);
  }
  for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next)
    std::printf("%s %lld %lld\n", p->rl_repp->namep->cname, static_cast<long long>(p->rl_repp->blkno),
                static_cast<long long>(p->rl_repp->nblks));
  metafreereplicalist(rl);
  md_exit(nullptr, 0);
}
