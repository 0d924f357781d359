// The packages in a test's node: what the tests run is what they install.
#pragma once

namespace mdtest {

// Installs the build's node packages into this node with dpkg, as a
// cluster node without the image does at boot (platform/sim/boot.d/.packages);
// 0 when they are installed, else non-zero with the reason on standard error.
int install_node_packages();

}  // namespace mdtest
