// The node root every test runs in, and the simnode command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "noderoot.h"
#include "simdev.h"

namespace {

// True while pid runs (a zombie counts as gone).
bool alive(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(NodeRoot, HostNameIsTheNodeName) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_STREQ(u.nodename, "mynode");
}

TEST(NodeRoot, AdminDeviceCarriesTheDriverMajor) {
  struct stat st;
  ASSERT_EQ(stat("/dev/md/admin", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(major(st.st_rdev), static_cast<unsigned>(MDSIM_MD_MAJOR));
}

TEST(NodeRoot, WritesStayInsideTheNode) {
  // A sibling node does not see what this node writes to /etc.
  { std::ofstream("/etc/lvm-probe") << "x"; }
  struct stat st;
  ASSERT_EQ(stat("/etc/lvm-probe", &st), 0);
  mdsim::NodeOptions other;
  other.name = "othernode";
  pid_t pid = mdsim::fork_into_node(other, [] {
    struct stat s2;
    struct utsname u;
    uname(&u);
    return (stat("/etc/lvm-probe", &s2) != 0 && std::string(u.nodename) == "othernode") ? 0 : 1;
  });
  EXPECT_EQ(mdsim::wait_status(pid), 0);
}

TEST(NodeRoot, SyslogReachesTheReceiver) {
  openlog("probe", LOG_CONS, LOG_DAEMON);
  syslog(LOG_ERR, "%s", "hello from the node\n");
  closelog();
  ASSERT_TRUE(mdsim::wait_syslog("probe", 2000));
  bool found = false;
  for (const auto& line : mdsim::syslog_lines())
    if (line.rfind("<27>", 0) == 0 && line.find("probe") != std::string::npos &&
        line.size() >= 19 && line.compare(line.size() - 19, 19, "hello from the node") == 0)
      found = true;
  EXPECT_TRUE(found);
}

TEST(SimNode, StartExecStopLeavesNothingRunning) {
  std::string pidfile = "/tmp/node-a.pid";
  ASSERT_EQ(system((std::string(SIMNODE_BIN) + " start --name nodea --net --pidfile " + pidfile).c_str()), 0);
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 1);
  std::string base = std::string(SIMNODE_BIN) + " exec --pid " + std::to_string(pid) + " -- ";
  EXPECT_EQ(run_output(base + "uname -n"), "nodea\n");
  // A daemon started in the node, then the node stopped: the daemon is gone.
  ASSERT_EQ(system((base + "sh -c 'sleep 300 </dev/null >/dev/null 2>&1 & echo $! > /tmp/daemon.pid'").c_str()), 0);
  std::string dpid = run_output(base + "cat /tmp/daemon.pid");
  ASSERT_FALSE(dpid.empty());
  // The node's /tmp is not ours.
  struct stat st;
  EXPECT_NE(stat("/tmp/daemon.pid", &st), 0);
  EXPECT_EQ(system((std::string(SIMNODE_BIN) + " stop --pid " + std::to_string(pid)).c_str()), 0);
  EXPECT_FALSE(alive(std::stoi(dpid)));
  EXPECT_FALSE(alive(pid));
}

TEST(SimNode, RunReturnsTheCommandStatus) {
  EXPECT_EQ(WEXITSTATUS(system((std::string(SIMNODE_BIN) + " run --name x -- sh -c 'exit 7'").c_str())), 7);
  EXPECT_EQ(run_output(std::string(SIMNODE_BIN) + " run --name nodeb -- uname -n"), "nodeb\n");
}

}  // namespace
