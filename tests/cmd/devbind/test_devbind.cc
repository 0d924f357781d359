// devbind's exit status: 0 when this node's trees are bound, 255 when the
// plug-in cannot be bound or the binding fails, and then nothing touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "kxsim_admin.h"
#include "plx_testnode.h"

namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class Devbind : public ::testing::Test {
 protected:
  void SetUp() override { plxtest::write_file("/dev/md/stray", "x"); }

  int devbind() {
    auto r = plxtest::run({plxtest::kDevbind, "ignored", "-x"});
    EXPECT_EQ(r.out + r.err, "");  // devbind prints nothing
    return r.status;
  }
};

TEST_F(Devbind, WithoutThePluginExits255AndTouchesNothing) {
  plxtest::remove_plugin();
  EXPECT_EQ(devbind(), 255);
  EXPECT_TRUE(exists("/dev/md/stray"));
}

TEST_F(Devbind, OnAHostOutsideAClusterExits255AndTouchesNothing) {
  plxtest::expect_plugin_installed();  // present, but its handshake refuses
  EXPECT_EQ(devbind(), 255);
  EXPECT_TRUE(exists("/dev/md/stray"));
}

TEST_F(Devbind, WithAPluginLackingAnEntryPointExits255AndTouchesNothing) {
  plxtest::make_single_node_cluster();
  fs::create_directories("/usr/lib/lvm");
  fs::copy_file(PLXTEST_PARTIAL_PLUGIN, "/usr/lib/lvm/libplx_kx.so", fs::copy_options::overwrite_existing);
  EXPECT_EQ(devbind(), 255);
  EXPECT_TRUE(exists("/dev/md/stray"));
}

TEST_F(Devbind, FailedBindingExits255) {
  plxtest::expect_plugin_installed();
  plxtest::make_single_node_cluster();
  plxtest::write_file("/dev/md/shared/entry", "x");
  EXPECT_EQ(devbind(), 255);
  EXPECT_TRUE(exists("/dev/md/stray"));
}

TEST_F(Devbind, BindsThisNodesTreesAndExitsZero) {
  plxtest::expect_plugin_installed();
  plxtest::make_single_node_cluster();
  ASSERT_EQ(kxsim::add_service("plx", "blue", {"mynode"}, {{"index", "2"}}), 0);
  EXPECT_EQ(devbind(), 0);
  EXPECT_FALSE(exists("/dev/md/stray"));
  EXPECT_EQ(fs::read_symlink("/dev/md/blue"), "shared/2");
  EXPECT_EQ(fs::read_symlink("/dev/md/shared"), "../../global/.devices/node@1/dev/md/shared");
  // Both links lead to real directories: the node's part of the global
  // namespace, and there the set's tree once the driver has made it.
  EXPECT_TRUE(fs::is_directory("/dev/md/shared"));
  auto r = plxtest::run({PLXTEST_MDTREE});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_directory("/dev/md/blue/rdsk"));
  EXPECT_EQ(fs::canonical("/dev/md/blue/rdsk/d10"), "/global/.devices/node@1/dev/md/shared/2/rdsk/d10");
  struct stat st;
  ASSERT_EQ(stat("/dev/md/blue/rdsk/d10", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
