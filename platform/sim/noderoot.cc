// Building a node's private root view inside fresh namespaces.
#include "noderoot.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "simdev.h"

namespace mdsim {
namespace {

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

const char* const kOverlaid[] = {"/etc", "/usr", "/var", "/tmp"};

// The host's own view of an overlaid directory, kept under /run/mdsim/host so
// that a node started from inside another node is a sibling, not a child.
std::string host_view(const std::string& dir) { return std::string(MDSIM_NODE_RUN_DIR) + "/host" + dir; }

// Writes to dir land in a private upper layer under /run/mdsim.
int overlay(const std::string& dir) {
  std::string base = std::string(MDSIM_NODE_RUN_DIR) + "/layers" + dir;
  if (mkdir_p(base + "/upper") || mkdir_p(base + "/work")) return -1;
  std::string opts = "lowerdir=" + host_view(dir) + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
  if (mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) return fail("overlay on", dir);
  return 0;
}

int bind_from_fd(int fd, const std::string& target) {
  std::string src = "/proc/self/fd/" + std::to_string(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return fail("stat", src);
  if (S_ISDIR(st.st_mode)) {
    if (mkdir_p(target)) return -1;
  } else {
    std::string parent = target.substr(0, target.rfind('/'));
    if (!parent.empty() && mkdir_p(parent)) return -1;
    int t = open(target.c_str(), O_CREAT | O_WRONLY, 0644);
    if (t < 0) return fail("create", target);
    close(t);
  }
  if (mount(src.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("bind onto", target);
  return 0;
}

// A minimal device tree: the harmless host devices, ptys, shm and the
// platform stand-ins' own special files.
int make_dev() {
  // Keep the host's device nodes reachable for the binds below.
  int hostdev = open("/dev", O_PATH | O_DIRECTORY);
  if (hostdev < 0) return fail("open", "/dev");
  std::string run_dev = std::string(MDSIM_NODE_RUN_DIR) + "/hostdev";
  if (mkdir_p(run_dev) || bind_from_fd(hostdev, run_dev)) return -1;
  close(hostdev);
  if (mount_tmpfs("/dev")) return -1;
  for (const char* d : {"null", "zero", "full", "random", "urandom", "tty"}) {
    std::string target = std::string("/dev/") + d;
    int t = open(target.c_str(), O_CREAT | O_WRONLY, 0666);
    if (t < 0) return fail("create", target);
    close(t);
    std::string src = run_dev + "/" + d;
    if (mount(src.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail("bind onto", target);
  }
  umount2(run_dev.c_str(), MNT_DETACH);
  if (mkdir_p("/dev/pts") || mkdir_p("/dev/shm")) return -1;
  if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
    return fail("mount devpts on", "/dev/pts");
  if (symlink("pts/ptmx", "/dev/ptmx") != 0) return fail("symlink", "/dev/ptmx");
  if (mount_tmpfs("/dev/shm", "mode=1777")) return -1;
  if (symlink("/proc/self/fd", "/dev/fd") != 0) return fail("symlink", "/dev/fd");
  if (symlink("/proc/self/fd/0", "/dev/stdin") != 0) return fail("symlink", "/dev/stdin");
  if (symlink("/proc/self/fd/1", "/dev/stdout") != 0) return fail("symlink", "/dev/stdout");
  if (symlink("/proc/self/fd/2", "/dev/stderr") != 0) return fail("symlink", "/dev/stderr");
  // The metadisk driver's administrative device.
  if (mkdir_p("/dev/md")) return -1;
  if (mknod("/dev/md/admin", S_IFCHR | 0644, makedev(MDSIM_MD_MAJOR, 0)) != 0) return fail("mknod", "/dev/md/admin");
  return 0;
}

int loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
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

std::string escape_message(const char* buf, size_t n) {
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) --n;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] == '\n') out += "\\n";
    else if (buf[i] != '\0') out += buf[i];
  }
  return out;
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
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return fail("fork", "syslog receiver");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    prctl(PR_SET_NAME, "node-syslogd");
    char buf[8192];
    for (;;) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        _exit(1);
      }
      std::string line = escape_message(buf, static_cast<size_t>(n)) + "\n";
      if (write(out, line.data(), line.size()) < 0) _exit(1);
    }
  }
  close(s);
  close(out);
  return 0;
}

}  // namespace

int enter_node(const NodeOptions& opts) {
  int flags = CLONE_NEWNS | CLONE_NEWUTS | (opts.new_net ? CLONE_NEWNET : 0);
  if (unshare(flags) != 0) return fail("unshare", "namespaces");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make private", "/");
  // Bind sources are opened inside the new namespace (a mount of another
  // namespace cannot be bound) but before the host's directories are covered.
  std::vector<std::pair<int, std::string>> binds;
  for (const auto& [host, node] : opts.binds) {
    int fd = open(host.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return fail("open", host);
    binds.emplace_back(fd, node);
  }
  // The host's directories: from an enclosing node's saved view when there is one.
  std::vector<std::pair<int, std::string>> host_dirs;
  for (const char* dir : kOverlaid) {
    struct stat st;
    std::string saved = host_view(dir);
    const std::string& from = stat(saved.c_str(), &st) == 0 ? saved : dir;
    int fd = open(from.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("open", from);
    host_dirs.emplace_back(fd, saved);
  }
  if (mount_tmpfs("/run")) return -1;
  if (mkdir_p(MDSIM_NODE_RUN_DIR)) return -1;
  for (const auto& [fd, saved] : host_dirs) {
    if (bind_from_fd(fd, saved)) return -1;
    close(fd);
  }
  for (const char* dir : kOverlaid)
    if (overlay(dir)) return -1;
  chmod("/tmp", 01777);
  if (make_dev()) return -1;
  for (const auto& [fd, node] : binds) {
    if (bind_from_fd(fd, node)) return -1;
    close(fd);
  }
  if (sethostname(opts.name.data(), opts.name.size()) != 0) return fail("sethostname", opts.name);
  {
    std::ofstream hn("/etc/hostname");
    hn << opts.name << "\n";
  }
  if (opts.new_net && loopback_up()) return -1;
  if (opts.syslog && start_syslog_receiver()) return -1;
  if (chdir("/") != 0) return fail("chdir", "/");
  return 0;
}

pid_t fork_into_node(const NodeOptions& opts, const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (enter_node(opts) != 0) _exit(125);
  int rc = fn();
  std::fflush(nullptr);
  _exit(rc);
}

int join_node(pid_t pid) {
  for (const char* ns : {"net", "uts", "mnt"}) {
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + ns;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = setns(fd, 0);
    int saved = errno;
    close(fd);
    if (rc != 0) {
      errno = saved;
      return -1;
    }
  }
  return chdir("/");
}

int wait_status(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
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
