// Test helpers: simulated disks named on this node.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "disksim_admin.h"

namespace simtest {

// Makes a disk and names it on this node; the disk's id.
inline int make_disk(const std::string& name, disksim::DiskSpec spec = {}) {
  int id = 0;
  int rc = disksim::create_disk(spec, id);
  EXPECT_EQ(rc, 0) << "create_disk";
  rc = disksim::attach(id, disksim::this_node(), name);
  EXPECT_EQ(rc, 0) << "attach " << name;
  return id;
}

}  // namespace simtest
