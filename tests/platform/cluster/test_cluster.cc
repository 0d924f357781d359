// The simulated cluster: links, names, rpcbind, failures, boot hooks, cleanup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"
#include "noderoot.h"
#include "simdev.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// A file that cannot be opened or read gives an empty string rather than an error. The /proc scans
// below depend on this, because a process may end between the directory listing and the read.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits /proc/PID/stat into the fields after the command name, so field n of the proc manual is
// f[n - 3]: the parent pid, field 4, is f[1] and the start time, field 22, is f[19]. A process
// that has gone gives an empty vector, so callers check the size before they index.
std::vector<std::string> stat_fields(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a ')', so counting starts
  // after the last one. For "42 (a) b) S 7 ..." the first two fields are "S" and "7".
  auto close = s.rfind(')');
  std::vector<std::string> f;
  if (close == std::string::npos) return f;
  std::istringstream in(s.substr(close + 2));
  for (std::string x; in >> x;) f.push_back(x);
  return f;  // f[0] is field 3 (state)
}

// A process as seen at one moment; start time guards against pid reuse.
struct Proc {
  pid_t pid;
  std::string start;
};

// A zombie or dead entry counts as ended, although its pid is still listed. A process with the
// same pid but another start time is a different one, so it does not count either.
bool running(const Proc& p) {
  auto f = stat_fields(p.pid);
  return f.size() > 19 && f[0] != "Z" && f[0] != "X" && f[19] == p.start;
}

// The inode number of a /proc/PID/ns entry identifies the namespace: two processes are in the same
// one when the numbers match. The result is 0 when the entry cannot be read, for instance because
// the process has ended.
ino_t ns_of(pid_t pid, const char* ns) {
  struct stat st;
  std::string path = "/proc/" + std::to_string(pid) + "/ns/" + ns;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The pid, as this process sees it, of the process that a node's init (pid
// init) sees as inner: the last entry of its NSpid line. 0 when there is none.
pid_t outer_pid(pid_t init, pid_t inner) {
  ino_t ns = ns_of(init, "pid");
  for (const auto& e : fs::directory_iterator("/proc")) {
    // atoi gives 0 for entries that are not processes, such as "self" or "meminfo", and the pid <=
    // 1 test below drops them.
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 1 || ns_of(pid, "pid") != ns) continue;
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
      // rfind with position 0 can match only at the start of the line, which makes it a prefix
      // test.
      if (line.rfind("NSpid:", 0) != 0) continue;
      // NSpid lists the pid in each nested namespace from the outermost shown to the innermost.
      // With "NSpid:\t4711\t12" the last entry is 12, so a search for inner 12 returns 4711.
      auto last = line.find_last_of(" \t");
      if (std::atoi(line.c_str() + last + 1) == inner) return pid;
    }
  }
  return 0;
}

// Live processes whose command line is exactly argv (a token no other test uses).
std::vector<pid_t> processes_running(const std::vector<std::string>& argv) {
  std::string want;
  // The kernel ends each argument in cmdline with a NUL, the last one too, so the wanted text is
  // built the same way: {"sleep", "6007"} becomes 11 bytes. Comparing whole strings keeps "sleep
  // 60070" from matching.
  for (const auto& a : argv) want += a + '\0';
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    auto f = pid > 1 ? stat_fields(pid) : std::vector<std::string>{};
    if (!f.empty() && f[0] != "Z" && slurp("/proc/" + std::to_string(pid) + "/cmdline") == want) found.push_back(pid);
  }
  return found;
}

// Children this test process had before any cluster (its log receiver).
std::set<pid_t> first_children;

// Every live process that this test started, the cluster's switch and every
// process in one of the running nodes' mount namespaces.
std::vector<Proc> cluster_processes(mdsim::Cluster& c) {
  // Nodes are recognised by the mount namespace of their first process, so this has to be called
  // while they run: a stopped node adds nothing to the set.
  std::set<ino_t> node_ns;
  for (const auto& n : c.nodes())
    if (n.running) node_ns.insert(ns_of(n.pid, "mnt"));
  std::vector<Proc> out;
  pid_t self = getpid(), sw = c.switch_pid();
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    // Leaves out this process and the children it had before the cluster started; otherwise they
    // would later be reported as left behind.
    if (pid <= 1 || pid == self || first_children.count(pid)) continue;
    auto f = stat_fields(pid);
    if (f.size() <= 19 || f[0] == "Z") continue;
    // A process is taken on any of three grounds: it is the switch, its parent (f[1]) is this
    // test, or it lives in a node's mount namespace. The last one finds daemons whose parent is
    // another process inside the node.
    if (pid == sw || std::atoi(f[1].c_str()) == self || node_ns.count(ns_of(pid, "mnt"))) out.push_back({pid, f[19]});
  }
  return out;
}

std::vector<Proc> still_running(const std::vector<Proc>& procs) {
  std::vector<Proc> left;
  for (const auto& p : procs)
    if (running(p)) left.push_back(p);
  return left;
}

std::vector<std::string> interfaces() {
  std::vector<std::string> names;
  // The array ends with an entry whose index is 0, and it has to be released with
  // if_freenameindex, so the names are copied out first.
  if (struct if_nameindex* list = if_nameindex()) {
    for (auto* i = list; i->if_index != 0; ++i) names.push_back(i->if_name);
    if_freenameindex(list);
  }
  return names;
}

// The whole table is compared as text before and after a test, so a single mount left in the
// caller's namespace shows as a difference.
std::string mount_table() { return slurp("/proc/self/mountinfo"); }

void write_hook(const std::string& dir, const std::string& name, const std::string& body, mode_t mode = 0755) {
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before its mode is set and before a node tries to run it.
  std::ofstream(dir + "/" + name) << "#!/bin/sh\n" << body << "\n";
  // Setting the mode explicitly makes it independent of the umask; 0644 gives a hook that is
  // present but not executable.
  fs::permissions(dir + "/" + name, static_cast<fs::perms>(mode));
}

struct Output {
  int status;
  std::string out;
};

// Runs a program with stdout and stderr joined on one pipe, collects the output until every writer
// has closed its end, then reaps the child. argv[0] must be a path, because execv does not search
// PATH. When no pipe can be made the status is -1.
Output run_command(const std::vector<std::string>& argv) {
  int p[2];
  if (pipe(p) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    // Once 1 and 2 refer to the pipe, the original descriptors are closed so that the program does
    // not inherit extra copies of them.
    close(p[0]);
    close(p[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit leaves out the exit handlers and stdio buffers that the
    // fork copied from the test process.
    _exit(127);
  }
  // The parent's own write end must go first, or the read loop would never see end of file.
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  // Waiting comes after the output is drained: a child that writes more than the pipe holds would
  // otherwise block while the parent waits for it.
  return {mdsim::wait_status(pid), out};
}

// Gives each test a new network namespace, its own temporary directory and a record of the mounts
// before any cluster exists. A test usually collects cluster_processes() while the cluster runs
// and passes the list to expect_nothing_left() after the stop.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own network namespace: whatever the cluster wrongly created
    // on the caller's side would show up here.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/cluster.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    // Only the hooks directory is created here; the state directory is just a path until a cluster
    // starts in it.
    dir_ = top_ + "/state";
    hooks_ = top_ + "/hooks";
    fs::create_directories(hooks_);
    mounts_before_ = mount_table();
    // Remembers the children that already exist, found by parent pid. The set is shared by all
    // tests in this process and only grows.
    for (const auto& e : fs::directory_iterator("/proc")) {
      pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
      auto f = pid > 1 ? stat_fields(pid) : std::vector<std::string>{};
      if (f.size() > 1 && std::atoi(f[1].c_str()) == getpid()) first_children.insert(pid);
    }
  }

  // The hooks directory is empty unless the test called write_hook, so by default a node boots
  // without hooks. Tests that set names themselves pass 0 for the count.
  mdsim::ClusterOptions options(int nodes) {
    mdsim::ClusterOptions o;
    o.dir = dir_;
    o.nodes = nodes;
    o.hooks_dir = hooks_;
    return o;
  }

  // Runs argv in node and expects it to succeed.
  std::string ok(mdsim::Cluster& c, const std::string& node, const std::vector<std::string>& argv) {
    auto r = c.exec(node, argv);
    EXPECT_EQ(r.status, 0) << node << ": " << argv[0] << ": " << r.err;
    return r.out;
  }

  // Asks the rpcbind of one node for its list from inside another. A true result therefore needs
  // the name to resolve, the link to carry traffic and the far rpcbind to answer; a false one does
  // not tell which of them failed.
  bool reaches(mdsim::Cluster& c, const std::string& from, const std::string& to) {
    auto r = c.exec(from, {"rpcinfo", "-p", to});
    return r.status == 0 && r.out.find("portmapper") != std::string::npos;
  }

  // Takes processes that were recorded while the cluster ran, since they can no longer be found
  // through it after the stop.
  void expect_nothing_left(const std::vector<Proc>& procs) {
    auto left = still_running(procs);
    // gtest evaluates the streamed message only when the expectation fails, so left[0] is not
    // touched when the vector is empty.
    EXPECT_TRUE(left.empty()) << left.size() << " processes left, first " << left[0].pid;
    // A new network namespace holds just the loopback interface, so any other name was added by
    // the cluster.
    EXPECT_EQ(interfaces(), std::vector<std::string>{"lo"});
    EXPECT_EQ(mount_table(), mounts_before_);
    EXPECT_TRUE(!fs::exists("/run/netns") || fs::is_empty("/run/netns"));
  }

  std::string top_, dir_, hooks_, mounts_before_;
};

TEST_F(ClusterTest, ThreeNodesReachEachOtherByNameEachWithItsOwnRpcbind) {
  mdsim::Cluster c;
  ASSERT_TRUE(c.start(options(3))) << c.error();
  for (const std::string node : {"node1", "node2", "node3"}) {
    EXPECT_TRUE(reaches(c, "node1", node)) << node;
    // Each node has its own host name, equal to its node name, and uname prints it with a newline.
    EXPECT_EQ(ok(c, node, {"uname", "-n"}), node + "\n");
    std::string hosts = ok(c, node, {"cat", "/etc/hosts"});
    for (int i = 1; i <= 3; ++i)
      EXPECT_THAT(hosts, HasSubstr("10.213.0." + std::to_string(i) + "\tnode" + std::to_string(i) + "\n")) << node;
    EXPECT_THAT(hosts, HasSubstr("127.0.0.1\tlocalhost"));
  }
  // getent goes through the system's name lookup, so this covers resolving as well as the text of
  // /etc/hosts.
  EXPECT_THAT(ok(c, "node2", {"getent", "hosts", "node3"}), HasSubstr("10.213.0.3"));
  EXPECT_EQ(ok(c, "node2", {"printenv", "MDSIM_NODE_ADDR"}), "10.213.0.2\n");
  // rpcbind answers on node2's own address, so node2 reaches itself by name too.
  EXPECT_TRUE(reaches(c, "node2", "node2"));

  // The directory every node shares, also seen from the caller's side.
  ok(c, "node1", {"cp", "/etc/hostname", MDSIM_CLUSTER_DIR "/from-node1"});
  EXPECT_EQ(ok(c, "node3", {"cat", MDSIM_CLUSTER_DIR "/from-node1"}), "node1\n");
  // The shared directory of the nodes is "shared" under the state directory, which is why tests
  // read hook results from there without an exec.
  EXPECT_EQ(slurp(dir_ + "/shared/from-node1"), "node1\n");

  // Nothing of it on the caller's side.
  EXPECT_EQ(interfaces(), std::vector<std::string>{"lo"});
  EXPECT_THAT(slurp("/etc/hosts"), Not(HasSubstr("node1")));
  // An unknown node gives status -1, which no exit status of a command can be, and the reason is
  // in error().
  EXPECT_EQ(c.exec("node9", {"true"}).status, -1);
  EXPECT_THAT(c.error(), HasSubstr("no node node9"));
}

TEST_F(ClusterTest, CutNodeIsUnreachableUntilHealed) {
  mdsim::Cluster c;
  ASSERT_TRUE(c.start(options(3))) << c.error();
  ASSERT_TRUE(c.cut("node3")) << c.error();
  EXPECT_FALSE(reaches(c, "node1", "node3"));
  EXPECT_FALSE(reaches(c, "node2", "node3"));
  // The cut works in both directions: node3 cannot reach out either.
  EXPECT_FALSE(reaches(c, "node3", "node1"));
  EXPECT_TRUE(reaches(c, "node1", "node2"));
  // Only the link is gone. The node's processes still run, so its rpcbind answers over loopback.
  EXPECT_TRUE(reaches(c, "node3", "localhost"));
  EXPECT_TRUE(c.nodes().at(2).cut);

  ASSERT_TRUE(c.heal("node3")) << c.error();
  EXPECT_TRUE(reaches(c, "node1", "node3"));
  EXPECT_TRUE(reaches(c, "node3", "node2"));
  EXPECT_FALSE(c.nodes().at(2).cut);
}

TEST_F(ClusterTest, StoppedNodeLosesItsProcessesAndStartNodeBootsItAgain) {
  write_hook(hooks_, "10-daemon",
             "echo boot >> " MDSIM_CLUSTER_DIR "/$MDSIM_NODE_NAME.boots\n"
             "sleep 600 &\n"
             "echo $! > " MDSIM_CLUSTER_DIR "/$MDSIM_NODE_NAME.daemon");
  mdsim::Cluster c;
  ASSERT_TRUE(c.start(options(3))) << c.error();
  // The hook saw the daemon's pid in node2's own process view.
  pid_t daemon = outer_pid(c.nodes().at(1).pid, std::atoi(slurp(dir_ + "/shared/node2.daemon").c_str()));
  // outer_pid returns 0 when it finds nothing, so this also stops the test if the hook wrote no
  // usable pid.
  ASSERT_GT(daemon, 1);
  // Read before the stop, because the first process of node2 and its /proc entry are gone
  // afterwards.
  ino_t node2_ns = ns_of(c.nodes().at(1).pid, "mnt");
  std::vector<Proc> node2;
  for (const auto& p : cluster_processes(c))
    if (ns_of(p.pid, "mnt") == node2_ns) node2.push_back(p);
  // Its first process, the log receiver, rpcbind and the hook's daemon.
  EXPECT_GE(node2.size(), 4u);
  EXPECT_TRUE(std::any_of(node2.begin(), node2.end(), [&](const Proc& p) { return p.pid == daemon; }));

  // node1 knows node2's link before the restart; it must still fit after.
  ASSERT_TRUE(reaches(c, "node1", "node2"));

  ASSERT_TRUE(c.stop_node("node2")) << c.error();
  // The list holds pid and start time, so a reused pid cannot make a stopped process look alive.
  EXPECT_TRUE(still_running(node2).empty());
  EXPECT_FALSE(c.nodes().at(1).up);
  EXPECT_FALSE(reaches(c, "node1", "node2"));
  EXPECT_TRUE(reaches(c, "node1", "node3"));
  EXPECT_EQ(c.exec("node2", {"true"}).status, -1);
  EXPECT_THAT(c.error(), HasSubstr("not running"));

  ASSERT_TRUE(c.start_node("node2")) << c.error();
  // The hook appends one line per boot: two for node2, and one for node1, which shows that
  // restarting one node does not run the hooks of another.
  EXPECT_EQ(slurp(dir_ + "/shared/node2.boots"), "boot\nboot\n");
  EXPECT_EQ(slurp(dir_ + "/shared/node1.boots"), "boot\n");
  EXPECT_TRUE(reaches(c, "node1", "node2"));
  EXPECT_TRUE(reaches(c, "node2", "node3"));
  EXPECT_THAT(ok(c, "node2", {"cat", "/etc/hosts"}), HasSubstr("10.213.0.3\tnode3"));
  EXPECT_FALSE(c.start_node("node2"));
  EXPECT_THAT(c.error(), HasSubstr("already running"));
}

TEST_F(ClusterTest, EachNodeSeesAndSignalsOnlyItsOwnProcesses) {
  // A daemon on every node that notes each SIGURG (harmless to every other
  // process, so a broken process view hurts nobody).
  write_hook(hooks_, "10-daemon",
             "sh -c 'trap \"echo urg >> " MDSIM_CLUSTER_DIR "/$MDSIM_NODE_NAME.urg\" URG; "
             "while :; do sleep 0.05; done' </dev/null >/dev/null 2>&1 &");
  mdsim::Cluster c;
  ASSERT_TRUE(c.start(options(2))) << c.error();
  // The empty headings after "=" suppress the title line, so the number of newlines is the number
  // of processes.
  std::string ps = ok(c, "node1", {"ps", "-eo", "pid=,comm="});
  EXPECT_THAT(ps, HasSubstr("    1 node-node1\n"));
  EXPECT_THAT(ps, HasSubstr("rpcbind"));
  EXPECT_THAT(ps, Not(HasSubstr("node-node2")));
  // As many as the node has, seen from here (ps itself and its parent shell
  // are the node's too).
  size_t listed = static_cast<size_t>(std::count(ps.begin(), ps.end(), '\n'));
  ino_t node1_ns = ns_of(c.nodes().at(0).pid, "pid");
  size_t here = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid > 1 && ns_of(pid, "pid") == node1_ns) ++here;
  }
  EXPECT_EQ(listed, here + 1) << ps;  // ps, which has ended here

  // kill -1 signals all processes the sender can see and may signal, apart from init. The node's
  // pid namespace is what limits it to node1.
  ok(c, "node1", {"sh", "-c", "kill -URG -1"});
  // Polls for at most 100 * 20 ms = 2 s, as the shell runs its trap only once the current sleep
  // has ended.
  for (int i = 0; i < 100 && !fs::exists(dir_ + "/shared/node1.urg"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(dir_ + "/shared/node1.urg"));
  // Absence cannot be polled for. 200 ms is four rounds of the daemon's 50 ms sleep, enough for
  // node2's trap to have run had the signal reached it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(dir_ + "/shared/node2.urg"));
}

TEST_F(ClusterTest, RebootKeepsTheRootDiskAndOnlyACleanStopWarnsTheDaemons) {
  // A daemon that notes its start and a SIGTERM in the node's /var/log, and
  // one that takes a SIGTERM and goes on.
  write_hook(hooks_, "10-daemon",
             "sh -c 'trap \"echo term >> /var/log/daemon.log; exit 0\" TERM; echo start >> /var/log/daemon.log; "
             "while :; do sleep 0.02; done' </dev/null >/dev/null 2>&1 &\n"
             "sh -c 'trap \"echo ignored\" TERM; echo up > /run/ignoring.up; while :; do sleep 0.02; done' "
             "</dev/null >/dev/null 2>&1 &");
  mdsim::Cluster c;
  ASSERT_TRUE(c.start(options(2))) << c.error();
  ok(c, "node2", {"sh", "-c", "echo kept > /etc/kept; echo kept > /root/kept; echo gone > /tmp/scratch; "
                  "echo part > /global/.devices/node@2/part"});
  // The closing "true" keeps the status at 0 when the log does not exist yet, because ok() would
  // report a failure; a missing log then reads as an empty string.
  auto log = [&] { return ok(c, "node2", {"sh", "-c", "cat /var/log/daemon.log 2>/dev/null; true"}); };
  // The daemons start in the background of the boot hook: the log is read
  // until it says what is expected, or for 5 s.
  auto log_once_it_says = [&](const std::string& want) {
    std::string got = log();
    for (int i = 0; i < 100 && got != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = log();
    }
    return got;
  };
  // Gives "kept\nkept\n" when both files survived, with "scratch" added if /tmp did too, and an
  // empty string after a reinstall.
  auto kept = [&] {
    return ok(c, "node2", {"sh", "-c", "cat /etc/kept /root/kept; test -e /tmp/scratch && echo scratch; true"});
  };
  EXPECT_EQ(ok(c, "node1", {"cat", "/global/.devices/node@2/part"}), "part\n");
  // The node's part of the global namespace is stored in its root directory on the caller's side,
  // next to its disk.
  EXPECT_EQ(slurp(dir_ + "/roots/node2/global/part"), "part\n");

  // Clean: the daemons get SIGTERM; the one that stays is ended after the grace.
  // Both are up first (they start in the background of the boot hook).
  EXPECT_EQ(log_once_it_says("start\n"), "start\n");
  // Without this wait the SIGTERM could arrive before the second daemon has set its trap and end
  // it early, and the stop would not last the full grace.
  auto ignoring_up = [&] { return ok(c, "node2", {"sh", "-c", "cat /run/ignoring.up 2>/dev/null; true"}); };
  for (int i = 0; i < 100 && ignoring_up() != "up\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ignoring_up(), "up\n");
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.stop_node("node2", 500)) << c.error();
  auto took = std::chrono::steady_clock::now() - before;
  // The daemon that ignores SIGTERM makes the stop use up its 500 ms grace. The lower bound shows
  // that the grace was given, the upper one that the stop does not hang.
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(c.exec("node2", {"true"}).status, -1);
  ASSERT_TRUE(c.start_node("node2")) << c.error();
  EXPECT_EQ(log_once_it_says("start\nterm\nstart\n"), "start\nterm\nstart\n");
  EXPECT_EQ(kept(), "kept\nkept\n");
  EXPECT_EQ(ok(c, "node1", {"cat", "/global/.devices/node@2/part"}), "part\n");

  // A crash: every process killed at once, none warned; the disk stays.
  before = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.crash_node("node2")) << c.error();
  // Shorter than the grace used above, so a crash does not wait for the daemons.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_FALSE(reaches(c, "node1", "node2"));
  ASSERT_TRUE(c.start_node("node2")) << c.error();
  // The last two lines are both "start" with no "term" between them: the crash gave the daemon no
  // warning, and its log survived.
  EXPECT_EQ(log_once_it_says("start\nterm\nstart\nstart\n"), "start\nterm\nstart\nstart\n");
  EXPECT_EQ(kept(), "kept\nkept\n");
  EXPECT_TRUE(reaches(c, "node1", "node2"));

  // Reinstalled: an empty root disk and an empty part of the namespace.
  ASSERT_TRUE(c.crash_node("node2")) << c.error();
  // The second argument asks for a fresh root disk. The log then starts again with a single
  // "start".
  ASSERT_TRUE(c.start_node("node2", true)) << c.error();
  EXPECT_EQ(log_once_it_says("start\n"), "start\n");
  EXPECT_EQ(kept(), "");
  EXPECT_NE(c.exec("node1", {"test", "-e", "/global/.devices/node@2/part"}).status, 0);
  // Even a fresh node gets this directory in its part of the namespace, and other nodes can see
  // it.
  ok(c, "node1", {"test", "-d", "/global/.devices/node@2/dev/md/shared"});
  // node1 was never touched.
  EXPECT_EQ(ok(c, "node1", {"grep", "-c", "start", "/var/log/daemon.log"}), "1\n");
}

TEST_F(ClusterTest, StopLeavesNothingBehind) {
  write_hook(hooks_, "10-daemon", "sleep 600 &");
  // Declared outside the block so that the check runs after the Cluster object has been destroyed.
  std::vector<Proc> procs;
  {
    mdsim::Cluster c;
    ASSERT_TRUE(c.start(options(3))) << c.error();
    ASSERT_TRUE(c.cut("node2"));
    // Collected before the stop, which empties nodes().
    procs = cluster_processes(c);
    // Three nodes with rpcbind and a daemon each, the switch and the guard.
    EXPECT_GE(procs.size(), 3u * 4 + 2);
    // The argument names the entries of the state directory to keep; the listing below must then
    // hold "logs" and nothing else.
    ASSERT_TRUE(c.stop({"logs"})) << c.error();
    EXPECT_TRUE(c.nodes().empty());
  }
  expect_nothing_left(procs);
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir_)) entries.insert(e.path().filename());
  EXPECT_EQ(entries, std::set<std::string>{"logs"});
  EXPECT_TRUE(fs::exists(dir_ + "/logs/node1.log"));
  std::string err;
  // Stopping a cluster that is already stopped succeeds, so cleanup may be repeated. A name that
  // cannot be kept is refused with an error.
  EXPECT_TRUE(mdsim::stop_cluster(dir_, {}, &err)) << err;
  EXPECT_FALSE(mdsim::stop_cluster(dir_, {"etc"}, &err));
  EXPECT_THAT(err, HasSubstr("cannot keep \"etc\""));
}

TEST_F(ClusterTest, DestructorStopsTheCluster) {
  std::vector<Proc> procs;
  {
    mdsim::Cluster c;
    ASSERT_TRUE(c.start(options(2))) << c.error();
    procs = cluster_processes(c);
    // Without a hook daemon a node has at least three processes: its first one, the log receiver
    // and rpcbind. Two nodes plus the switch and the guard make 8.
    ASSERT_GE(procs.size(), 2u * 3 + 2);
  }
  expect_nothing_left(procs);
  EXPECT_FALSE(fs::exists(dir_ + "/cluster.state"));
}

TEST_F(ClusterTest, DestructorStopsTheClusterEvenWithoutItsStateDirectory) {
  std::vector<Proc> procs;
  {
    mdsim::Cluster c;
    ASSERT_TRUE(c.start(options(2))) << c.error();
    procs = cluster_processes(c);
    ASSERT_GE(procs.size(), 2u * 3 + 2);
    // The destructor has no state files left to read, so it must clean up from what the object
    // itself holds.
    fs::remove_all(dir_);
  }
  expect_nothing_left(procs);
}

TEST_F(ClusterTest, EightNodesComeUpAndDown) {
  std::vector<Proc> procs;
  {
    mdsim::Cluster c;
    ASSERT_TRUE(c.start(options(8))) << c.error();
    for (int i = 1; i <= 8; ++i) EXPECT_TRUE(reaches(c, "node1", "node" + std::to_string(i))) << i;
    EXPECT_TRUE(reaches(c, "node8", "node1"));
    std::string hosts = ok(c, "node5", {"cat", "/etc/hosts"});
    // One line for each of the eight nodes and two more, of which the localhost line is one.
    EXPECT_EQ(std::count(hosts.begin(), hosts.end(), '\n'), 2 + 8);
    procs = cluster_processes(c);
    ASSERT_TRUE(c.stop()) << c.error();
  }
  expect_nothing_left(procs);
}

TEST_F(ClusterTest, BootHooksRunInNameOrderInsideEachNode) {
  // Written before 10-first, so that creation order differs from name order and cannot pass for
  // it.
  write_hook(hooks_, "20-second", "echo \"$MDSIM_NODE_NAME second\" >> " MDSIM_CLUSTER_DIR "/order");
  write_hook(hooks_, "10-first",
             "echo \"$MDSIM_NODE_NAME first\" >> " MDSIM_CLUSTER_DIR "/order\n"
             "echo \"$MDSIM_NODE_NAME $MDSIM_NODE_INDEX $MDSIM_NODE_COUNT $MDSIM_NODE_ADDR $(uname -n)\" "
             "> " MDSIM_CLUSTER_DIR "/env.$MDSIM_NODE_NAME\n"
             "echo \"$MDSIM_BUILD_DIR|$MDSIM_SOURCE_DIR|$MDSIM_CLUSTER_DIR\" > " MDSIM_CLUSTER_DIR "/dirs\n"
             "rpcinfo -p localhost > /dev/null || exit 9");
  // Both this hook and the hidden one exit with 1, so start() succeeds only if they are skipped.
  write_hook(hooks_, "15-not-executable", "exit 1", 0644);
  write_hook(hooks_, ".hidden", "exit 1");
  // With a count of 0 the number of nodes comes from the names, here two.
  auto o = options(0);
  o.names = {"alpha", "beta"};
  o.build_dir = "/b";
  o.source_dir = "/s";
  mdsim::Cluster c;
  ASSERT_TRUE(c.start(o)) << c.error();
  // All hooks of alpha finish before the first one of beta, so nodes boot one after another. Hooks
  // that append to a shared file can rely on this order.
  EXPECT_EQ(slurp(dir_ + "/shared/order"), "alpha first\nalpha second\nbeta first\nbeta second\n");
  EXPECT_EQ(slurp(dir_ + "/shared/env.alpha"), "alpha 1 2 10.213.0.1 alpha\n");
  EXPECT_EQ(slurp(dir_ + "/shared/env.beta"), "beta 2 2 10.213.0.2 beta\n");
  EXPECT_EQ(slurp(dir_ + "/shared/dirs"), "/b|/s|" MDSIM_CLUSTER_DIR "\n");
  EXPECT_TRUE(reaches(c, "alpha", "beta"));
}

// One failing script together with the texts that must all appear in the error of start().
struct HookFailure {
  const char* hook;
  const char* body;
  std::vector<const char*> words;  // in the error
};

TEST_F(ClusterTest, FailingBootHookFailsStartAndLeavesNothingRunning) {
  const HookFailure cases[] = {
      {"30-check", "[ \"$MDSIM_NODE_NAME\" != node2 ] || { echo no disk here >&2; exit 3; }",
       {"boot hook 30-check", "node2", "exit status 3", "no disk here"}},
      {"40-hang", "[ \"$MDSIM_NODE_NAME\" != node3 ] || exec sleep 600", {"boot hook 40-hang", "timed out", "node3"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.hook);
    // Removes the failing hook of the previous case; write_hook creates the directory again.
    fs::remove_all(hooks_);
    // A daemon started on the nodes that booted must go too.
    write_hook(hooks_, "10-daemon", "sleep 6007 & echo daemon $!");
    write_hook(hooks_, k.hook, k.body);
    auto o = options(3);
    // Keeps the hanging hook from holding up the test: it sleeps for 600 s and is given up after
    // half a second.
    o.hook_timeout_ms = 500;
    mdsim::Cluster c;
    ASSERT_FALSE(c.start(o));
    for (const char* w : k.words) EXPECT_THAT(c.error(), HasSubstr(w));
    std::string log = slurp(dir_ + "/logs/node1.log");
    // Proves that node1 did start its daemon before the failure. Without it the next check would
    // pass even if no daemon had ever run.
    ASSERT_NE(log.find("daemon "), std::string::npos) << log;
    EXPECT_EQ(processes_running({"sleep", "6007"}), std::vector<pid_t>{}) << "a daemon still runs";
    EXPECT_FALSE(fs::exists(dir_ + "/cluster.state"));
    EXPECT_EQ(interfaces(), std::vector<std::string>{"lo"});
    EXPECT_EQ(mount_table(), mounts_before_);
  }
}

TEST_F(ClusterTest, RejectsBadNodeCountsAndNames) {
  struct Case {
    int nodes;
    std::vector<std::string> names;
    const char* error;
  };
  // The limits are tested just outside: 65 nodes where 64 are allowed, and a name of 64
  // characters.
  const Case cases[] = {
      {65, {}, "1 to 64 nodes"},
      {-1, {}, "1 to 64 nodes"},
      {2, {"a", "b", "c"}, "3 names for 2 nodes"},
      {0, {"Node1"}, "bad node name \"Node1\""},
      {0, {"a b"}, "bad node name"},
      {0, {"1abc"}, "bad node name"},
      {0, {"abc-"}, "bad node name"},
      {0, {""}, "bad node name"},
      {0, {std::string(64, 'a')}, "bad node name"},
      {0, {"x", "x"}, "node name x given twice"},
  };
  for (const auto& k : cases) {
    auto o = options(k.nodes);
    o.names = k.names;
    mdsim::Cluster c;
    EXPECT_FALSE(c.start(o));
    EXPECT_THAT(c.error(), HasSubstr(k.error));
  }
  auto o = options(1);
  o.hooks_dir = top_ + "/no-such-hooks";
  mdsim::Cluster c;
  EXPECT_FALSE(c.start(o));
  EXPECT_THAT(c.error(), HasSubstr("boot hook directory"));
  // The missing hook directory is noticed without leaving a state file, so a later start is not
  // mistaken for a second one.
  EXPECT_FALSE(fs::exists(dir_ + "/cluster.state"));
}

TEST_F(ClusterTest, SecondStartInTheSameDirectoryIsRefused) {
  mdsim::Cluster c, d;
  ASSERT_TRUE(c.start(options(1))) << c.error();
  EXPECT_FALSE(d.start(options(1)));
  EXPECT_THAT(d.error(), HasSubstr("already running"));
  // The refused start must leave the running cluster alone.
  EXPECT_TRUE(reaches(c, "node1", "node1"));
}

// The process that started a cluster is killed: its guard stops the cluster.
TEST_F(ClusterTest, ClusterEndsWithTheProcessThatStartedIt) {
  // The owner writes one byte once its start has returned, so the parent does not look at a
  // half-built cluster.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t owner = fork();
  ASSERT_GE(owner, 0);  // kill(-1, ...) below would reach every process
  if (owner == 0) {
    close(ready[0]);
    mdsim::Cluster c;
    if (!c.start(options(2))) _exit(1);
    if (write(ready[1], "1", 1) != 1) _exit(1);
    // Keeps the Cluster object alive without ever reaching its destructor, so only the guard can
    // do the cleanup.
    for (;;) pause();
  }
  // While the parent held its own write end, the read below could not report end of file if the
  // owner gave up early.
  close(ready[1]);
  char ch = 0;
  ASSERT_EQ(read(ready[0], &ch, 1), 1);
  close(ready[0]);
  mdsim::Cluster view;
  ASSERT_TRUE(view.attach(dir_)) << view.error();
  auto procs = cluster_processes(view);
  // Counts three processes for each of two nodes. The guard is not counted on: its parent need not
  // be this test, and it need not be in a node's mount namespace.
  ASSERT_GE(procs.size(), 2u * 3);
  // SIGKILL cannot be caught, so no code of the owner runs on the way out.
  kill(owner, SIGKILL);
  mdsim::wait_status(owner);
  // Waits for the guard, at most a minute.
  for (int i = 0; i < 600 && !still_running(procs).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  expect_nothing_left(procs);
}

// A run that ended without stopping its cluster (nor a guard): a later stop
// finds everything from the state directory.
TEST_F(ClusterTest, StopCleansUpAfterARunThatDidNotStop) {
  pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    mdsim::Cluster c;
    auto o = options(3);
    // With the guard off nothing reacts to the end of this process, and the nodes go on running.
    o.guard = false;
    _exit(c.start(o) ? 0 : 1);  // no destructor: like a crash
  }
  ASSERT_EQ(mdsim::wait_status(run), 0);
  mdsim::Cluster view;
  ASSERT_TRUE(view.attach(dir_)) << view.error();
  auto procs = cluster_processes(view);
  EXPECT_GE(procs.size(), 3u * 3);
  // A cluster attached to from another process can be used like one that was started here.
  EXPECT_TRUE(reaches(view, "node3", "node1"));
  std::string err;
  // "shared" is kept and the logs, which were not named, are removed.
  ASSERT_TRUE(mdsim::stop_cluster(dir_, {"shared"}, &err)) << err;
  expect_nothing_left(procs);
  EXPECT_TRUE(fs::exists(dir_ + "/shared"));
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));
}

TEST_F(ClusterTest, CommandLine) {
  write_hook(hooks_, "10-mark", "echo \"$MDSIM_NODE_INDEX\" > " MDSIM_CLUSTER_DIR "/$MDSIM_NODE_NAME");
  const std::string bin = SIMCLUSTER_BIN;
  // Puts the program first and --dir after the subcommand: {"status"} becomes {bin, "status",
  // "--dir", dir_}. At least one argument is needed, as the insert position is the third place.
  auto sc = [&](std::vector<std::string> args) {
    args.insert(args.begin(), bin);
    args.insert(args.begin() + 2, {"--dir", dir_});
    return run_command(args);
  };
  // Output is read to its end: the nodes must not hold on to it.
  Output o = sc({"start", "--nodes", "2", "--names", "red,blue", "--hooks", hooks_});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_THAT(o.out, HasSubstr("red"));
  EXPECT_EQ(slurp(dir_ + "/shared/blue"), "2\n");
  mdsim::Cluster view;
  ASSERT_TRUE(view.attach(dir_)) << view.error();
  auto procs = cluster_processes(view);

  EXPECT_EQ(sc({"exec", "blue", "--", "uname", "-n"}).out, "blue\n");
  EXPECT_EQ(sc({"exec", "blue", "--", "rpcinfo", "-p", "red"}).status, 0);
  // The exit status of the command is passed through. The tool's own failure, such as an unknown
  // node, gives 125.
  EXPECT_EQ(sc({"exec", "blue", "--", "sh", "-c", "exit 7"}).status, 7);
  EXPECT_EQ(sc({"exec", "green", "--", "true"}).status, 125);
  EXPECT_EQ(sc({"cut", "red"}).status, 0);
  EXPECT_THAT(sc({"status"}).out, HasSubstr("cut off"));
  EXPECT_NE(sc({"exec", "blue", "--", "rpcinfo", "-p", "red"}).status, 0);
  EXPECT_EQ(sc({"heal", "red"}).status, 0);
  EXPECT_EQ(sc({"stop-node", "red"}).status, 0);
  EXPECT_THAT(sc({"status"}).out, HasSubstr("down"));
  EXPECT_EQ(sc({"start-node", "red"}).status, 0);
  EXPECT_EQ(sc({"exec", "blue", "--", "rpcinfo", "-p", "red"}).status, 0);
  // A crashed node comes back with its disk, a fresh one without.
  EXPECT_EQ(sc({"exec", "red", "--", "sh", "-c", "echo x > /etc/kept"}).status, 0);
  EXPECT_EQ(sc({"crash-node", "red"}).status, 0);
  EXPECT_THAT(sc({"status"}).out, HasSubstr("down"));
  EXPECT_EQ(sc({"start-node", "red"}).status, 0);
  EXPECT_EQ(sc({"exec", "red", "--", "cat", "/etc/kept"}).out, "x\n");
  // --fresh belongs to start-node; here it is a usage error, status 2, and red keeps running, so
  // the stop-node that follows has something to stop.
  EXPECT_EQ(sc({"crash-node", "red", "--fresh"}).status, 2);
  EXPECT_EQ(sc({"stop-node", "red"}).status, 0);
  EXPECT_EQ(sc({"start-node", "red", "--fresh"}).status, 0);
  EXPECT_NE(sc({"exec", "red", "--", "cat", "/etc/kept"}).status, 0);
  // The whole cluster stopped with its root disks kept, and started again.
  EXPECT_EQ(sc({"exec", "blue", "--", "sh", "-c", "echo y > /etc/kept"}).status, 0);
  EXPECT_EQ(sc({"stop", "--keep", "roots"}).status, 0);
  expect_nothing_left(procs);
  EXPECT_TRUE(fs::exists(dir_ + "/roots/blue"));
  // The kept root disks are used again because the new cluster has the same names and state
  // directory.
  ASSERT_EQ(sc({"start", "--nodes", "2", "--names", "red,blue", "--hooks", hooks_}).status, 0);
  EXPECT_EQ(sc({"exec", "blue", "--", "cat", "/etc/kept"}).out, "y\n");
  EXPECT_EQ(sc({"stop"}).status, 0);
  EXPECT_FALSE(fs::exists(dir_ + "/roots"));
  EXPECT_EQ(sc({"status"}).status, 1);
  // Called without the helper, so --dir is missing, which is a usage error as well.
  EXPECT_EQ(run_command({bin, "start"}).status, 2);
}

}  // namespace
