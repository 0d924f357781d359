// Set registration across nodes: two nodes creating services at the same
// time, and binding errors of one node reported on standard output and in
// the system log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "plx_testnode.h"

namespace {

using ::testing::HasSubstr;
using plxtest::kKxadm;
using plxtest::kPlxcall;

class SetRegistrationCluster : public plxtest::ClusterTest {
 protected:
  // set name -> index, from the framework's listing.
  std::map<std::string, std::string> indices() {
    // The listing is read line by line: a "service" line names the current set, and an "index="
    // found from there on belongs to it. A set listed without an index gets no entry.
    std::map<std::string, std::string> out;
    std::istringstream in(ok("node1", {kKxadm, "show", "services", "plx"}));
    std::string current;
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string word, cls, name;
      if (f >> word >> cls >> name && word == "service") current = name;
      auto at = line.find("index=");
      if (at != std::string::npos && !current.empty()) {
        // Skips the six characters of "index=". The extraction then stops at white space, so text
        // after the value is left out.
        std::istringstream v(line.substr(at + 6));
        v >> out[current];
      }
    }
    return out;
  }
};

TEST_F(SetRegistrationCluster, ConcurrentCreationFromTwoNodesNeverSharesAnIndex) {
  start(3);
  // Both nodes create six sets each, at the same time.
  int fds[2][2];
  pid_t pids[2];
  const char* nodes[2] = {"node1", "node2"};
  const char* prefixes[2] = {"a", "b"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(fds[i]), 0);
    // One child per node lets both series run at once. A child's results reach the parent through
    // its pipe, and _exit keeps it from running the rest of the test program.
    pids[i] = fork();
    if (pids[i] == 0) {
      auto r = exec(nodes[i], {kPlxcall, "create-many", prefixes[i], "6", "node1", "node2", "node3"});
      if (write(fds[i][1], r.err.data(), r.err.size()) < 0) _exit(1);
      _exit(r.status);
    }
    // The parent must close its write end, or the read loop below would never see the end of the
    // data. Doing so before the next fork also keeps the second child from inheriting it.
    close(fds[i][1]);
  }
  std::string reports;
  for (int i = 0; i < 2; ++i) {
    char buf[4096];
    // The pipe is emptied before waitpid, since a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(fds[i][0], buf, sizeof buf)) > 0;) reports.append(buf, static_cast<size_t>(n));
    close(fds[i][0]);
    int st = 0;
    waitpid(pids[i], &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }

  auto registered = indices();
  std::set<std::string> seen;
  int created = 0;
  for (const char* prefix : prefixes) {
    for (int n = 1; n <= 6; ++n) {
      std::string set = prefix + std::to_string(n);
      std::string result = plxtest::reported(reports, set);
      SCOPED_TRACE(set + "=" + result);
      // Failure is a permitted outcome, as repeated collisions may use up a creation's retries.
      // What matters is that the report and the framework's listing agree.
      ASSERT_TRUE(result == "0" || result == "1");
      // A set reported created is registered, a failed one left nothing.
      EXPECT_EQ(registered.count(set), result == "0" ? 1u : 0u);
      created += result == "0";
    }
  }
  for (const auto& [set, index] : registered) {
    // insert reports false in second when another set already holds the index.
    EXPECT_TRUE(seen.insert(index).second) << set << " shares index " << index;
    EXPECT_NE(index, "0");
  }
  // Services besides the reported ones, such as leftovers of a withdrawn try, would make the
  // listing larger.
  EXPECT_EQ(registered.size(), static_cast<size_t>(created));
  // Had every creation failed, the checks above would pass with nothing registered.
  EXPECT_GT(created, 0);
}

TEST_F(SetRegistrationCluster, BindingErrorsOfCommitAndDeletionArePrintedAndLogged) {
  start(3);
  // On node2 a real, non-empty directory now stands where the other nodes have the link into the
  // global namespace, so binding fails there.
  ok("node2", {"/bin/mkdir", "-p", "/dev/md/shared/busy"});
  auto r = exec("node1", {kPlxcall, "create-begin", "blue", "0", "node1", "node2", "node3"});
  ASSERT_EQ(plxtest::reported(r.err, "result"), "0") << r.err;
  const std::string error_line = "ERROR: node2: cannot convert local diskset to global -4\n";

  r = exec("node1", {kPlxcall, "create-end", "blue", "0"});
  // The error of one node does not change the result: the commit still reports 0, and the other
  // nodes are bound.
  EXPECT_EQ(plxtest::reported(r.err, "result"), "0");
  EXPECT_EQ(r.out, error_line);
  EXPECT_EQ(exec("node1", {"/bin/grep", "-c", "ERROR: node2: cannot convert local diskset to global -4",
                           "/run/mdsim/syslog.log"}).out, "1\n");
  for (const char* node : {"node1", "node3"}) {
    EXPECT_EQ(ok(node, {"/bin/readlink", "/dev/md/blue"}), "shared/1\n");
    // The shared link leads into the node's own part of the global namespace.
    EXPECT_EQ(ok(node, {"/bin/readlink", "-e", "/dev/md/shared"}),
              std::string("/global/.devices/node@") + node[4] + "/dev/md/shared\n");
  }
  EXPECT_NE(exec("node2", {"/bin/readlink", "/dev/md/blue"}).status, 0);

  r = exec("node1", {kPlxcall, "delete-begin", "blue"});
  EXPECT_EQ(plxtest::reported(r.err, "result"), "0");
  r = exec("node1", {kPlxcall, "delete-end", "blue", "0"});
  EXPECT_EQ(plxtest::reported(r.err, "result"), "0");
  // Finishing the deletion binds again on every node, so node2 reports the same error a second
  // time.
  EXPECT_EQ(r.out, error_line);
  for (const char* node : {"node1", "node3"}) EXPECT_NE(exec(node, {"/bin/readlink", "/dev/md/blue"}).status, 0);
}

}  // namespace
