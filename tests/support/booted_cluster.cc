// A simulated cluster booted with some of the platform's boot hooks, for a
// test.
#include "booted_cluster.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace mdtest {

// Everything the hooks read is on disk before the cluster starts. A failed ASSERT returns from
// here only, so a caller's SetUp goes on unless it checks for the failure.
void BootedCluster::boot(const std::vector<std::string>& hooks, int nodes,
                         const std::vector<std::string>& listener_nodes) {
  // mkdtemp writes the final name over the X's, hence a writable array.
  char tmpl[] = "/tmp/cluster.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  top_ = tmpl;
  fs::create_directories(top_ + "/hooks");
  for (const auto& hook : hooks)
    fs::create_symlink(std::string(MD_SOURCE_DIR) + "/platform/sim/boot.d/" + hook, top_ + "/hooks/" + hook);
  if (!listener_nodes.empty()) {
    fs::create_directories(top_ + "/state/shared");
    std::ofstream listeners(top_ + "/state/shared/nodeproxyd-listener");
    for (const auto& n : listener_nodes) listeners << n << "\n";
    // Flushed before the check, as a buffered write could otherwise fail unseen in the destructor.
    ASSERT_TRUE(listeners.flush()) << "nodeproxyd-listener";
  }
  // A test binary registered a second time to run on the cluster engine
  // (md_run_on_engine) says so in the environment; a short token time-out
  // keeps its membership changes quick.
  if (const char* fw = getenv("MDTEST_FRAMEWORK"); fw && *fw && options_.framework == "file") options_.framework = fw;
  // Comes after the environment's choice of framework, which it depends on; a token the test
  // supplied itself is kept.
  if (options_.framework == "corosync" &&
      std::none_of(shared_files_.begin(), shared_files_.end(), [](const auto& f) { return f.first == "corosync-token"; }))
    shared_files_.emplace_back("corosync-token", "500\n");
  // Opening truncates, so of two entries with one name the later wins.
  for (const auto& [name, text] : shared_files_) {
    fs::create_directories(top_ + "/state/shared");
    std::ofstream f(top_ + "/state/shared/" + name);
    f << text;
    ASSERT_TRUE(f.flush()) << name;
  }
  // These three replace whatever the test put in options_; its other settings stand.
  options_.dir = top_ + "/state";
  options_.nodes = nodes;
  options_.hooks_dir = top_ + "/hooks";
  // Stored before the start, so that TearDown also stops a cluster that came up only partly.
  cluster_ = std::make_unique<mdsim::Cluster>();
  ASSERT_TRUE(cluster_->start(options_)) << cluster_->error();
}

// Copes with a boot that ended early: either member may still be unset. The cluster is stopped
// before its directory goes, and a failed stop does not prevent the removal.
void BootedCluster::TearDown() {
  if (cluster_) {
    EXPECT_TRUE(cluster_->stop()) << cluster_->error();
    cluster_.reset();
  }
  if (!top_.empty()) fs::remove_all(top_);
}

// Needs a boot that got as far as creating cluster_.
mdsim::ExecResult BootedCluster::exec(const std::string& node, const std::vector<std::string>& argv,
                                      int timeout_ms) {
  return cluster_->exec(node, argv, timeout_ms);
}

// A failure is recorded but does not end the test, and the output is returned even then.
std::string BootedCluster::ok(const std::string& node, const std::vector<std::string>& argv, int timeout_ms) {
  auto r = exec(node, argv, timeout_ms);
  EXPECT_EQ(r.status, 0) << node << ": " << argv[0] << ": " << r.err;
  return r.out;
}

}  // namespace mdtest
