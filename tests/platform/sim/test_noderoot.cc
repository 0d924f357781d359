// The node root every test runs in, and the simnode command.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "noderoot.h"
#include "simdev.h"

namespace {

namespace fs = std::filesystem;

// True while pid runs (a zombie counts as gone).
bool alive(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Live processes (as this process sees them) whose command line is argv.
std::vector<pid_t> running(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid > 0 && alive(pid) && slurp("/proc/" + std::to_string(pid) + "/cmdline") == want) found.push_back(pid);
  }
  return found;
}

// The pid a process has in its own (innermost) PID namespace.
pid_t in_node_pid(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("NSpid:", 0) == 0) return std::atoi(line.c_str() + line.find_last_of(" \t") + 1);
  return 0;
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

TEST(NodeRoot, WritesAnywhereStayOffTheHostsRoot) {
  // The host's root file system as the node sees it (read-only).
  const std::string host = MDSIM_NODE_RUN_DIR "/host";
  ASSERT_TRUE(fs::is_directory(host + "/etc"));
  for (const char* path : {"/probe-in-root", "/usr/local/probe", "/opt/probe", "/root/probe", "/etc/probe", "/var/probe"}) {
    SCOPED_TRACE(path);
    { std::ofstream(path) << "x"; }
    EXPECT_EQ(slurp(path), "x");
    EXPECT_FALSE(fs::exists(host + path));
  }
  errno = 0;
  EXPECT_LT(open((host + "/probe").c_str(), O_CREAT | O_WRONLY, 0644), 0);
  EXPECT_EQ(errno, EROFS);
}

TEST(NodeRoot, ProcSysRunAndTmpAreTheNodesOwn) {
  // This test is the node's main process, a child of the node's init.
  EXPECT_EQ(getppid(), 1);
  EXPECT_EQ(slurp("/proc/1/comm"), "node-init\n");
  struct statvfs sv;
  ASSERT_EQ(statvfs("/sys", &sv), 0);
  EXPECT_TRUE(sv.f_flag & ST_RDONLY);
  for (const char* dir : {"/run", "/tmp", "/dev"}) {
    struct statfs sf;
    ASSERT_EQ(statfs(dir, &sf), 0);
    EXPECT_EQ(sf.f_type, TMPFS_MAGIC) << dir;
  }
  EXPECT_TRUE(fs::is_directory("/global/.devices/node@1/dev/md/shared"));
}

TEST(NodeRoot, NodesSeeAndSignalOnlyTheirOwnProcesses) {
  // Node a's main process reports the SIGURG it gets (harmless to every
  // other process, so a broken process view hurts nobody).
  int up[2], got[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(got), 0);
  static int report_fd;
  report_fd = got[1];
  mdsim::NodeOptions a;
  a.name = "nodea";
  a.syslog = false;
  pid_t na = mdsim::fork_into_node(a, [&]() -> int {
    signal(SIGURG, [](int) { (void)!write(report_fd, "a", 1); });
    (void)!write(up[1], "1", 1);
    for (;;) pause();
  });
  char c = 0;
  ASSERT_EQ(read(up[0], &c, 1), 1);
  // Node b sees two processes, its init and its main one, plus a child that
  // it signals with everything it can reach.
  mdsim::NodeOptions b;
  b.name = "nodeb";
  b.syslog = false;
  pid_t nb = mdsim::fork_into_node(b, [&] {
    pid_t child = fork();
    if (child == 0) {
      signal(SIGURG, [](int) { _exit(7); });
      for (;;) pause();
    }
    std::set<int> pids;
    for (const auto& e : fs::directory_iterator("/proc"))
      if (int p = std::atoi(e.path().filename().c_str())) pids.insert(p);
    if (pids != std::set<int>{1, 2, child}) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (kill(-1, SIGURG) != 0) return 2;
    return mdsim::wait_status(child) == 7 ? 0 : 3;
  });
  EXPECT_EQ(mdsim::wait_status(nb), 0);
  struct pollfd p{got[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "node a got node b's signal";
  EXPECT_TRUE(alive(na));
  kill(na, SIGKILL);
  EXPECT_EQ(mdsim::wait_status(na), 128 + SIGKILL);
  for (int fd : {up[0], up[1], got[0], got[1]}) close(fd);
}

TEST(NodeRoot, EndOfTheMainProcessEndsEveryProcessOfTheNode) {
  mdsim::NodeOptions o;
  o.name = "shortnode";
  pid_t pid = mdsim::fork_into_node(o, [] {
    if (fork() == 0) {
      setsid();
      execlp("sleep", "sleep", "3002", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 5;
  });
  EXPECT_EQ(mdsim::wait_status(pid), 5);
  EXPECT_EQ(running({"sleep", "3002"}), std::vector<pid_t>{});
}

TEST(NodeRoot, BuildTreesAreSeenLiveAndReadOnly) {
  // A tree the environment names, writable here, bound into a sibling node.
  const std::string tree = "/tmp/livetree";
  fs::create_directories(tree);
  { std::ofstream(tree + "/prog") << "v1"; }
  ASSERT_EQ(setenv("MDSIM_BUILD_DIR", tree.c_str(), 1), 0);
  int to[2], from[2];
  ASSERT_EQ(pipe(to), 0);
  ASSERT_EQ(pipe(from), 0);
  mdsim::NodeOptions o;
  o.name = "treenode";
  pid_t pid = mdsim::fork_into_node(o, [&] {
    auto say = [&](const std::string& s) { return write(from[1], s.data(), s.size()) == static_cast<ssize_t>(s.size()); };
    say(slurp(tree + "/prog"));
    char c = 0;
    if (read(to[0], &c, 1) != 1) return 1;
    say(slurp(tree + "/prog"));
    int fd = open((tree + "/x").c_str(), O_CREAT | O_WRONLY, 0644);
    say(fd < 0 && errno == EROFS ? "ro" : "rw");
    // The configured build tree too.
    std::string own = fs::path(SIMNODE_BIN).parent_path().string() + "/x";
    fd = open(own.c_str(), O_CREAT | O_WRONLY, 0644);
    say(fd < 0 && errno == EROFS ? "ro" : "rw");
    return 0;
  });
  unsetenv("MDSIM_BUILD_DIR");
  char buf[16] = {};
  ASSERT_EQ(read(from[0], buf, 2), 2);
  EXPECT_STREQ(buf, "v1");
  { std::ofstream(tree + "/.prog.new") << "v2"; }
  ASSERT_EQ(rename((tree + "/.prog.new").c_str(), (tree + "/prog").c_str()), 0);
  ASSERT_EQ(write(to[1], "g", 1), 1);
  EXPECT_EQ(mdsim::wait_status(pid), 0);
  close(from[1]);
  std::string rest;
  for (ssize_t n; (n = read(from[0], buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(rest, "v2roro");
  for (int fd : {to[0], to[1], from[0]}) close(fd);
}

TEST(NodeRoot, RootDiskKeepsWhatTheNodeWroteAcrossNodes) {
  auto boot = [](const std::string& disk, const std::function<int()>& fn) {
    mdsim::NodeOptions o;
    o.name = "disknode";
    o.syslog = false;
    o.root_disk = disk;
    return mdsim::wait_status(mdsim::fork_into_node(o, fn));
  };
  EXPECT_EQ(boot("/tmp/disk1", [] {
              { std::ofstream("/etc/kept") << "etc"; }
              { std::ofstream("/var/kept") << "var"; }
              { std::ofstream("/tmp/scratch") << "tmp"; }
              return 0;
            }), 0);
  // The same disk again: /etc and /var as left, /tmp and /run fresh.
  EXPECT_EQ(boot("/tmp/disk1", [] {
              return slurp("/etc/kept") == "etc" && slurp("/var/kept") == "var" && !fs::exists("/tmp/scratch") ? 0 : 1;
            }), 0);
  // Another disk is another machine; this node saw none of it.
  EXPECT_EQ(boot("/tmp/disk2", [] { return fs::exists("/etc/kept") ? 1 : 0; }), 0);
  EXPECT_FALSE(fs::exists("/etc/kept"));
  EXPECT_TRUE(fs::exists("/tmp/disk1/upper/etc/kept"));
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
  ASSERT_EQ(system((base + "sh -c 'sleep 3001 </dev/null >/dev/null 2>&1 & echo $! > /tmp/daemon.pid'").c_str()), 0);
  std::string dpid = run_output(base + "cat /tmp/daemon.pid");
  ASSERT_FALSE(dpid.empty());
  // The node numbers its own processes: the daemon's pid there is not ours.
  // Its shell may not have become sleep yet when the command returns.
  std::vector<pid_t> daemon = running({"sleep", "3001"});
  for (int i = 0; i < 250 && daemon.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    daemon = running({"sleep", "3001"});
  }
  ASSERT_EQ(daemon.size(), 1u);
  EXPECT_EQ(in_node_pid(daemon[0]), std::stoi(dpid));
  EXPECT_EQ(in_node_pid(pid), 1);
  // The node's /tmp is not ours.
  struct stat st;
  EXPECT_NE(stat("/tmp/daemon.pid", &st), 0);
  EXPECT_EQ(system((std::string(SIMNODE_BIN) + " stop --pid " + std::to_string(pid)).c_str()), 0);
  EXPECT_FALSE(alive(daemon[0]));
  EXPECT_FALSE(alive(pid));
  // Only a node's init is taken for a node.
  EXPECT_NE(system((std::string(SIMNODE_BIN) + " stop --pid " + std::to_string(getpid()) + " 2>/dev/null").c_str()), 0);
}

TEST(SimNode, RunReturnsTheCommandStatus) {
  EXPECT_EQ(WEXITSTATUS(system((std::string(SIMNODE_BIN) + " run --name x -- sh -c 'exit 7'").c_str())), 7);
  EXPECT_EQ(run_output(std::string(SIMNODE_BIN) + " run --name nodeb -- uname -n"), "nodeb\n");
}

}  // namespace
