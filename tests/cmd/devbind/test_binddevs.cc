// Binding this node's device trees: the shared-area link, one link per
// registered set, and the scrub of everything else in "/dev/md".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kxsim_admin.h"
#include "mdc_prot.h"
#include "plx_testnode.h"
#include "plxkx_binding.h"

namespace {

namespace fs = std::filesystem;

// The text has to match exactly, because the tests compare what the link stores and not where it
// leads. It is relative to the link's own directory: from /dev/md, "../../" climbs to the root,
// and the rest descends into the namespace of node 1, the only node of the cluster made in SetUp.
const std::string kSharedTarget = "../../global/.devices/node@1/dev/md/shared";

class BindDevs : public ::testing::Test {
 protected:
  // The library has to be bound before a test calls plxkx_binddevs(). A failed ASSERT here is
  // fatal, so gtest then skips the test body.
  void SetUp() override {
    plxtest::expect_plugin_installed();
    plxtest::make_single_node_cluster();
    ASSERT_EQ(plxkx_bind_library(), 0);
  }

  // A null index leaves the property out altogether, which is how a test gets a service without
  // one. A failed ASSERT returns only from this helper, and the calling test runs on.
  void add_set(const std::string& name, const char* index) {
    std::vector<std::pair<std::string, std::string>> props = {{"state", "commit"}};
    if (index) props.emplace_back("index", index);
    ASSERT_EQ(kxsim::add_service("plx", name, {"mynode"}, props), 0) << name;
  }
};

// The error_code overload does not throw. A missing path, a plain file and a directory all yield
// "(no link)", so a failed comparison shows readable text instead of ending the test with an
// exception.
std::string link_of(const std::string& path) {
  std::error_code ec;
  auto t = fs::read_symlink(path, ec);
  return ec ? "(no link)" : t.string();
}

// lstat looks at the entry itself, so a link whose target does not exist still counts as present.
// With stat, a dangling "shared/1" would look like a missing link.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

ino_t inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(BindDevs, EmptySharedDirectoryBecomesTheLinkIntoThisNodesNamespace) {
  fs::create_directory("/dev/md/shared");
  EXPECT_EQ(plxkx_binddevs(), 0);
  EXPECT_EQ(link_of("/dev/md/shared"), kSharedTarget);
}

// The stray file and the absent blue link show that the refusal comes before both the scrub and
// the set links, not just before the shared link is replaced.
TEST_F(BindDevs, SharedDirectoryWithEntriesIsRefusedAndNothingIsTouched) {
  plxtest::write_file("/dev/md/shared/keep", "x");
  plxtest::write_file("/dev/md/stray", "x");
  add_set("blue", "1");
  EXPECT_EQ(plxkx_binddevs(), -4);
  EXPECT_TRUE(exists("/dev/md/shared/keep"));
  EXPECT_TRUE(exists("/dev/md/stray"));
  EXPECT_FALSE(exists("/dev/md/blue"));
}

TEST_F(BindDevs, SetLinksFollowTheRegisteredIndicesAndTheRestIsScrubbed) {
  add_set("blue", "3");
  add_set("red", "5");
  add_set("green", "6");
  add_set("empty", "7");
  fs::create_directory_symlink("shared/7", "/dev/md/blue");   // wrong index
  fs::create_directory_symlink("shared/5", "/dev/md/red");    // already right
  plxtest::write_file("/dev/md/green", "not a link");          // a file in the way
  fs::create_directory("/dev/md/empty");                       // an empty directory in the way
  fs::create_directory_symlink("shared/9", "/dev/md/gone");   // a set no longer registered
  plxtest::write_file("/dev/md/stray/deep/file", "x");        // a stray tree
  plxtest::write_file("/dev/md/dsk/d0", "x");                 // fixed names stay, with their contents
  plxtest::write_file("/dev/md/rdsk/d0", "x");
  // Taken before the run, because a link that was deleted and made again would carry the same
  // text. The inode comparison below is what tells a kept link from a recreated one.
  ino_t red = inode("/dev/md/red");

  EXPECT_EQ(plxkx_binddevs(), 0);
  EXPECT_EQ(link_of("/dev/md/shared"), kSharedTarget);
  EXPECT_EQ(link_of("/dev/md/blue"), "shared/3");
  EXPECT_EQ(link_of("/dev/md/red"), "shared/5");
  EXPECT_EQ(inode("/dev/md/red"), red);
  EXPECT_EQ(link_of("/dev/md/green"), "shared/6");
  EXPECT_EQ(link_of("/dev/md/empty"), "shared/7");
  EXPECT_FALSE(exists("/dev/md/gone"));
  EXPECT_FALSE(exists("/dev/md/stray"));
  EXPECT_TRUE(exists("/dev/md/dsk/d0"));
  EXPECT_TRUE(exists("/dev/md/rdsk/d0"));
  struct stat st;
  ASSERT_EQ(lstat("/dev/md/admin", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(BindDevs, SetLinkBlockedByADirectoryWithEntriesIsNotConfigurable) {
  add_set("blue", "1");
  plxtest::write_file("/dev/md/blue/inside", "x");
  EXPECT_EQ(plxkx_binddevs(), -1);
  EXPECT_TRUE(exists("/dev/md/blue/inside"));
}

// The outcome depends on the visiting order. In name order "later" would come before "noindex" and
// keep its link; here it comes after the failure, so its correct link is removed as a stray.
TEST_F(BindDevs, ServiceWithoutIndexStopsBindingAndTheLaterLinksAreScrubbed) {
  add_set("first", "1");
  add_set("noindex", nullptr);
  add_set("later", "3");
  fs::create_directory_symlink("shared/3", "/dev/md/later");
  EXPECT_EQ(plxkx_binddevs(), -5);
  EXPECT_EQ(link_of("/dev/md/first"), "shared/1");
  EXPECT_FALSE(exists("/dev/md/later"));
  // The next binding after the repair recreates it.
  ASSERT_EQ(kxsim::set_property("noindex", "index", "2"), 0);
  EXPECT_EQ(plxkx_binddevs(), 0);
  EXPECT_EQ(link_of("/dev/md/later"), "shared/3");
}

// The links sit at the top level, inside a real directory and one level deeper, and lead to
// directories as well as a file. A recursive removal that followed one of them would empty
// /tmp/victim.
TEST_F(BindDevs, ScrubRemovesLinksButNeverWhatTheyPointAt) {
  plxtest::write_file("/tmp/victim/file", "keep");
  plxtest::write_file("/tmp/victim/sub/file", "keep");
  fs::create_directory_symlink("/tmp/victim", "/dev/md/evil");
  fs::create_directories("/dev/md/tree/inner");
  fs::create_directory_symlink("/tmp/victim", "/dev/md/tree/link");
  fs::create_directory_symlink("/tmp/victim/sub", "/dev/md/tree/inner/link");
  fs::create_symlink("/tmp/victim/file", "/dev/md/tree/filelink");

  EXPECT_EQ(plxkx_binddevs(), 0);
  EXPECT_FALSE(exists("/dev/md/evil"));
  EXPECT_FALSE(exists("/dev/md/tree"));
  EXPECT_EQ(plxtest::read_file("/tmp/victim/file"), "keep");
  EXPECT_EQ(plxtest::read_file("/tmp/victim/sub/file"), "keep");
}

TEST_F(BindDevs, ServiceNamesAndIndicesCannotSteerLinksOutOfDevMd) {
  // A set named like a fixed entry would replace it.
  add_set("admin", "1");
  EXPECT_EQ(plxkx_binddevs(), -1);
  struct stat st;
  ASSERT_EQ(lstat("/dev/md/admin", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // Each refused service is removed before the next case, since it would otherwise still be
  // registered and could fail the next binding in its place.
  ASSERT_EQ(kxsim::remove_service("admin"), 0);

  add_set("../../tmp/escape", "2");
  EXPECT_EQ(plxkx_binddevs(), -1);
  EXPECT_FALSE(exists("/tmp/escape"));
  ASSERT_EQ(kxsim::remove_service("../../tmp/escape"), 0);

  add_set("blue", "../../../etc");
  EXPECT_EQ(plxkx_binddevs(), -5);
  EXPECT_FALSE(exists("/dev/md/blue"));
}

TEST_F(BindDevs, HostOutsideTheClusterBindsNothing) {
  add_set("blue", "1");
  plxtest::write_file("/dev/md/stray", "x");
  // The host leaves only after SetUp has bound the library, so the refusal comes from
  // plxkx_binddevs() itself.
  ASSERT_EQ(kxsim::join(0), 0);
  EXPECT_EQ(plxkx_binddevs(), -10);
  EXPECT_TRUE(exists("/dev/md/stray"));
  EXPECT_FALSE(exists("/dev/md/shared"));
}

TEST_F(BindDevs, BindingOnAllNodesOfAOneNodeClusterBindsHere) {
  add_set("blue", "4");
  mdc_err_t** list = nullptr;
  EXPECT_EQ(plxkx_bindclusterdevs(&list), 0);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list[0], nullptr);
  // The list ends with a null pointer and holds one entry per node, even for a node that
  // succeeded: that entry has err_number 0.
  EXPECT_EQ(list[1], nullptr);
  EXPECT_EQ(list[0]->err_number, 0);
  EXPECT_STREQ(list[0]->host, "mynode");
  EXPECT_STREQ(list[0]->text, "No Error");
  plxkx_free_mdcerr_list(list);
  plxkx_free_mdcerr_list(nullptr);
  EXPECT_EQ(link_of("/dev/md/blue"), "shared/4");
}

}  // namespace
