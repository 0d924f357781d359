// A node with simulated disks, the metadevice special files and a shared
// set "blue" (set 1) known to the set name cache.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "meta_base.h"
#include "namespace.h"
#include "sim_disks.h"

namespace nametest {

inline std::string str(const char* s) { return s != nullptr ? s : "(none)"; }

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mddrv::make_md_device_files(), 0);
    ASSERT_EQ(mddrv::link_set_device_files("blue", 1), 0);
    blue_ = metafakesetname(1, "blue");
    ASSERT_NE(blue_, nullptr);
    disk1_ = simtest::make_disk("c1t0d0");
  }
  void TearDown() override {
    mdclrerror(&e_);
    metaflushnames(0);
  }
  mdname_t* name(const char* uname, mdsetname_t* sp = nullptr) {
    sp_ = sp;
    return metaname(&sp_, uname, &e_);
  }
  md_error_t e_ = mdnullerror;
  mdsetname_t* sp_ = nullptr;
  mdsetname_t* blue_ = nullptr;
  int disk1_ = 0;
};

}  // namespace nametest
