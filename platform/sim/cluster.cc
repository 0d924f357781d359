// The simulated cluster: node holders, the switch, links, rpcbind, boot hooks.
//
// Each node's main process (its holder) writes a marker "<cluster id> <name>"
// into the node's private /run. Stopping finds the node's processes by that
// marker through /proc/PID/root, so it also finds the daemons a node started
// and never hits another cluster's processes, even from a stale state file.
// A node's init (the pid in the state) ends all of the node when killed.
#include "cluster.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "cluster_proc.h"
#include "noderoot.h"
#include "simdev.h"

#ifndef MDSIM_DEFAULT_SOURCE_DIR
// Last resort of setting(): an option given to Cluster::start wins, then the environment variable,
// then this path, which is relative to the caller's working directory unless the build defines
// another.
#define MDSIM_DEFAULT_SOURCE_DIR "."
#endif
#ifndef MDSIM_DEFAULT_BUILD_DIR
#define MDSIM_DEFAULT_BUILD_DIR "."
#endif

namespace mdsim {
namespace {

using namespace proc;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kStateFile = "cluster.state";
// Bounds one run of ip, and in start_rpcbind also the wait for rpcbind to detach and one rpcinfo
// probe.
constexpr int kIpTimeoutMs = 10000;
constexpr int kRpcbindWaitMs = 5000;

// What a command knows of the cluster. A command loads it from the state file, changes it and
// writes it back whole, so the directory lock has to be held from the load to the save or another
// command's change is lost.
struct State {
  std::string id;  // random; the marker prefix of this cluster's nodes
  std::string hooks, source, build;
  int hook_timeout_ms = 60000;
  std::string framework = "file";
  // 0 stands for no switch; halt_node and switch_pid test for it before they use the pid.
  pid_t sw_pid = 0;  // the switch's first process
  std::vector<ClusterNode> nodes;

  // The pointer goes into the nodes vector and is good until a node is added to it.
  ClusterNode* find(const std::string& name) {
    for (auto& n : nodes)
      if (n.name == name) return &n;
    return nullptr;
  }
  // The line break closes the name: without it the marker of "node1" would be the beginning of
  // that of "node10".
  std::string mark(const ClusterNode& n) const { return id + " " + n.name + "\n"; }
};

// A node name becomes a word in the state file, a directory and log file name, and an entry in
// /etc/hosts, so blanks, slashes and dots must stay out. "node-1" passes; "1node", "Node1" and
// "node-" do not. The test for an empty name comes first because the later ones look at the first
// and last character. Framework names go through the same test.
bool valid_name(const std::string& n) {
  if (n.empty() || n.size() > 63 || n[0] < 'a' || n[0] > 'z' || n.back() == '-') return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}


// ---- state file ----

std::string state_text(const State& s) {
  std::ostringstream o;
  o << "id " << s.id << "\nhooks " << s.hooks << "\nsource " << s.source << "\nbuild " << s.build
    << "\nhook-timeout " << s.hook_timeout_ms << "\nswitch " << s.sw_pid << "\n";
  if (s.framework != "file") o << "framework " << s.framework << "\n";
  for (const auto& n : s.nodes)
    o << "node " << n.name << " " << n.index << " " << (n.up ? "up" : "down") << " " << (n.cut ? "cut" : "linked")
      << " " << n.pid << "\n";
  return o.str();
}

// Reads back what state_text writes, one key per line in whatever order. An unknown key or a bad
// value refuses the whole file, and s may then be partly filled. "node node2 2 up linked 4711"
// gives the node node2 with index 2 and pid 4711. A key added to state_text needs a branch here
// too.
bool parse_state(const std::string& text, State& s, std::string& err) {
  std::istringstream in(text);
  int lineno = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineno;
    auto sp = line.find(' ');
    // A line without a blank is all key and has an empty rest. The path keys take rest as it
    // stands, so that a path may have blanks in it; the other keys use the split words.
    std::string key = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::istringstream f(rest);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    long long a = 0, b = 0;
    bool ok = true;
    if (key == "id") {
      // random_id makes 32 characters; another length means a damaged file.
      ok = w.size() == 1 && w[0].size() == 32;
      if (ok) s.id = w[0];
    } else if (key == "hooks") {
      s.hooks = rest;
    } else if (key == "source") {
      s.source = rest;
    } else if (key == "build") {
      s.build = rest;
    } else if (key == "hook-timeout") {
      // The upper bound, 86400000 ms, fits in an int, so the cast below loses nothing.
      ok = w.size() == 1 && parse_number(w[0], 1, 24LL * 3600 * 1000, a);
      s.hook_timeout_ms = static_cast<int>(a);
    } else if (key == "framework") {
      // A missing line leaves the default "file", which is why state_text can leave it out.
      ok = w.size() == 1 && valid_name(w[0]);
      if (ok) s.framework = w[0];
    } else if (key == "switch") {
      ok = w.size() == 1 && parse_number(w[0], 0, INT32_MAX, a);
      s.sw_pid = static_cast<pid_t>(a);
    } else if (key == "node") {
      ClusterNode n;
      // The word count is tested first, as the later terms index into w. A name that is already
      // there is refused, since find would return just the first of two.
      ok = w.size() == 5 && valid_name(w[0]) && parse_number(w[1], 1, kMaxClusterNodes, a) &&
           (w[2] == "up" || w[2] == "down") && (w[3] == "cut" || w[3] == "linked") &&
           parse_number(w[4], 0, INT32_MAX, b) && !s.find(w[0]);
      if (ok) {
        n.name = w[0];
        n.index = static_cast<int>(a);
        // The address is not stored: it follows from the index here in the same way as in
        // Cluster::start, and the two must agree.
        n.addr = kClusterNetPrefix + std::to_string(n.index);
        n.up = w[2] == "up";
        n.cut = w[3] == "cut";
        n.pid = static_cast<pid_t>(b);
        s.nodes.push_back(n);
      }
    } else {
      ok = false;
    }
    if (!ok) {
      err = "bad line " + std::to_string(lineno) + " in the cluster state: " + line;
      return false;
    }
  }
  // An empty file has no bad line and gets as far as here. Refusing a state without nodes also
  // lets callers of Cluster::nodes take an empty list as a failure.
  if (s.id.empty() || s.nodes.empty()) {
    err = "incomplete cluster state";
    return false;
  }
  return true;
}

// 1 when loaded, 0 when dir holds no cluster, -1 on a damaged state file.
int load_state(const std::string& dir, State& s, std::string& err) {
  std::string text;
  if (!read_file(dir + "/" + kStateFile, 1u << 20, text)) {
    // No file, or no directory on the way to it, means that there is no cluster. Other read errors
    // must not pass for that, or Cluster::start would set up a second cluster over one it could
    // not see.
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    err = errno_text("read " + dir + "/" + kStateFile);
    return -1;
  }
  return parse_state(text, s, err) ? 1 : -1;
}

bool save_state(const std::string& dir, const State& s, std::string& err) {
  return write_file_atomic(dir + "/" + kStateFile, state_text(s), err);
}

// Serialises the commands working on one state directory.
class DirLock {
 public:
  // Closing the descriptor gives up the lock, provided that no forked process still holds a copy
  // of it: a flock belongs to the open file, which such copies share.
  ~DirLock() {
    if (fd_ >= 0) close(fd_);
  }
  // Tries every 20 ms for up to 120 seconds. Two DirLock objects on one directory shut each other
  // out even within one process, because each opens the directory anew. Code that holds the lock
  // must therefore call stop_locked and not stop_cluster, which would wait for its own caller.
  bool lock(const std::string& dir, std::string& err) {
    fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      err = errno_text("open " + dir);
      return false;
    }
    auto until = Clock::now() + std::chrono::seconds(120);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        err = errno_text("lock " + dir);
        return false;
      }
      if (Clock::now() > until) {
        err = "the cluster in " + dir + " stays busy";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// ---- the cluster network ----

std::string join_words(const std::vector<std::string>& w) {
  std::string s;
  for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Runs ip(8) inside the network namespace of process netns_of.
bool ip(pid_t netns_of, const std::vector<std::string>& args, std::string& err) {
  static const std::string path = find_program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  if (path.empty()) {
    err = "ip (iproute2) is not installed";
    return false;
  }
  Launch l;
  l.argv = {path};
  l.argv.insert(l.argv.end(), args.begin(), args.end());
  l.net_of = netns_of;
  l.boot_env = true;
  std::string out;
  int st = run(l, kIpTimeoutMs, &out);
  if (st == 0) return true;
  // ip's own message tells more than its exit status, which is the fallback when it printed
  // nothing.
  err = "ip " + join_words(args) + ": " + (out.empty() ? "exit status " + std::to_string(st) : trim(out));
  return false;
}

// "sw-" and 12 characters of the id make 15, the longest process name Linux keeps. A longer one
// would be cut short, and the comparison in switch_pid would fail.
std::string switch_name(const std::string& id) { return "sw-" + id.substr(0, 12); }
// Describes the processes of a whole cluster: the id and a blank begin the marker of each of its
// nodes, and the switch, which writes no marker, goes by its process name.
Marks whole_cluster(const std::string& id) { return {id + " ", switch_name(id)}; }


std::string port_of(const ClusterNode& n) { return "port" + std::to_string(n.index); }
// To its peers a cut node is the same as one that is down: both get an unreachable route.
bool isolated(const ClusterNode& n) { return !n.up || n.cut; }

// The switch is a process that holds a network namespace with the bridge br0 in it. When an ip
// command fails the process stays and s.sw_pid names it, so that the caller can end it with
// stop_locked.
bool start_switch(const std::string& dir, State& s, std::string& err) {
  s.sw_pid = fork_holder(dir + "/logs/switch.log", switch_name(s.id), [] { return unshare(CLONE_NEWNET) == 0; }, err);
  if (s.sw_pid < 0) {
    s.sw_pid = 0;
    return false;
  }
  // With no forward delay a port passes traffic as soon as it is up, and a booting node need not
  // wait for its network.
  return ip(s.sw_pid, {"link", "add", "br0", "type", "bridge", "forward_delay", "0"}, err) &&
         ip(s.sw_pid, {"link", "set", "br0", "up"}, err);
}

// Sets both ends of the node's cable, the switch port and the node's eth0, so that either side
// sees the loss of the link. The node's holder must be alive, as its pid names the namespace.
bool set_link(const State& s, const ClusterNode& n, bool up, std::string& err) {
  const char* state = up ? "up" : "down";
  return ip(s.sw_pid, {"link", "set", port_of(n), state}, err) && ip(n.pid, {"link", "set", "eth0", state}, err);
}

// A route in node m that fails connections to node n at once.
bool set_unreachable(const ClusterNode& m, const ClusterNode& n, bool on, std::string& err) {
  // The /32 route is more specific than the /24 of eth0 and wins over it, so a connection fails at
  // once and does not run into a timeout. "replace" works whether or not the route is already
  // there.
  if (on) return ip(m.pid, {"route", "replace", "unreachable", n.addr + "/32"}, err);
  std::string absent;
  // The route may well not be there, for instance in a peer that was itself started while n was
  // up, so a failure to delete it does not count.
  ip(m.pid, {"route", "del", "unreachable", n.addr + "/32"}, absent);
  return true;
}

// The other running nodes' view of n after it changed.
bool sync_peers(const State& s, const ClusterNode& n, std::string& err) {
  // Peers that are down have no routes to change; link_node gives them theirs at their next start.
  // The marker check keeps a peer that died on its own, or whose pid now belongs to another
  // process, from failing the command.
  for (const auto& m : s.nodes)
    if (m.name != n.name && m.up && has_mark(m.pid, s.mark(m)) && !set_unreachable(m, n, isolated(n), err))
      return false;
  return true;
}

std::string hosts_text(const State& s) {
  std::string t = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
  for (const auto& n : s.nodes) t += n.addr + "\t" + n.name + "\n";
  return t;
}

// Links a fresh node to the switch and gives it its address, hosts and routes.
bool link_node(const State& s, const ClusterNode& n, std::string& err) {
  // A fixed hardware address: a restarted node keeps it, so that the other
  // nodes' neighbour entries stay right, as for a real machine.
  char mac[18];
  // The index is the last byte: node 3 gets 02:00:0a:d5:00:03. That is 17 characters and the final
  // null, which fills mac.
  std::snprintf(mac, sizeof mac, "02:00:0a:d5:00:%02x", n.index);
  // The cable is made in the switch's namespace with its far end put straight into the node's as
  // eth0. The port joins the bridge and eth0 gets its address before the link comes up. A node
  // that was cut before a restart stays cut, as set_link gets !n.cut.
  if (!ip(s.sw_pid, {"link", "add", port_of(n), "type", "veth", "peer", "name", "eth0", "address", mac, "netns",
                     std::to_string(n.pid)}, err) ||
      !ip(s.sw_pid, {"link", "set", port_of(n), "master", "br0"}, err) ||
      !ip(n.pid, {"addr", "add", n.addr + "/24", "dev", "eth0"}, err) || !set_link(s, n, !n.cut, err))
    return false;
  // The path through /proc/PID/root leads to the node's own /etc/hosts, not to that of the
  // machine.
  if (!write_file_atomic("/proc/" + std::to_string(n.pid) + "/root/etc/hosts", hosts_text(s), err)) return false;
  // A fresh network namespace has no routes to peers that went down or were cut earlier, so they
  // are set anew here.
  for (const auto& m : s.nodes)
    if (m.name != n.name && isolated(m) && !set_unreachable(n, m, true, err)) return false;
  return true;
}

// ---- booting a node ----

std::string log_path(const std::string& dir, const ClusterNode& n) { return dir + "/logs/" + n.name + ".log"; }

std::vector<std::string> node_env(const State& s, const ClusterNode& n) {
  // The boot hooks, Cluster::exec and Cluster::join get this same environment. MDSIM_NODE_COUNT
  // counts the nodes that are down as well.
  return {"MDSIM_NODE_NAME=" + n.name,
          "MDSIM_NODE_INDEX=" + std::to_string(n.index),
          "MDSIM_NODE_COUNT=" + std::to_string(s.nodes.size()),
          "MDSIM_NODE_ADDR=" + n.addr,
          "MDSIM_CLUSTER_DIR=" MDSIM_CLUSTER_DIR,
          "MDSIM_BUILD_DIR=" + s.build,
          "MDSIM_SOURCE_DIR=" + s.source,
          "MDSIM_FRAMEWORK=" + s.framework};
}

// The last lines a log got since offset off.
std::string log_since(const std::string& log, off_t off) {
  int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0 && st.st_size > off) {
    // Starts at off or kLogTail bytes before the end, whichever is later: a short log since off is
    // returned whole, a long one loses its beginning.
    off_t from = std::max<off_t>(off, st.st_size - static_cast<off_t>(kLogTail));
    text = trim(read_fd(fd, from, kLogTail));
  }
  close(fd);
  return text;
}

off_t log_size(const std::string& log) {
  struct stat st;
  // A log that does not exist yet counts as empty, so that log_since later reads it from its
  // start.
  return stat(log.c_str(), &st) == 0 ? st.st_size : 0;
}

// A node's root disk: the upper layer of its root ("upper", "work") and its
// part of the global device namespace ("global"), kept across restarts.
std::string root_disk(const std::string& dir, const ClusterNode& n) { return dir + "/roots/" + n.name; }
std::string global_part(const std::string& dir, const ClusterNode& n) { return root_disk(dir, n) + "/global"; }

// boot_node binds the global parts of all nodes into the one it boots, so all the directories must
// exist before the first boot, also those of nodes that come later.
bool make_global_parts(const std::string& dir, const State& s, std::string& err) {
  for (const auto& n : s.nodes) {
    std::error_code ec;
    fs::create_directories(global_part(dir, n), ec);
    if (ec) {
      err = "cannot make " + global_part(dir, n) + ": " + ec.message();
      return false;
    }
  }
  return true;
}

// A reinstalled machine: an empty root disk. The global part is emptied, not
// replaced, because the other nodes have it bound.
bool wipe_root_disk(const std::string& dir, const ClusterNode& n, std::string& err) {
  std::error_code ec;
  for (const char* layer : {"upper", "work"}) {
    // A layer that is not there is no error for remove_all, so a node that has never run can be
    // wiped as well.
    fs::remove_all(root_disk(dir, n) + "/" + layer, ec);
    if (ec) break;
  }
  if (!ec && fs::exists(global_part(dir, n), ec))
    for (const auto& e : fs::directory_iterator(global_part(dir, n), ec)) {
      fs::remove_all(e.path(), ec);
      if (ec) break;
    }
  if (ec) err = "cannot wipe the root disk of " + n.name + ": " + ec.message();
  return !ec;
}

// The build's packages installed once (boot.d/.packages, made by the build
// when it may): every node starts with them. Without it each node installs
// them at boot.
std::string node_image(const std::string& build) {
  std::string upper = build + "/packages/image/upper";
  std::error_code ec;
  return fs::is_directory(upper, ec) ? upper : std::string();
}

// Starts the node's holder, records it and links it to the network. On failure the holder may be
// left running with its pid in n; the caller has to end it, as Cluster::start does with
// stop_locked and start_node with halt_node.
bool boot_node(const std::string& dir, State& s, ClusterNode& n, std::string& err) {
  std::string mark = s.mark(n);
  NodeOptions o;
  o.name = n.name;
  o.new_net = true;
  // The node has to outlive a command that starts it and exits; ending it is left to halt_node,
  // stop_locked or the guard.
  o.die_with_parent = false;
  o.root_disk = root_disk(dir, n);
  o.image = node_image(s.build);
  o.global_index = n.index;
  o.binds = {{dir + "/shared", MDSIM_CLUSTER_DIR}, {global_part(dir, n), global_devices_dir(n.index)}};
  // Every other node's part of the global device namespace, as the cluster's
  // global file system shows it; each node writes only its own.
  for (const auto& m : s.nodes)
    if (m.name != n.name) o.ro_binds.push_back({global_part(dir, m), global_devices_dir(m.index)});
  // The function runs in the new holder and writes the marker there. Until that is done has_mark
  // cannot recognise the node.
  pid_t pid = fork_holder(log_path(dir, n), "node-" + n.name, [&] {
    std::string e;
    if (write_file_atomic(kNodeMarkFile, mark, e)) return true;
    std::fprintf(stderr, "node %s: %s\n", o.name.c_str(), e.c_str());  // goes to the node's log
    return false;
  }, err, &o);
  if (pid < 0) return false;
  n.pid = pid;
  n.up = true;
  // Saved before the network is set up, so that the pid is on record should the command end
  // halfway through.
  if (!save_state(dir, s, err)) return false;
  if (!link_node(s, n, err)) {
    err = "node " + n.name + ": " + err;
    return false;
  }
  return true;
}

// Works in two steps: rpcbind must exit with 0, which it does on going to the background, and then
// rpcinfo must get an answer from it. The boot hooks come after this and can count on a working
// binder.
bool start_rpcbind(const std::string& dir, const State& s, const ClusterNode& n, std::string& err) {
  static const std::string rpcbind = find_program({"/usr/sbin/rpcbind", "/sbin/rpcbind"});
  static const std::string rpcinfo = find_program({"/usr/sbin/rpcinfo", "/usr/bin/rpcinfo", "/sbin/rpcinfo"});
  if (rpcbind.empty() || rpcinfo.empty()) {
    err = "rpcbind is not installed (tools/setup installs it)";
    return false;
  }
  std::string log = log_path(dir, n);
  int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logfd < 0) {
    err = errno_text("open " + log);
    return false;
  }
  // Taken before rpcbind starts, so that an error quotes this run's lines and not those of an
  // earlier boot.
  off_t off = log_size(log);
  // rpcbind sets up its sockets (in the node's /run and network) and then
  // detaches; it drops to its own user when the system has one.
  Launch l;
  l.argv = {rpcbind};
  l.node = n.pid;
  l.boot_env = true;
  l.env = node_env(s, n);
  l.out = l.err = logfd;
  l.before = [] {
    // A directory that already exists makes mkdir fail, which does no harm. The owner is set
    // beforehand because rpcbind must still be able to write here after it has given up root.
    mkdir("/run/rpcbind", 0755);
    if (passwd* pw = getpwnam("_rpc")) {
      if (chown("/run/rpcbind", pw->pw_uid, pw->pw_gid) != 0) std::perror("chown /run/rpcbind");
    }
  };
  bool to = false;
  pid_t pid = launch(l);
  // A failed launch gives -1 and takes the same error path as a bad exit status.
  int st = pid > 0 ? wait_for(pid, kIpTimeoutMs, &to) : -1;
  close(logfd);
  if (st != 0) {
    std::string tail = log_since(log, off);
    err = "rpcbind failed on node " + n.name + " (exit status " + std::to_string(st) + ")" +
          (tail.empty() ? "" : ": " + tail);
    return false;
  }
  Launch probe;
  probe.argv = {rpcinfo, "-p", "localhost"};
  probe.node = n.pid;
  probe.boot_env = true;
  std::string out;
  // The deadline is looked at after a probe, so there is at least one, and a probe begun just
  // before the 5 seconds are over still runs to its end.
  for (auto until = Clock::now() + std::chrono::milliseconds(kRpcbindWaitMs);;) {
    if (run(probe, kIpTimeoutMs, &out) == 0) return true;
    if (Clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  err = "rpcbind does not answer on node " + n.name + ": " + trim(out);
  return false;
}

bool hook_names(const std::string& dir, std::vector<std::string>& names, std::string& err) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    err = errno_text("boot hook directory " + dir);
    return false;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name, path = dir + "/" + name;
    struct stat st;
    // Skips hidden entries such as .packages, directories and files without the execute bit. stat
    // follows symbolic links, so a link to an executable file counts as a hook.
    if (name[0] == '.' || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
      continue;
    names.push_back(name);
  }
  closedir(d);
  // readdir gives no order, and this one decides how the hooks run. It compares characters, not
  // numbers: "10-b" comes before "9-a".
  std::sort(names.begin(), names.end());
  return true;
}

// Runs the hooks one after another and stops at the first that fails or exceeds the time limit, as
// a later hook may build on an earlier one. An empty directory is a success.
bool run_hooks_of(const std::string& hooks, const std::string& dir, const State& s, const ClusterNode& n,
                  std::string& err) {
  std::vector<std::string> names;
  if (!hook_names(hooks, names, err)) return false;
  std::string log = log_path(dir, n);
  for (const auto& name : names) {
    std::string path = hooks + "/" + name;
    // The hook is opened here: the directory need not be visible in the node.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || logfd < 0) {
      err = errno_text("open " + (fd < 0 ? path : log));
      if (fd >= 0) close(fd);
      if (logfd >= 0) close(logfd);
      return false;
    }
    write_all(logfd, "-- boot hook " + name + "\n");
    // Measured after the heading is written, so that the text quoted in an error holds just the
    // hook's own output.
    off_t off = log_size(log);
    Launch l;
    l.argv = {path};
    l.exec_fd = fd;
    l.node = n.pid;
    l.boot_env = true;
    l.env = node_env(s, n);
    l.out = l.err = logfd;
    bool to = false;
    pid_t pid = launch(l);
    int st = pid > 0 ? wait_for(pid, s.hook_timeout_ms, &to) : -1;
    close(fd);
    close(logfd);
    if (st == 0) continue;
    std::string tail = log_since(log, off);
    err = "boot hook " + name + " " +
          (to ? "timed out" : "failed (exit status " + std::to_string(st) + ")") + " on node " + n.name +
          (tail.empty() ? "" : ":\n" + tail);
    return false;
  }
  return true;
}

bool run_hooks(const std::string& dir, const State& s, const ClusterNode& n, std::string& err) {
  return run_hooks_of(s.hooks, dir, s, n, err);
}

// The framework back end's own steps, before the boot hooks: "start" in
// every node first (the engine needs its peers to form a membership), then
// "ready" in every node. The file-backed framework has none.
std::string framework_hooks(const State& s, const char* step) {
  // Names a directory of hooks, not a single program: source "/src", framework "abc" and step
  // "start" give /src/platform/sim/framework.d/abc/start.
  return s.source + "/platform/sim/framework.d/" + s.framework + "/" + step;
}

// Cluster::start passes all nodes and start_node just the one that comes back, whose peers are
// already running the engine.
bool start_framework(const std::string& dir, const State& s, const std::vector<ClusterNode*>& nodes,
                     std::string& err) {
  if (s.framework == "file") return true;
  for (ClusterNode* n : nodes)
    if (!run_hooks_of(framework_hooks(s, "start"), dir, s, *n, err)) return false;
  for (ClusterNode* n : nodes)
    if (!run_hooks_of(framework_hooks(s, "ready"), dir, s, *n, err)) return false;
  return true;
}

// Ends one node. A clean stop first asks the node's processes to end and
// gives them the grace to do so, as a shutdown does; then (at once, for a
// crash) init is killed, which ends every process of the node together, its
// link goes, and whatever joined the node from outside is swept up.
bool halt_node(const State& s, ClusterNode& n, std::string& err, int grace_ms = 0) {
  // The pid may be long out of date and belong to some other process by now, so nothing is
  // signalled before the marker has been checked.
  bool ours = n.up && n.pid > 0 && has_mark(n.pid, s.mark(n));
  if (ours && grace_ms > 0) terminate_node(n.pid, grace_ms);
  // The processes init's end takes with it lose their mark as they die, so
  // they are known beforehand, to be waited for.
  std::vector<pid_t> dying = marked_processes({s.mark(n), ""});
  if (ours) kill(n.pid, SIGKILL);
  if (n.up && s.sw_pid > 0) {
    std::string absent;
    // Once the node's network namespace is gone the kernel removes the cable by itself, so a port
    // that is already missing is no error.
    ip(s.sw_pid, {"link", "del", port_of(n)}, absent);
  }
  bool ok = kill_marked({s.mark(n), ""}, err) && wait_ended(dying, err);
  reap(n.pid);
  // The node counts as down even when the sweep failed; the result tells the caller, who still
  // saves the state.
  n.up = false;
  n.pid = 0;
  return ok;
}

// The caller holds the directory lock. Works on a state whose processes are long gone too, in
// which case it just removes the files.
bool stop_locked(const std::string& dir, State& s, const std::vector<std::string>& keep, std::string& err) {
  // As for one node: what the inits' ends take with them is waited for too.
  std::vector<pid_t> dying = marked_processes(whole_cluster(s.id));
  for (const auto& n : s.nodes)
    if (n.up && n.pid > 0 && has_mark(n.pid, s.mark(n))) kill(n.pid, SIGKILL);
  bool ok = kill_marked(whole_cluster(s.id), err) && wait_ended(dying, err);
  for (auto& n : s.nodes) {
    reap(n.pid);
    n.up = false;
    n.pid = 0;
  }
  reap(s.sw_pid);
  s.sw_pid = 0;
  // While processes may be left the state file stays, so that a later stop still knows the
  // cluster's id and can find them.
  if (!ok) return false;
  auto kept = [&](const char* name) { return std::find(keep.begin(), keep.end(), name) != keep.end(); };
  std::error_code ec;
  fs::remove(dir + "/" + kStateFile, ec);
  fs::remove(dir + "/" + kStateFile + ".tmp", ec);
  for (const char* entry : {"shared", "logs", "roots"}) {
    if (kept(entry)) continue;
    fs::remove_all(dir + "/" + entry, ec);
    if (ec) {
      err = "remove " + dir + "/" + entry + ": " + ec.message();
      return false;
    }
  }
  return true;
}

bool node_names(const ClusterOptions& o, std::vector<std::string>& names, std::string& err) {
  int count = o.nodes;
  // Without a count the names decide: no names give three nodes, two names give two. A count of 3
  // with two names is refused below.
  if (count == 0) count = o.names.empty() ? 3 : static_cast<int>(o.names.size());
  if (count < 1 || count > kMaxClusterNodes) {
    err = "a cluster has 1 to " + std::to_string(kMaxClusterNodes) + " nodes";
    return false;
  }
  if (!o.names.empty() && static_cast<int>(o.names.size()) != count) {
    err = "there are " + std::to_string(o.names.size()) + " names for " + std::to_string(count) + " nodes";
    return false;
  }
  for (int i = 1; i <= count; ++i) {
    std::string name = o.names.empty() ? "node" + std::to_string(i) : o.names[i - 1];
    if (!valid_name(name)) {
      err = "bad node name \"" + name + "\" (lower-case letters, digits and '-', starting with a letter)";
      return false;
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      err = "node name " + name + " given twice";
      return false;
    }
    names.push_back(name);
  }
  return true;
}

std::string random_id() {
  unsigned char b[16] = {};
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    auto t = Clock::now().time_since_epoch().count() ^ getpid();
    std::memcpy(b, &t, sizeof t);
  }
  char hex[33];
  // Each round writes two digits and a null, which the next round overwrites; the last null lands
  // in hex[32], hence the 33 characters.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", b[i]);
  return std::string(hex, 32);
}

// An environment variable that is set but empty counts as not set.
std::string setting(const std::string& given, const char* env, const char* fallback) {
  if (!given.empty()) return given;
  const char* v = std::getenv(env);
  return v && *v ? v : fallback;
}

// A process that stops the cluster when its owner (the caller) dies.
pid_t start_guard(const std::string& dir, const std::string& id) {
  // Taken before the fork, so that the child can tell later whether its parent is still the same
  // process.
  pid_t owner = getpid();
  // Output still in the buffers would otherwise be copied into the child.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid > 0 ? pid : 0;
  // A pidfd becomes readable when its process ends, so the guard can sleep in poll and is not
  // misled by a reused pid.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, owner, 0));
  // In a session of its own the guard does not get the terminal's interrupt, which may be the very
  // thing that ends the owner.
  setsid();
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  if (pfd >= 0) dup2(pfd, 3);
  // Closes what was inherited, above all the directory lock: Cluster::start holds it during the
  // fork, and a copy kept here would block the guard's own stop_cluster. The pidfd was moved to 3
  // so that everything from 4 on can go.
  close_range(pfd >= 0 ? 4 : 3, ~0U, 0);
  prctl(PR_SET_NAME, "cluster-guard");
  // If the owner died before the pidfd was opened, the guard has a new parent by now and goes on
  // to stop the cluster without waiting.
  if (pfd >= 0 && getppid() == owner) {
    pollfd p{3, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  std::string err;
  stop_cluster(dir, {}, &err);
  // Also when the state directory went away with the owner.
  kill_marked(whole_cluster(id), err);
  _exit(0);
}

}  // namespace

Cluster::~Cluster() {
  // An object that was just attached, or that has been released, is not the owner and leaves the
  // cluster running.
  if (owner_ && !stop()) std::fprintf(stderr, "simulated cluster %s: %s\n", dir_.c_str(), err_.c_str());
  end_guard();
}

void Cluster::end_guard() {
  if (guard_ > 0) {
    // The guard has to go before the owner exits, or it would take that for a crash and stop a
    // cluster that was released. The wait collects it as a child.
    kill(guard_, SIGKILL);
    wait_status(guard_);
  }
  guard_ = 0;
}

// Lets the cluster run on after this object. dir_ stays, so the other methods still work on it.
void Cluster::release() {
  owner_ = false;
  id_.clear();
  end_guard();
}

// Checks the options first and starts processes only when they hold. The lock is kept to the end,
// so that other commands wait until the cluster is complete. On failure everything started is
// stopped again, and err_ keeps the first cause.
bool Cluster::start(const ClusterOptions& o) {
  if (owner_) {
    err_ = "this cluster is already started";
    return false;
  }
  std::vector<std::string> names;
  if (!node_names(o, names, err_)) return false;
  std::error_code ec;
  // The comma expression makes the directory and then tests ec, which the call has just set; an
  // existing directory is no error.
  if (o.dir.empty() || (fs::create_directories(o.dir, ec), ec)) {
    err_ = "cannot make the state directory \"" + o.dir + "\"" + (ec ? ": " + ec.message() : "");
    return false;
  }
  // An absolute path, so that a later change of working directory does not matter to this object.
  dir_ = fs::canonical(o.dir, ec).string();
  State s;
  s.id = random_id();
  s.source = setting(o.source_dir, "MDSIM_SOURCE_DIR", MDSIM_DEFAULT_SOURCE_DIR);
  s.build = setting(o.build_dir, "MDSIM_BUILD_DIR", MDSIM_DEFAULT_BUILD_DIR);
  s.hooks = o.hooks_dir.empty() ? s.source + "/platform/sim/boot.d" : o.hooks_dir;
  // parse_state accepts no value below 1, so a 0 written here would make the state unreadable.
  s.hook_timeout_ms = std::max(1, o.hook_timeout_ms);
  s.framework = o.framework.empty() ? "file" : o.framework;
  if (!valid_name(s.framework) ||
      (s.framework != "file" && access(framework_hooks(s, "start").c_str(), F_OK) != 0)) {
    err_ = "no cluster framework \"" + s.framework + "\"";
    return false;
  }
  for (const auto& p : {dir_, s.source, s.build, s.hooks}) {
    // The state file has one path per line, and a line break would split it into two entries.
    if (p.find('\n') != std::string::npos) {
      err_ = "a path has a line break in it";
      return false;
    }
  }
  std::vector<std::string> hooks;
  // The list itself is not used; this finds a missing hook directory before a node is started.
  // run_hooks reads the directory again at each boot.
  if (!hook_names(s.hooks, hooks, err_)) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    ClusterNode n;
    n.name = names[i];
    n.index = static_cast<int>(i + 1);
    n.addr = kClusterNetPrefix + std::to_string(n.index);
    s.nodes.push_back(n);
  }

  DirLock lock;
  if (!lock.lock(dir_, err_)) return false;
  State old;
  int had = load_state(dir_, old, err_);
  if (had < 0) return false;
  if (had > 0) {
    // A state file alone does not prove a running cluster, as the machine may have been restarted
    // since. With no process left, the old directories are cleared and the start goes on.
    if (!marked_processes(whole_cluster(old.id)).empty()) {
      err_ = "a cluster is already running in " + dir_;
      return false;
    }
    if (!stop_locked(dir_, old, {}, err_)) return false;
  }
  fs::create_directories(dir_ + "/shared", ec);
  if (!ec) fs::create_directories(dir_ + "/logs", ec);
  if (ec) {
    err_ = "cannot make " + dir_ + "/shared and logs: " + ec.message();
    return false;
  }
  if (!make_global_parts(dir_, s, err_)) return false;
  // Started before the switch and the nodes, so that there is no moment at which the owner's death
  // would leave them behind.
  if (o.guard) guard_ = start_guard(dir_, s.id);
  owner_ = true;
  id_ = s.id;
  // All nodes count as up from the start, so that none routes around another.
  for (auto& n : s.nodes) n.up = true;
  bool ok = start_switch(dir_, s, err_) && save_state(dir_, s, err_);
  // Goes by stages, not by nodes: all are booted and linked before the first rpcbind starts, and
  // all binders answer before the first hook runs, since hooks may talk to other nodes.
  for (size_t i = 0; ok && i < s.nodes.size(); ++i) ok = boot_node(dir_, s, s.nodes[i], err_);
  for (size_t i = 0; ok && i < s.nodes.size(); ++i) ok = start_rpcbind(dir_, s, s.nodes[i], err_);
  std::vector<ClusterNode*> all;
  for (auto& n : s.nodes) all.push_back(&n);
  if (ok) ok = start_framework(dir_, s, all, err_);
  for (size_t i = 0; ok && i < s.nodes.size(); ++i) ok = run_hooks(dir_, s, s.nodes[i], err_);
  if (ok) ok = save_state(dir_, s, err_);
  if (!ok) {
    std::string ignored;
    // The logs are kept so that the cause can be looked up; an error of this stop must not replace
    // the one in err_.
    stop_locked(dir_, s, {"logs"}, ignored);
    owner_ = false;
    id_.clear();
    end_guard();
  }
  return ok;
}

// Makes sure that a readable state exists and takes no ownership. The nodes need not be running;
// the methods check that for themselves.
bool Cluster::attach(const std::string& dir) {
  std::error_code ec;
  std::string d = fs::canonical(dir, ec).string();
  State s;
  if (ec || load_state(d, s, err_) <= 0) {
    if (err_.empty() || ec) err_ = "no cluster in " + dir;
    return false;
  }
  dir_ = d;
  return true;
}

bool Cluster::stop(const std::vector<std::string>& keep) {
  bool ok = stop_cluster(dir_, keep, &err_);
  // What this object started is found even without its state directory.
  if (ok && !id_.empty()) ok = kill_marked(whole_cluster(id_), err_);
  id_.clear();
  owner_ = false;
  end_guard();
  return ok;
}

// A grace of 0 means a crash to halt_node, so a stop asks for at least 1 ms.
bool Cluster::stop_node(const std::string& name, int grace_ms) { return halt(name, std::max(grace_ms, 1)); }

bool Cluster::crash_node(const std::string& name) { return halt(name, 0); }

bool Cluster::halt(const std::string& name, int grace_ms) {
  DirLock lock;
  State s;
  if (!lock.lock(dir_, err_) || load_state(dir_, s, err_) <= 0) return false;
  ClusterNode* n = s.find(name);
  if (!n) {
    err_ = "no node " + name;
    return false;
  }
  bool ok = halt_node(s, *n, err_, grace_ms);
  // The state is saved even if the halt failed. The node is marked down by then, so sync_peers
  // gives its peers the unreachable route.
  return save_state(dir_, s, err_) && ok && sync_peers(s, *n, err_);
}

bool Cluster::start_node(const std::string& name, bool fresh) {
  DirLock lock;
  State s;
  if (!lock.lock(dir_, err_) || load_state(dir_, s, err_) <= 0) return false;
  ClusterNode* n = s.find(name);
  if (!n) {
    err_ = "no node " + name;
    return false;
  }
  // A node whose processes died on their own is still marked up in the state; the marker check
  // lets it be started again.
  if (n->up && has_mark(n->pid, s.mark(*n))) {
    err_ = "node " + name + " is already running";
    return false;
  }
  std::string ignored;
  halt_node(s, *n, ignored);  // what is left of a node that died on its own
  if (fresh && !wipe_root_disk(dir_, *n, err_)) {
    // halt_node has already marked the node down, and that has to be recorded although the start
    // is given up.
    save_state(dir_, s, ignored);
    return false;
  }
  // The peers learn that the node is back before its boot hooks run: hooks
  // (the cleaner's re-binding, say) talk to the other nodes.
  if (make_global_parts(dir_, s, err_) && boot_node(dir_, s, *n, err_) && start_rpcbind(dir_, s, *n, err_) &&
      sync_peers(s, *n, err_) && start_framework(dir_, s, {n}, err_) && run_hooks(dir_, s, *n, err_) &&
      save_state(dir_, s, err_))
    return true;
  // Takes back a half-done start: the node ends, the state says so and the peers again fail at
  // once on it. Errors of these steps are dropped so that err_ still names the cause.
  halt_node(s, *n, ignored);
  save_state(dir_, s, ignored);
  sync_peers(s, *n, ignored);
  return false;
}

namespace {

bool set_cut(const std::string& dir, const std::string& name, bool cut, std::string& err) {
  DirLock lock;
  State s;
  if (!lock.lock(dir, err) || load_state(dir, s, err) <= 0) return false;
  ClusterNode* n = s.find(name);
  if (!n) {
    err = "no node " + name;
    return false;
  }
  // For a node that is down just the flag is recorded; link_node applies it at the next start.
  n->cut = cut;
  if (n->up && !set_link(s, *n, !cut, err)) return false;
  return save_state(dir, s, err) && sync_peers(s, *n, err);
}

}  // namespace

bool Cluster::cut(const std::string& name) { return set_cut(dir_, name, true, err_); }
bool Cluster::heal(const std::string& name) { return set_cut(dir_, name, false, err_); }

namespace {

// The running node's pid and environment, or 0.
pid_t running_node(const std::string& dir, const std::string& name, std::vector<std::string>& env, std::string& err) {
  State s;
  {
    // The lock ends with this block, so that a long command in the node does not hold up other
    // work on the cluster.
    DirLock lock;
    if (!lock.lock(dir, err) || load_state(dir, s, err) <= 0) return 0;
  }
  ClusterNode* n = s.find(name);
  if (!n) {
    err = "no node " + name;
    return 0;
  }
  if (!n->up || !has_mark(n->pid, s.mark(*n))) {
    err = "node " + name + " is not running";
    return 0;
  }
  env = node_env(s, *n);
  return n->pid;
}

}  // namespace

ExecResult Cluster::exec(const std::string& node, const std::vector<std::string>& argv, int timeout_ms) {
  ExecResult r;
  Launch l;
  l.node = running_node(dir_, node, l.env, err_);
  if (l.node == 0 || argv.empty()) {
    if (argv.empty()) err_ = "no command";
    r.err = err_;
    return r;
  }
  l.argv = argv;
  // Output goes to files in memory, not pipes: a command that prints a lot cannot block on a full
  // pipe, and a background process that keeps the descriptors open does not delay the return.
  int out = memfd_create("cluster-out", MFD_CLOEXEC), err = memfd_create("cluster-err", MFD_CLOEXEC);
  if (out < 0 || err < 0) {
    r.err = err_ = errno_text("memfd_create");
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return r;
  }
  l.out = out;
  l.err = err;
  bool to = false;
  pid_t pid = launch(l);
  if (pid > 0) r.status = wait_for(pid, timeout_ms, &to);
  // The status that timeout(1) gives for a command that ran out of time.
  if (to) r.status = 124;
  r.out = read_fd(out, 0, kMaxCapture);
  r.err = read_fd(err, 0, kMaxCapture);
  if (to) r.err += "(timed out)\n";
  close(out);
  close(err);
  return r;
}

bool Cluster::join(const std::string& node) {
  std::vector<std::string> env;
  pid_t pid = running_node(dir_, node, env, err_);
  if (pid == 0) return false;
  if (join_node(pid) != 0) {
    err_ = errno_text("join node " + node);
    return false;
  }
  for (const auto& e : env) {
    // Splits at the first '=', so a value may contain more of them: "A=b=c" sets A to "b=c".
    auto eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  return true;
}

std::vector<ClusterNode> Cluster::nodes() {
  State s;
  DirLock lock;
  if (!lock.lock(dir_, err_) || load_state(dir_, s, err_) <= 0) return {};
  // "up" is what the state file says, "running" what is true now: a node that died on its own has
  // up set and running not.
  for (auto& n : s.nodes) n.running = n.up && has_mark(n.pid, s.mark(n));
  return s.nodes;
}

std::vector<pid_t> Cluster::processes(const std::string& node, const std::string& exe) {
  State s;
  DirLock lock;
  if (!lock.lock(dir_, err_) || load_state(dir_, s, err_) <= 0) return {};
  std::vector<pid_t> found;
  for (const auto& n : s.nodes) {
    if (n.name != node || !n.up) continue;
    for (pid_t pid : marked_processes({s.mark(n), ""})) {
      std::error_code ec;
      auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      // Compares the file name of the program that is running, so a script is found under its
      // interpreter's name. A process that ended since the search has no link to read and is
      // skipped.
      if (!ec && target.filename() == exe) found.push_back(pid);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

pid_t Cluster::switch_pid() {
  State s;
  DirLock lock;
  if (!lock.lock(dir_, err_) || load_state(dir_, s, err_) <= 0) return 0;
  // The switch has no marker, so the process name, which contains part of the cluster's id, shows
  // whether the recorded pid is still the switch.
  return s.sw_pid > 0 && comm_of(s.sw_pid) == switch_name(s.id) ? s.sw_pid : 0;
}

bool stop_cluster(const std::string& dir, const std::vector<std::string>& keep, std::string* err) {
  std::string e;
  // Checked before anything is stopped, so that a misspelt name cannot cost the caller the
  // directory it meant to keep.
  for (const auto& k : keep) {
    if (k != "shared" && k != "logs" && k != "roots") {
      if (err) *err = "cannot keep \"" + k + "\" (only shared, logs and roots)";
      return false;
    }
  }
  struct stat st;
  // Nothing there means nothing to stop, so stopping twice succeeds.
  if (dir.empty() || stat(dir.c_str(), &st) != 0) return true;
  DirLock lock;
  State s;
  // No cluster in the directory is a success too; a lock that cannot be had or a damaged state is
  // not, as processes might still be running.
  int had = lock.lock(dir, e) ? load_state(dir, s, e) : -1;
  bool ok = had == 0 || (had > 0 && stop_locked(dir, s, keep, e));
  if (!ok && err) *err = e;
  return ok;
}

}  // namespace mdsim
