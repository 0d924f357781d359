// Test helper: makes this node's metadevice special files of every set, as
// the driver stand-in does for its device tree (through /dev/md/shared, and
// so into the node's part of the global device namespace once it is bound).
#include <cstdio>
#include <cstring>

#include "namespace.h"

int main() {
  if (int rc = mddrv::make_md_device_files()) {
    std::fprintf(stderr, "mdtree: %s\n", std::strerror(rc));
    return 1;
  }
  return 0;
}
