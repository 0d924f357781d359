// Disk sets registered as cluster device services, on a one-node cluster:
// index allocation, collisions with another node, and the creation and
// deletion steps.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <cluster_framework.h>
#include "kxsim_admin.h"
#include "plx_testnode.h"
#include "plxkx_binding.h"

namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

// Stands in for another node that registers a service of its own between
// this node's registration and its check of the index set.
struct Rival {
  int remaining = 0;  // registrations the rival still makes
  int adds = 0;       // registrations of this node seen meanwhile
  int made = 0;       // registrations the rival made
};
Rival rival;

// Services taken offline, in call order.
std::vector<std::string> offline_calls;

}  // namespace

// The plug-in's calls of the framework resolve to this definition first.
extern "C" int kxconf_add_ds(const char* cls, const char* name, char** nodes, int ordered,
                             kxconf_devrange_t* devs, int failback, kxconf_prop_t* props, void* reserved) {
  using Fn = int (*)(const char*, const char*, char**, int, kxconf_devrange_t*, int, kxconf_prop_t*, void*);
  // RTLD_NEXT finds the next definition of the name after this one, the framework's own. Calling
  // kxconf_add_ds by name here would recurse into this function without end. The static keeps the
  // pointer from the first call on.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "kxconf_add_ds"));
  int rc = real(cls, name, nodes, ordered, devs, failback, props, reserved);
  // A registration the framework refuses is neither counted nor followed by a rival, so adds holds
  // successful registrations only.
  if (rc != 0) return rc;
  ++rival.adds;
  if (rival.remaining > 0) {
    --rival.remaining;
    // The rival takes the same index as this node.
    std::string index;
    // Reading the index from the property list being registered makes the rival collide with
    // whatever index the plug-in picked, first try or retry.
    for (kxconf_prop_t* p = props; p; p = p->kp_next)
      if (std::string(p->kp_name) == "index") index = p->kp_value;
    // The counter goes up before the name is built, so the rivals are called rival1, rival2 and so
    // on, the names the tests look up.
    kxsim::add_service("plx", "rival" + std::to_string(++rival.made), {"mynode"},
                       {{"index", index}, {"state", "create"}});
  }
  return rc;
}

extern "C" int kxswitch_take_service_offline(char** names) {
  using Fn = int (*)(char**);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "kxswitch_take_service_offline"));
  // Recorded before the call is passed on, so a call that fails is listed too. Of several names
  // only the first is kept, and a null or empty list counts as "".
  offline_calls.push_back(names && names[0] ? names[0] : "");
  return real(names);
}

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Incarnations are decimal seconds since the epoch: now_minus(7200) gives a service stamped two
// hours ago.
std::string now_minus(long seconds) { return std::to_string(std::time(nullptr) - seconds); }

class SetRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    plxtest::expect_plugin_installed();
    plxtest::make_single_node_cluster();
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can call the
    // bound functions without checking the binding themselves.
    ASSERT_EQ(plxkx_bind_library(), 0);
  }

  // Index 0 asks for the lowest free index, and another value asks for exactly that one. The host
  // name sits in a writable array because the interface takes char**, and a null pointer ends the
  // list.
  int create(const char* set, int index) {
    char host[] = "mynode";
    char* hosts[] = {host, nullptr};
    return plxkx_create_begin(set, 1, hosts, index);
  }

  // A property of a service, or "(none)".
  std::string prop(const std::string& set, const char* name) {
    char* v = nullptr;
    if (plxkx_property_get(set.c_str(), name, &v) != 0) return "(none)";
    // The value belongs to the caller, so it is copied into the string before being freed.
    std::string s = v;
    free(v);
    return s;
  }

  // Judged by the state property alone: a service registered without one would read as absent, so
  // services added by these tests carry a state.
  bool registered(const std::string& set) { return prop(set, "state") != "(none)"; }

  // Registers through the simulator instead of plxkx_create_begin, which lets a test set up
  // states, ages and missing properties at will. A failing ASSERT here leaves only this helper,
  // and the calling test goes on.
  void add(const std::string& name, const Props& props) {
    ASSERT_EQ(kxsim::add_service("plx", name, {"mynode"}, props), 0) << name;
  }
};

TEST_F(SetRegistration, FirstSetGetsIndexOneWithItsPropertiesAndMinorRange) {
  ASSERT_EQ(create("blue", 0), 0);
  EXPECT_EQ(prop("blue", "index"), "1");
  EXPECT_EQ(prop("blue", "node"), "1");
  EXPECT_EQ(prop("blue", "state"), "create");
  // A missing property reads as "(none)", which strtol turns into 0, far outside the five seconds
  // allowed below.
  long inc = std::strtol(prop("blue", "incarnation").c_str(), nullptr, 10);
  EXPECT_LE(std::labs(inc - std::time(nullptr)), 5);
  int index = -1;
  EXPECT_EQ(plxkx_get_index("blue", &index), 0);
  EXPECT_EQ(index, 1);

  kxconf_ds_t* ds = nullptr;
  ASSERT_EQ(kxconf_get_ds_config("blue", KXCONF_DS_BY_NAME, &ds), 0);
  ASSERT_NE(ds->ds_devs, nullptr);
  struct stat st;
  ASSERT_EQ(stat("/dev/md/admin", &st), 0);
  EXPECT_EQ(ds->ds_devs->kd_major, major(st.st_rdev));
  // Index 1 owns 8192 minors, from 8192 up to 8192 + 8191 = 16383.
  EXPECT_EQ(ds->ds_devs->kd_minor_first, 8192u);
  EXPECT_EQ(ds->ds_devs->kd_minor_last, 16383u);
  ASSERT_NE(ds->ds_nodes, nullptr);
  EXPECT_EQ(ds->ds_nodes[0], 1);
  // A node ID of 0 ends the list, so node 1 is the set's only node.
  EXPECT_EQ(ds->ds_nodes[1], 0);
  kxconf_free_ds_config(ds);
}

TEST_F(SetRegistration, IndicesAreTheLowestFreeOrTheWantedOne) {
  add("old", {{"index", "1"}, {"state", "commit"}});
  add("other", {{"index", "0x3"}, {"state", "commit"}});  // read like strtol base 0
  // With 1 and 3 in use, 2 is the lowest free index.
  ASSERT_EQ(create("second", 0), 0);
  EXPECT_EQ(prop("second", "index"), "2");
  ASSERT_EQ(create("wanted", 7), 0);
  EXPECT_EQ(prop("wanted", "index"), "7");
  // Taken, also modulo the 32 bits of the index set.
  for (int taken : {7, 39, 3}) {
    // 7 went to "wanted" just above, and 39 = 32 + 7 falls on the same bit. 3 is refused only
    // because "0x3" is read as hexadecimal: base 10 would stop at the x and see 0.
    EXPECT_EQ(create("again", taken), 1) << taken;
    EXPECT_FALSE(registered("again"));
  }
  int index = 0;
  EXPECT_EQ(plxkx_get_index("nosuch", &index), 1);
}

TEST_F(SetRegistration, ServiceWithoutIndexMakesEveryCreationFail) {
  add("broken", {{"state", "commit"}});
  EXPECT_EQ(create("blue", 0), 1);
  // A wanted index fails as well, although no service holds 5.
  EXPECT_EQ(create("red", 5), 1);
  EXPECT_FALSE(registered("blue"));
}

TEST_F(SetRegistration, FullIndexSetFailsEvenWithStaleUnfinishedServices) {
  for (int i = 1; i <= 31; ++i) {
    Props p = {{"index", std::to_string(i)}, {"node", "1"}, {"incarnation", now_minus(0)}, {"state", "commit"}};
    // Set 9 is a creation left unfinished for two hours, while the others are committed. Its age
    // does not free its index for a new set.
    if (i == 9) p = {{"index", "9"}, {"node", "1"}, {"incarnation", now_minus(7200)}, {"state", "create"}};
    add("set" + std::to_string(i), p);
  }
  EXPECT_EQ(create("blue", 0), 1);
  EXPECT_FALSE(registered("blue"));
  EXPECT_TRUE(registered("set9"));  // counted, not removed
}

TEST_F(SetRegistration, CollisionWithAnotherNodeIsRetriedWithTheNextIndex) {
  // All three counters are assigned because SetUp does not reset them. The first registration of
  // blue takes 1, rival1 takes 1 too, and blue is registered again with 2, which makes two adds.
  rival = {1, 0, 0};
  ASSERT_EQ(create("blue", 0), 0);
  EXPECT_EQ(rival.adds, 2);
  EXPECT_EQ(prop("rival1", "index"), "1");
  EXPECT_EQ(prop("blue", "index"), "2");
  EXPECT_EQ(prop("blue", "state"), "create");
}

TEST_F(SetRegistration, CollisionOnAWantedIndexGivesUp) {
  rival = {1, 0, 0};
  EXPECT_EQ(create("blue", 4), 1);
  // No second registration follows: the caller asked for index 4, so moving on to 5 would not be
  // what was wanted.
  EXPECT_EQ(rival.adds, 1);
  EXPECT_FALSE(registered("blue"));
  EXPECT_EQ(prop("rival1", "index"), "4");
}

TEST_F(SetRegistration, RepeatedCollisionsEndAfterTwoRetries) {
  rival = {100, 0, 0};
  EXPECT_EQ(create("blue", 0), 1);
  // The rival collides every time: the tries take 1, 2 and 3, one first registration plus two
  // retries. The last one is withdrawn too, so only the rivals remain.
  EXPECT_EQ(rival.adds, 3);
  EXPECT_FALSE(registered("blue"));
  EXPECT_EQ(prop("rival3", "index"), "3");
}

TEST_F(SetRegistration, FrameworkFailuresArePrinted) {
  add("blue", {{"index", "1"}, {"state", "commit"}});
  testing::internal::CaptureStdout();
  EXPECT_EQ(create("blue", 0), 1);  // the name is taken
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kx_rval = 4\n");

  ASSERT_EQ(kxsim::join(0), 0);  // no longer a member
  testing::internal::CaptureStdout();
  EXPECT_EQ(create("red", 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "DCS service class plx not available. (1)\n");
}

TEST_F(SetRegistration, CreateEndCommitsAndBindsOrAborts) {
  ASSERT_EQ(create("blue", 0), 0);
  ASSERT_EQ(create("red", 0), 0);
  EXPECT_EQ(plxkx_create_end("blue", 0), 0);
  EXPECT_EQ(prop("blue", "state"), "commit");
  // The number in the link is the set's index: blue was created first and got 1.
  EXPECT_EQ(fs::read_symlink("/dev/md/blue"), "shared/1");
  // A second argument other than 0 (commit) or 1 (abort) is refused and leaves the service in its
  // state.
  EXPECT_EQ(plxkx_create_end("red", 2), 1);
  EXPECT_EQ(prop("red", "state"), "create");
  EXPECT_EQ(plxkx_create_end("red", 1), 0);
  EXPECT_FALSE(registered("red"));
  // The abort removed the service, so there is nothing left to commit.
  EXPECT_EQ(plxkx_create_end("red", 0), 1);
}

TEST_F(SetRegistration, DeletionStepsFollowTheServiceState) {
  add("creating", {{"index", "1"}, {"node", "1"}, {"incarnation", now_minus(0)}, {"state", "create"}});
  add("committed", {{"index", "2"}, {"node", "1"}, {"incarnation", now_minus(100)}, {"state", "commit"}});
  add("stale", {{"index", "3"}, {"node", "1"}, {"incarnation", now_minus(7200)}, {"state", "delete"}});
  add("current", {{"index", "4"}, {"node", "1"}, {"incarnation", now_minus(60)}, {"state", "delete"}});
  // Kept to show below that a deletion begun 60 seconds ago is not stamped anew.
  std::string current_inc = prop("current", "incarnation");

  EXPECT_EQ(plxkx_delete_begin("creating"), 1);
  EXPECT_EQ(prop("creating", "state"), "create");
  EXPECT_EQ(plxkx_delete_begin("committed"), 0);
  EXPECT_EQ(prop("committed", "state"), "delete");
  // The stamp was 100 seconds old, so a value within five seconds shows that beginning the
  // deletion renewed it.
  EXPECT_LE(std::labs(std::strtol(prop("committed", "incarnation").c_str(), nullptr, 10) - std::time(nullptr)), 5);
  // A deletion begun two hours ago counts as abandoned: the service is removed at once, without a
  // plxkx_delete_end.
  EXPECT_EQ(plxkx_delete_begin("stale"), 0);
  EXPECT_FALSE(registered("stale"));
  EXPECT_EQ(plxkx_delete_begin("current"), 0);
  EXPECT_EQ(prop("current", "state"), "delete");
  EXPECT_EQ(prop("current", "incarnation"), current_inc);
  EXPECT_EQ(plxkx_delete_begin("nosuch"), 1);

  // Aborting returns the service to "commit" and reports 1.
  EXPECT_EQ(plxkx_delete_end("current", 1), 1);
  EXPECT_EQ(prop("current", "state"), "commit");
  EXPECT_EQ(plxkx_delete_end("current", 0), 1);  // not being deleted

  // Finishing takes it offline, removes it and rebinds: its link goes.
  ASSERT_EQ(plxkx_binddevs(), 0);
  // A set in state "delete" is still bound, so the link's absence further down is the work of
  // plxkx_delete_end.
  ASSERT_EQ(fs::read_symlink("/dev/md/committed"), "shared/2");
  // Drops what the steps above may have recorded, leaving only the calls of the next line.
  offline_calls.clear();
  EXPECT_EQ(plxkx_delete_end("committed", 0), 0);
  // Taken offline while it still existed, since that call succeeded.
  EXPECT_EQ(offline_calls, std::vector<std::string>{"committed"});
  EXPECT_FALSE(registered("committed"));
  // symlink_status looks at the link itself. Following it would also report a dangling link as
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/md/committed")));
  EXPECT_EQ(fs::read_symlink("/dev/md/current"), "shared/4");
}

}  // namespace
