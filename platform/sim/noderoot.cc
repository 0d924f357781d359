// Building a node's root inside fresh namespaces, and the node's init.
//
// The root is put together in a staging tmpfs: the host's root file system
// (only that one file system, without what is mounted on it) is the lower
// layer of an overlay, and the overlay becomes the root with pivot_root. What
// a node needs from the caller's view (the host's /dev, the build trees, bind
// sources) is opened before anything is covered, and bound in by descriptor
// before the pivot.
#include "noderoot.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "simdev.h"

#ifndef MDSIM_TREE_DIRS
#define MDSIM_TREE_DIRS ""
#endif

namespace mdsim {
namespace {

// Where the host's root file system is seen inside a node, read-only: a node
// started from inside another node overlays the host's root, not its
// enclosing node's, and so is its sibling.
const std::string kHostRoot = std::string(MDSIM_NODE_RUN_DIR) + "/host";
// The staging area in the caller's view while the root is put together.
const char* const kStage = "/run";

int fail(const char* what, const std::string& arg) {
  std::fprintf(stderr, "node root: %s %s: %s\n", what, arg.c_str(), std::strerror(errno));
  return -1;
}

int mkdir_p(const std::string& path, mode_t mode = 0755) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return fail("mkdir", part);
    }
  }
  return 0;
}

int mount_tmpfs(const std::string& where, const char* opts = "mode=0755") {
  if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID, opts) != 0) return fail("mount tmpfs on", where);
  return 0;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Binds what fd refers to onto target (made to match: a directory or a file).
int bind_from_fd(int fd, const std::string& target, bool read_only = false, bool recursive = true) {
  std::string src = fd_path(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return fail("stat", src);
  if (S_ISDIR(st.st_mode)) {
    if (mkdir_p(target)) return -1;
  } else {
    std::string parent = target.substr(0, target.rfind('/'));
    if (!parent.empty() && mkdir_p(parent)) return -1;
    int t = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (t < 0) return fail("create", target);
    close(t);
  }
  unsigned long flags = MS_BIND | (recursive ? MS_REC : 0);
  if (mount(src.c_str(), target.c_str(), nullptr, flags, nullptr) != 0) return fail("bind onto", target);
  if (read_only && mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return fail("make read-only", target);
  return 0;
}

// Copies the directory tree fd refers to into target as it is (owners,
// modes, times, whiteouts), with the host's cp.
int copy_tree(int fd, const std::string& target) {
  std::string src = fd_path(fd) + "/.";
  if (mkdir_p(target)) return -1;
  pid_t pid = fork();
  if (pid < 0) return fail("fork", "cp");
  if (pid == 0) {
    // cp reaches the tree through the descriptor, which it must inherit.
    if (fcntl(fd, F_SETFD, 0) != 0) _exit(126);
    execl("/bin/cp", "cp", "-a", "--", src.c_str(), target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (wait_status(pid) != 0) return fail("copy the image into", target);
  return 0;
}

// What the node takes from the caller's view, opened before it is covered.
struct Sources {
  int host_root = -1, host_dev = -1, root_disk = -1, image = -1;
  struct Bind {
    int fd;
    std::string target;
    bool read_only;
  };
  std::vector<Bind> binds;  // build trees first, then the caller's binds

  ~Sources() {
    for (int fd : {host_root, host_dev, root_disk, image})
      if (fd >= 0) close(fd);
    for (const auto& b : binds) close(b.fd);
  }
};

int open_path(const std::string& path, int flags = 0) {
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC | flags);
  if (fd < 0) fail("open", path);
  return fd;
}

// The build and source trees the node is bound to see live: the configured
// ones and those the environment names.
std::vector<std::string> tree_dirs() {
  std::vector<std::string> dirs;
  auto add = [&](const std::string& d) {
    struct stat st;
    if (d.empty() || d[0] != '/' || stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    for (const auto& x : dirs)
      if (x == d) return;
    dirs.push_back(d);
  };
  std::string list = MDSIM_TREE_DIRS;
  for (size_t from = 0; from <= list.size();) {
    size_t colon = list.find(':', from);
    if (colon == std::string::npos) colon = list.size();
    add(list.substr(from, colon - from));
    from = colon + 1;
  }
  for (const char* var : {"MDSIM_SOURCE_DIR", "MDSIM_BUILD_DIR"})
    if (const char* v = std::getenv(var)) add(v);
  return dirs;
}

int open_sources(const NodeOptions& opts, Sources& s) {
  struct stat st;
  bool nested = stat(kHostRoot.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if ((s.host_root = open_path(nested ? kHostRoot : "/", O_DIRECTORY)) < 0) return -1;
  if ((s.host_dev = open_path("/dev", O_DIRECTORY)) < 0) return -1;
  if (!opts.root_disk.empty()) {
    if (mkdir_p(opts.root_disk, 0700) || (s.root_disk = open_path(opts.root_disk, O_DIRECTORY)) < 0) return -1;
  }
  if (!opts.image.empty() && (s.image = open_path(opts.image, O_DIRECTORY)) < 0) return -1;
  for (const auto& d : tree_dirs()) {
    int fd = open_path(d, O_DIRECTORY);
    if (fd < 0) return -1;
    s.binds.push_back({fd, d, true});
  }
  for (bool ro : {false, true}) {
    for (const auto& [host, node] : ro ? opts.ro_binds : opts.binds) {
      int fd = open_path(host);
      if (fd < 0) return -1;
      s.binds.push_back({fd, node, ro});
    }
  }
  return 0;
}

// The root being built, in the staging area.
const std::string kNewRoot = std::string(kStage) + "/root";

// Mounts the overlay in the staging area: the new root.
int mount_overlay(const Sources& s) {
  std::string stage = kStage;
  if (mount_tmpfs(stage, "mode=0700")) return -1;
  std::string lower = stage + "/lower", layers = stage + "/layers";
  if (mkdir_p(kNewRoot) || bind_from_fd(s.host_root, lower, true, false)) return -1;
  if (s.image >= 0) {
    // The overlay refuses a lower layer inside another one (the image is
    // in the host's root): the node takes a copy in its staging tmpfs.
    // Leftmost is uppermost: the image lies over the host's root.
    std::string image = stage + "/image";
    if (copy_tree(s.image, image)) return -1;
    lower = image + ":" + lower;
  }
  if (s.root_disk >= 0) {
    layers = stage + "/disk";
    if (bind_from_fd(s.root_disk, layers)) return -1;
  }
  if (mkdir_p(layers + "/upper") || mkdir_p(layers + "/work")) return -1;
  std::string opts = "lowerdir=" + lower + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
  if (mount("overlay", kNewRoot.c_str(), "overlay", 0, opts.c_str()) != 0) {
    // An overlay cannot keep its upper layer on another overlay (a root
    // disk inside a node's root, outside its /tmp).
    if (s.root_disk >= 0 && errno == EINVAL) fail("overlay with its root disk on", "a file system that cannot hold it");
    return fail("overlay on", kNewRoot);
  }
  return 0;
}

// Makes the new root the root. The old root goes on top of it and is then
// detached, and the staging area with it; the overlay keeps its layers.
int pivot() {
  if (chdir(kNewRoot.c_str()) != 0) return fail("chdir", kNewRoot);
  if (syscall(SYS_pivot_root, ".", ".") != 0) return fail("pivot_root to", kNewRoot);
  if (umount2(".", MNT_DETACH) != 0) return fail("detach", "the old root");
  if (chdir("/") != 0) return fail("chdir", "/");
  return 0;
}

// A minimal device tree below root: the harmless host devices, ptys, shm and
// the platform stand-ins' own special files.
int make_dev(const std::string& root, int hostdev) {
  std::string dev = root + "/dev";
  if (mount_tmpfs(dev)) return -1;
  for (const char* d : {"null", "zero", "full", "random", "urandom", "tty"}) {
    std::string target = dev + "/" + d;
    int t = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (t < 0) return fail("create", target);
    close(t);
    std::string src = fd_path(hostdev) + "/" + d;
    if (mount(src.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail("bind onto", target);
  }
  if (mkdir_p(dev + "/pts") || mkdir_p(dev + "/shm")) return -1;
  if (mount("devpts", (dev + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
    return fail("mount devpts on", dev + "/pts");
  if (symlink("pts/ptmx", (dev + "/ptmx").c_str()) != 0) return fail("symlink", dev + "/ptmx");
  if (mount_tmpfs(dev + "/shm", "mode=1777")) return -1;
  for (const auto& [name, target] : {std::pair{"fd", "/proc/self/fd"}, std::pair{"stdin", "/proc/self/fd/0"},
                                     std::pair{"stdout", "/proc/self/fd/1"}, std::pair{"stderr", "/proc/self/fd/2"}})
    if (symlink(target, (dev + "/" + name).c_str()) != 0) return fail("symlink", dev + "/" + name);
  // The metadisk driver's administrative device.
  if (mkdir_p(dev + "/md")) return -1;
  if (mknod((dev + "/md/admin").c_str(), S_IFCHR | 0644, makedev(MDSIM_MD_MAJOR, 0)) != 0)
    return fail("mknod", dev + "/md/admin");
  return 0;
}

int loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail("socket", "lo");
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ioctl(s, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    rc = ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  close(s);
  return rc == 0 ? 0 : fail("bring up", "lo");
}

// Runs in the node's init, in its fresh namespaces. Everything that comes
// from the caller's view is bound before the pivot: a mount that is no longer
// attached (the old root's, after it) cannot be bound.
int build_root(const NodeOptions& opts) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make private", "/");
  Sources s;
  if (open_sources(opts, s) || mount_overlay(s)) return -1;
  const std::string& r = kNewRoot;
  // /proc shows this PID namespace: init mounts it from inside.
  if (mount("proc", (r + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return fail("mount", r + "/proc");
  if (mount("sysfs", (r + "/sys").c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return fail("mount", r + "/sys");
  if (mount_tmpfs(r + "/run") || mkdir_p(r + MDSIM_NODE_RUN_DIR) ||
      bind_from_fd(s.host_root, r + kHostRoot, true, false))
    return -1;
  if (mount_tmpfs(r + "/tmp", "mode=1777") || make_dev(r, s.host_dev)) return -1;
  for (const auto& b : s.binds)
    if (bind_from_fd(b.fd, r + b.target, b.read_only, !b.read_only)) return -1;
  if (pivot()) return -1;
  if (opts.global_index > 0 && mkdir_p(global_devices_dir(opts.global_index) + "/dev/md/shared")) return -1;
  if (sethostname(opts.name.data(), opts.name.size()) != 0) return fail("sethostname", opts.name);
  {
    std::ofstream hn("/etc/hostname");
    hn << opts.name << "\n";
  }
  if (opts.new_net && loopback_up()) return -1;
  return 0;
}

std::string escape_message(const char* buf, size_t n) {
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) --n;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] == '\n') out += "\\n";
    else if (buf[i] != '\0') out += buf[i];
  }
  return out;
}

// Init and the log receiver let go of the caller's standard streams: whoever
// reads them (a test runner) sees their end when the main process ends.
void release_stdio() {
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return;
  for (int fd = 0; fd <= 2; ++fd) dup2(devnull, fd);
  close(devnull);
}

// The receiver: a child that appends each datagram on /dev/log to the log file.
int start_syslog_receiver() {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail("socket", "/dev/log");
  struct sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, "/dev/log", sizeof sa.sun_path - 1);
  unlink(sa.sun_path);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind", "/dev/log");
  chmod("/dev/log", 0666);
  int out = open(MDSIM_SYSLOG_FILE, O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return fail("open", MDSIM_SYSLOG_FILE);
  pid_t pid = fork();
  if (pid < 0) return fail("fork", "syslog receiver");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != 1) _exit(0);
    prctl(PR_SET_NAME, "node-syslogd");
    release_stdio();
    // Nothing else of init's stays open here (a pipe a caller waits on).
    int sock = fcntl(s, F_DUPFD_CLOEXEC, 100), log = fcntl(out, F_DUPFD_CLOEXEC, 100);
    if (sock < 0 || log < 0 || dup2(sock, 3) < 0 || dup2(log, 4) < 0) _exit(1);
    close_range(5, ~0U, 0);
    char buf[8192];
    for (;;) {
      ssize_t n = recv(3, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        _exit(1);
      }
      std::string line = escape_message(buf, static_cast<size_t>(n)) + "\n";
      if (write(4, line.data(), line.size()) < 0) _exit(1);
    }
  }
  close(s);
  close(out);
  return 0;
}

// A fork whose child is the first process of fresh namespaces. The raw
// system call is used because the C library's fork takes no namespace flags;
// the child continues on a copy of the caller's stack, as after fork.
pid_t clone_node(const NodeOptions& opts) {
  long flags = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | (opts.new_net ? CLONE_NEWNET : 0);
  std::fflush(nullptr);
  return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// The process a forwarded signal goes to (init's main process, a keeper's
// or joiner's child).
volatile sig_atomic_t g_forward_to = 0;

void forward(int sig) {
  if (g_forward_to > 0) kill(g_forward_to, sig);
}

void forward_signals_to(pid_t pid) {
  g_forward_to = pid;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

int wait_raw(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

// Ends the calling process the way a waited-for process ended.
[[noreturn]] void exit_like(int st) {
  if (st != -1 && WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    struct rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
  }
  _exit(st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : 125);
}

// What init does once the node is up: collect every process that ends in
// the node, until the main process ends; then report its status on
// status_fd (when there is one) and end, which ends the node.
[[noreturn]] void be_init(pid_t main, int status_fd) {
  forward_signals_to(main);
  for (;;) {
    int st = 0;
    pid_t p = waitpid(-1, &st, 0);
    if (p < 0 && errno == EINTR) continue;
    if (p == main || p < 0) {
      if (p < 0) st = 0;
      if (status_fd >= 0 && write(status_fd, &st, sizeof st) != static_cast<ssize_t>(sizeof st)) {
        // The keeper is gone: nobody to tell.
      }
      if (WIFSIGNALED(st)) _exit(128 + WTERMSIG(st));
      _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
    }
  }
}

// In a fresh init: the root, the log receiver.
bool start_node(const NodeOptions& opts) {
  if (opts.die_with_parent) prctl(PR_SET_PDEATHSIG, SIGKILL);
  return build_root(opts) == 0 && (!opts.syslog || start_syslog_receiver() == 0);
}

}  // namespace

std::string global_devices_dir(int index) { return "/global/.devices/node@" + std::to_string(index); }

int enter_node(const NodeOptions& opts) {
  char comm[17] = {};
  prctl(PR_GET_NAME, comm);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return fail("pipe", "for the node");
  pid_t init = clone_node(opts);
  if (init < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return fail("clone", "the node's namespaces");
  }
  if (init == 0) {
    close(pipefd[0]);
    prctl(PR_SET_NAME, "node-init");
    if (!start_node(opts)) _exit(125);
    pid_t main = fork();
    if (main == 0) {
      close(pipefd[1]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      prctl(PR_SET_NAME, comm);
      return 0;
    }
    if (main < 0 || write(pipefd[1], "R", 1) != 1) _exit(125);
    release_stdio();
    be_init(main, pipefd[1]);
  }
  // The keeper: the node's status becomes this process's.
  close(pipefd[1]);
  char c = 0;
  ssize_t n;
  while ((n = read(pipefd[0], &c, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) {
    close(pipefd[0]);
    wait_status(init);
    std::fprintf(stderr, "node root: node %s did not come up\n", opts.name.c_str());
    return -1;
  }
  forward_signals_to(init);
  int st = -1;
  size_t got = 0;
  while (got < sizeof st) {
    n = read(pipefd[0], reinterpret_cast<char*>(&st) + got, sizeof st - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // With the main process's status in hand the keeper need not wait for the
  // node to be torn down; init dies with it at the latest.
  exit_like(got == sizeof st ? st : wait_raw(init));
}

pid_t fork_into_node(const NodeOptions& opts, const std::function<int()>& fn,
                     const std::function<void()>& prepare) {
  pid_t init = clone_node(opts);
  if (init != 0) return init;
  if (prepare) prepare();
  if (!start_node(opts)) _exit(125);
  std::fflush(nullptr);
  pid_t main = fork();
  if (main == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int rc = fn();
    std::fflush(nullptr);
    _exit(rc);
  }
  if (main < 0) _exit(125);
  release_stdio();
  be_init(main, -1);
}

int join_node(pid_t pid) {
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) return -1;
  int rc = setns(pfd, CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWPID);
  int saved = errno;
  close(pfd);
  if (rc != 0) {
    errno = saved;
    return -1;
  }
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return chdir("/");
  }
  forward_signals_to(child);
  exit_like(wait_raw(child));
}

int wait_status(pid_t pid) {
  int st = wait_raw(pid);
  if (st == -1) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::vector<std::string> syslog_lines() {
  std::vector<std::string> lines;
  std::ifstream in(MDSIM_SYSLOG_FILE);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool wait_syslog(const std::string& needle, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    for (const auto& line : syslog_lines())
      if (line.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace mdsim
