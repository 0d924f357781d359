// Test support shared by the plug-in's cluster tests.
#include "plx_testnode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kxsim_admin.h"

namespace fs = std::filesystem;

namespace plxtest {

const char* const kPlxcall = PLXTEST_PLXCALL;
const char* const kMdccall = PLXTEST_MDCCALL;
const char* const kDevbind = PLXTEST_DEVBIND;
const char* const kKxadm = PLXTEST_KXADM;

void expect_plugin_installed() {
  std::error_code ec;
  ASSERT_EQ(fs::read_symlink("/usr/lib/lvm/libplx_kx.so", ec), "libplx_kx.so.1") << "the packages install the plug-in";
  ASSERT_TRUE(fs::is_regular_file("/usr/lib/lvm/libplx_kx.so.1"));
}

void remove_plugin() {
  for (const char* f : {"/usr/lib/lvm/libplx_kx.so", "/usr/lib/lvm/libplx_kx.so.1"})
    ASSERT_TRUE(unlink(f) == 0 || errno == ENOENT) << f;
}

void make_single_node_cluster() {
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::ofstream(std::string("/etc/hosts"), std::ios::app) << "127.0.0.1\t" << host << "\n";
  kxsim::destroy_cluster();
  ASSERT_EQ(kxsim::create_cluster("unit"), 0);
  kxsim::NodeSpec n;
  n.id = 1;
  n.name = host;
  ASSERT_EQ(kxsim::add_node(n), 0);
  ASSERT_EQ(kxsim::join(1), 0);
}


Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Run r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> v;
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // Both pipes are read together, so neither can fill up and stall the child.
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* dest[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        dest[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(p[i].fd);
        p[i].fd = -1;
        --open_fds;
      }
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string reported(const std::string& err, const std::string& key) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

void ClusterTest::start(int n, const std::vector<std::string>& listener_nodes) {
  boot({"20-plugin", "30-cluster-member", "40-nodeproxyd"}, n, listener_nodes);
}

pid_t ClusterTest::node_pid(const std::string& node) {
  for (const auto& n : cluster_->nodes())
    if (n.name == node) return n.pid;
  return 0;
}

std::vector<pid_t> ClusterTest::node_processes(const std::string& node, const std::string& exe) {
  return cluster_->processes(node, exe);
}

void ClusterTest::kill_for_good(const std::string& node, const std::string& exe) {
  for (pid_t pid : node_processes(node, "svcsup")) kill(pid, SIGKILL);
  auto pids = node_processes(node, exe);
  ASSERT_FALSE(pids.empty()) << "no " << exe << " on " << node;
  for (pid_t pid : pids) kill(pid, SIGKILL);
  // Its endpoints close only once it has died: until then a client could
  // still connect and see the connection reset.
  // Read with plain calls: a process that ends between the open and the
  // read fails the read with ESRCH, which a stream buffer throws.
  auto dead = [](pid_t pid) {
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) return true;
    std::string text(buf, static_cast<size_t>(n));
    auto paren = text.rfind(')');
    return paren == std::string::npos || text.compare(paren, 3, ") Z") == 0;
  };
  for (pid_t pid : pids)
    for (int i = 0; i < 1000 && !dead(pid); ++i) usleep(10000);
}

namespace {

// A node's engine stopped in its tracks stops answering the others, who
// drop it from their membership after the token time-out; let go on, it
// finds itself outside and joins again. Its network and daemons go on.
std::string engine_signal(bool up) {
  return std::string("kill -") + (up ? "CONT" : "STOP") + " $(pidof corosync)";
}

constexpr int kMembershipWaitMs = 20000;

}  // namespace

void ClusterTest::set_membership(const std::string& node, bool up, const std::string& peer) {
  if (!on_engine()) {
    ok(peer, {kKxadm, "node", up ? "up" : "down", node});
    return;
  }
  auto r = exec(node, {"/bin/sh", "-c", engine_signal(up)});
  ASSERT_EQ(r.status, 0) << r.err;
  // kxadm's node listing: "node ID NAME up|down ...".
  const std::string want = " " + node + (up ? " up " : " down ");
  for (int waited = 0;; waited += 100) {
    std::string nodes = exec(peer, {kKxadm, "show", "nodes"}).out;
    if (nodes.find(want) != std::string::npos) return;
    ASSERT_LT(waited, kMembershipWaitMs) << peer << " does not see " << node << (up ? " up" : " down") << ":\n"
                                         << nodes;
    usleep(100000);
  }
}

std::string ClusterTest::membership_step(const std::string& node, bool up, const std::string& peer) {
  if (!on_engine()) return std::string(kKxadm) + " node " + (up ? "up " : "down ") + node;
  // node itself cannot tell when the others have seen it go or come back:
  // it asks peer until refused (mdccall prints "err_number=13" for a caller
  // refused) or served again; peer logs each refusal.
  const std::string seen = up ? "'^exit_status=0$'" : "'^err_number=13$'";
  const std::string tries = std::to_string(kMembershipWaitMs / 100);
  return engine_signal(up) + " && i=0 && until " + kMdccall + " -t 5 " + peer + " /bin/true | grep -q " + seen +
         "; do i=$((i + 1)); [ $i -lt " + tries + " ] || exit 1; sleep 0.1; done";
}

}  // namespace plxtest
