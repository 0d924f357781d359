// Installs the build's node packages into a test's node.
#include "installed_node.h"

#include <cstdio>
#include <string>

#include "run_program.h"

namespace mdtest {

int install_node_packages() {
  const std::string build = MD_BUILD_DIR, source = MD_SOURCE_DIR;
  auto r = run_program({"/usr/bin/env", "MDSIM_BUILD_DIR=" + build, "MDSIM_SOURCE_DIR=" + source,
                        source + "/platform/sim/boot.d/.packages"},
                       true);
  if (r.status == 0) return 0;
  std::fprintf(stderr, "cannot install the node packages: %s\n", r.out.c_str());
  return 1;
}

}  // namespace mdtest
