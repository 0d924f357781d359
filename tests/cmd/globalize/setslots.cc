// setslots SETNO: prints the host slots of a set record as stored in this
// node's replicas, one a line. It does not bind the cluster plug-in, so
// the slots are not turned back into names on the way.
#include <cstdio>
#include <cstdlib>

#include "meta_base.h"
#include "meta_sets.h"

int main(int argc, char** argv) {
  md_error_t status = mdnullerror;
  if (argc != 2 || md_init(argc, argv, 0, 0, 1, &status) != 0) {
    std::fprintf(stderr, "usage: setslots SETNO\n");
    return 2;
  }
  md_set_record* sr = metad_getsetbynum(static_cast<set_t>(std::atoi(argv[1])), &status);
  if (sr == nullptr) {
    mde_perror(&status, "%s", "");
    md_exit(nullptr, 1);
  }
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    if (sr->sr_nodes[i][0] != '\0') std::printf("%d %s\n", i, sr->sr_nodes[i]);
  md_exit(nullptr, 0);
}
