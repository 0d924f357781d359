// Disks shared by the nodes of a cluster: per-node names, common identity
// names, one label for all, and the framework's view of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "disksim.h"
#include <cluster_framework.h>
#include "kxsim_admin.h"
#include "noderoot.h"
#include "sim_disks.h"

namespace {

// Sets up one disk that two cluster nodes know by different names. The test process acts as node
// 1, and on_node2() runs code as the other node against the same simulated state.
class SharedDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(disksim::make_dirs(MDSIM_CLUSTER_DIR), 0);
    ASSERT_EQ(kxsim::create_cluster("test"), KX_OK);
    for (int id : {1, 2}) {
      kxsim::NodeSpec n;
      n.id = id;
      n.name = id == 1 ? "mynode" : "node2";
      ASSERT_EQ(kxsim::add_node(n), KX_OK);
    }
    ASSERT_EQ(kxsim::join(1), KX_OK);
    ASSERT_EQ(disksim::create_disk({}, id_), 0);
    // The same disk id is attached twice: as c1t0d0 on mynode and as c3t1d0 on node2.
    ASSERT_EQ(disksim::attach(id_, "mynode", "c1t0d0"), 0);
    ASSERT_EQ(disksim::attach(id_, "node2", "c3t1d0"), 0);
  }
  // Runs fn in a sibling node named node2 that shares the cluster directory.
  int on_node2(const std::function<int()>& fn) {
    mdsim::NodeOptions opts;
    opts.name = "node2";
    opts.syslog = false;
    // Mounting the directory at the same path gives both nodes one copy of the simulation state.
    opts.binds = {{MDSIM_CLUSTER_DIR, MDSIM_CLUSTER_DIR}};
    return mdsim::wait_status(mdsim::fork_into_node(opts, fn));
  }
  int id_ = 0;
};

TEST_F(SharedDisks, EachNodeHasItsOwnNamesAndTheCommonIdentityName) {
  struct stat st;
  EXPECT_EQ(stat("/dev/rdsk/c1t0d0s0", &st), 0);
  EXPECT_NE(stat("/dev/rdsk/c3t1d0s0", &st), 0);
  int rc = on_node2([&] {
    // The sibling node has its own /dev, so its device names are created before they are looked
    // up.
    if (disksim::make_node_devices() != 0) return 10;
    struct stat s;
    if (stat("/dev/rdsk/c3t1d0s0", &s) != 0) return 11;
    if (stat("/dev/rdsk/c1t0d0s0", &s) == 0) return 12;
    if (stat(disksim::did_raw_path(id_, 0).c_str(), &s) != 0) return 13;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(SharedDisks, ALabelWrittenOnOneNodeIsReadOnTheOther) {
  int rc = on_node2([&] {
    if (disksim::make_node_devices() != 0) return 10;
    int fd = dsk_open("/dev/rdsk/c3t1d0s7", O_RDONLY | O_NONBLOCK);
    if (fd < 0) return 11;
    dsk_vtoc vt;
    // The read returns the slice the descriptor was opened on: 7 for the name ending in s7, and 5
    // for the identity path further down.
    if (dsk_read_vtoc(fd, &vt) != 7) return 12;
    // Slice 5 starts at 12 * 1520 = 18240. The other node looks for this start and for the
    // timestamp 777.
    vt.v_part[5] = {4, 0, 12 * 1520, 1520};
    vt.v_timestamp[5] = 777;
    int w = dsk_write_vtoc(fd, &vt);
    dsk_close(fd);
    return w == 0 ? 0 : 13;
  });
  ASSERT_EQ(rc, 0);
  int fd = dsk_open(disksim::did_raw_path(id_, 5).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  dsk_vtoc vt;
  EXPECT_EQ(dsk_read_vtoc(fd, &vt), 5);
  EXPECT_EQ(vt.v_part[5].p_start, 12u * 1520);
  EXPECT_EQ(vt.v_timestamp[5], 777);
  dsk_close(fd);
}

TEST_F(SharedDisks, TheFrameworkKnowsEveryNodesPathOfTheDisk) {
  kxconf_didpath_t* cfg = nullptr;
  std::string instance = "d";
  instance += std::to_string(id_);
  ASSERT_EQ(kxconf_get_did_config(instance.c_str(), &cfg), KX_OK);
  std::vector<std::pair<int, std::string>> paths;
  // The paths are copied into strings, so the list can be freed before the comparison. For id 3
  // the instance is "d3".
  for (auto* p = cfg; p != nullptr; p = p->dp_next) paths.emplace_back(p->dp_nodeid, p->dp_path);
  kxconf_free_did_config(cfg);
  std::vector<std::pair<int, std::string>> want = {{1, "/dev/rdsk/c1t0d0"}, {2, "/dev/rdsk/c3t1d0"}};
  // Vectors compare in order, so node 1's path has to come first.
  EXPECT_EQ(paths, want);
  kxconf_ds_t* ds = nullptr;
  ASSERT_EQ(kxconf_get_ds_config("rawdisk", KXCONF_DS_BY_CLASS, &ds), KX_OK);
  ASSERT_NE(ds, nullptr);
  EXPECT_STREQ(ds->ds_name, ("rdsk/" + instance).c_str());
  kxconf_free_ds_config(ds);
  // A node losing its name loses its path.
  ASSERT_EQ(disksim::detach(id_, "node2", "c3t1d0"), 0);
  ASSERT_EQ(kxconf_get_did_config(instance.c_str(), &cfg), KX_OK);
  // Stops the test before cfg is dereferenced. One entry without a successor means that just node
  // 1's path is left.
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->dp_next, nullptr);
  EXPECT_EQ(cfg->dp_nodeid, 1);
  kxconf_free_did_config(cfg);
}

}  // namespace
