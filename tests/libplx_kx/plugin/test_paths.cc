// Conversion between this node's disk names and device-identity names.
#include <cstdlib>

#include "plugin_fixture.h"

namespace {

class Paths : public PluginCluster {
 protected:
  void SetUp() override {
    PluginCluster::SetUp();
    ASSERT_EQ(kxsim::add_disk("d4", {{1, "/dev/rdsk/c1t2d0"}, {2, "/dev/rdsk/c3t2d0"}}), KX_OK);
    ASSERT_EQ(kxsim::add_disk("d7", {{2, "/dev/rdsk/c5t0d0"}}), KX_OK);  // only node2 sees it
    ASSERT_EQ(kxsim::add_disk("dsk/d8", {{1, "/dev/rdsk/c2t0d0"}}), KX_OK);
  }
};

TEST_F(Paths, ClusterPathToThisNodesPath) {
  const struct {
    const char* in;
    int result;
    const char* out;
  } cases[] = {
      {"/dev/rdsk/c0t0d0s0", PLXKX_OK, "/dev/rdsk/c0t0d0s0"},  // not a did path: a copy
      {"/dev/did/rdsk/d4s2", PLXKX_OK, "/dev/rdsk/c1t2d0"},
      {"/dev/did/dsk/d4", PLXKX_OK, "/dev/rdsk/c1t2d0"},
      {"/dev/did/rdsk/d7s0", PLXKX_ERROR, "/dev/did/rdsk/d7s0"},  // no path on this node
      {"/dev/did/rdsk/d9s0", PLXKX_ERROR, "/dev/did/rdsk/d9s0"},  // no such instance
  };
  for (const auto& c : cases) {
    char* out = nullptr;
    EXPECT_EQ(plxkx_convert_cluster_path(c.in, &out), c.result) << c.in;
    ASSERT_NE(out, nullptr) << c.in;
    EXPECT_NE(out, c.in);
    EXPECT_STREQ(out, c.out) << c.in;
    plxkx_convert_path_free(out);
  }
}

TEST_F(Paths, CtdNameToDidName) {
  const struct {
    const char* in;
    int result;
    const char* out;  // null: out stays null
  } cases[] = {
      {"c1t2d0", PLXKX_OK, "/dev/did/d4"},  // looked up as /dev/rdsk/c1t2d0
      {"/dev/rdsk/c1t2d0", PLXKX_OK, "/dev/did/d4"},
      {"c2t0d0", PLXKX_OK, "/dev/did/dsk/d8"},
      {"c3t2d0", PLXKX_ERROR, nullptr},  // node2's name for d4
      {"c5t0d0", PLXKX_ERROR, nullptr},  // a disk only node2 sees
      {"/dev/rdsk/c1t2d0s0", PLXKX_ERROR, nullptr},
  };
  for (const auto& c : cases) {
    char* out = reinterpret_cast<char*>(&g_callbacks);
    EXPECT_EQ(plxkx_convert_ctd_path(c.in, &out), c.result) << c.in;
    if (c.out) {
      ASSERT_NE(out, nullptr) << c.in;
      EXPECT_STREQ(out, c.out) << c.in;
      plxkx_convert_path_free(out);
    } else {
      EXPECT_EQ(out, nullptr) << c.in;
    }
  }
}

TEST_F(Paths, ARawDiskWithoutIdentityStopsTheSearch) {
  ASSERT_EQ(kxsim::remove_service("d4"), KX_OK);
  service("rawdisk", "d6", {"mynode"});  // no device-identity instance d6
  ASSERT_EQ(kxsim::add_disk("d4", {{1, "/dev/rdsk/c1t2d0"}}), KX_OK);
  char* out = nullptr;
  EXPECT_EQ(plxkx_convert_ctd_path("c1t2d0", &out), PLXKX_ERROR);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
