// Processes and files of the simulated cluster.
#include "cluster_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
#include <thread>

#include "fileio.h"
#include "noderoot.h"

extern char** environ;

namespace mdsim::proc {

using Clock = std::chrono::steady_clock;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool parse_number(const std::string& s, long long lo, long long hi, long long& out) {
  if (s.empty() || s.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads at most max bytes from offset off of fd.
std::string read_fd(int fd, off_t off, size_t max) {
  std::string out;
  char buf[8192];
  while (out.size() < max) {
    ssize_t n = pread(fd, buf, std::min(sizeof buf, max - out.size()), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

bool read_file(const std::string& path, size_t max, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out = read_fd(fd, 0, max);
  close(fd);
  return true;
}

bool write_file_atomic(const std::string& path, const std::string& data, std::string& err) {
  if (int rc = replace_file(path, data)) {
    errno = rc;
    err = errno_text("replace " + path);
    return false;
  }
  return true;
}

std::string find_program(std::initializer_list<const char*> candidates) {
  for (const char* p : candidates)
    if (access(p, X_OK) == 0) return p;
  return "";
}

namespace {

// A duplicate of fd above the standard descriptors (close-on-exec).
int high_fd(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 10); }

int join_net(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  return rc;
}


}  // namespace

pid_t launch(const Launch& l) {
  std::vector<std::string> env;
  if (l.boot_env) {
    env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C"};
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string v = *e;
      bool replaced = std::any_of(l.env.begin(), l.env.end(), [&](const std::string& x) {
        return x.compare(0, x.find('=') + 1, v, 0, x.find('=') + 1) == 0;
      });
      if (!replaced) env.push_back(v);
    }
  }
  env.insert(env.end(), l.env.begin(), l.env.end());
  std::vector<char*> argv, envp;
  for (const auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return -1;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) {
    close(devnull);
    return pid;
  }
  int in = high_fd(devnull), out = high_fd(l.out >= 0 ? l.out : devnull), err = high_fd(l.err >= 0 ? l.err : devnull);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (l.node && join_node(l.node) != 0) {
    std::fprintf(stderr, "cannot join node %d: %s\n", l.node, std::strerror(errno));
    _exit(126);
  }
  if (l.net_of && join_net(l.net_of) != 0) {
    std::fprintf(stderr, "cannot join network of %d: %s\n", l.net_of, std::strerror(errno));
    _exit(126);
  }
  if (l.before) l.before();
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (l.exec_fd >= 0) {
    fcntl(l.exec_fd, F_SETFD, 0);
    fexecve(l.exec_fd, argv.data(), envp.data());
  } else {
    execvpe(argv[0], argv.data(), envp.data());
  }
  std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

// Waits for a child, killing it after timeout_ms.
int wait_for(pid_t pid, int timeout_ms, bool* timed_out) {
  *timed_out = false;
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd p{pfd, POLLIN, 0};
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      int r = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (r > 0) break;
      if (r == 0) {
        kill(pid, SIGKILL);
        *timed_out = true;
        break;
      }
      if (errno != EINTR) break;
    }
    close(pfd);
  }
  return wait_status(pid);
}

// Runs l to its end; output (stdout and stderr together) goes to *output.
int run(Launch l, int timeout_ms, std::string* output, bool* timed_out) {
  int cap = memfd_create("cluster-run", MFD_CLOEXEC);
  if (cap < 0) return -1;
  l.out = l.err = cap;
  bool to = false;
  pid_t pid = launch(l);
  int status = pid > 0 ? wait_for(pid, timeout_ms, &to) : -1;
  if (output) *output = read_fd(cap, 0, kMaxCapture);
  close(cap);
  if (timed_out) *timed_out = to;
  return to ? 124 : status;
}

std::string comm_of(pid_t pid) {
  std::string comm;
  read_file("/proc/" + std::to_string(pid) + "/comm", 64, comm);
  return trim(comm);
}

bool has_mark(pid_t pid, const std::string& prefix) {
  std::string mark;
  if (!read_file("/proc/" + std::to_string(pid) + "/root" + kNodeMarkFile, 256, mark)) return false;
  return mark.compare(0, prefix.size(), prefix) == 0;
}

// True once pid has ended (or is only a zombie waiting for its parent).
bool ended(pid_t pid) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", 4096, stat)) return true;
  auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] == 'Z' ||
         stat[close_paren + 2] == 'X';
}

bool is_marked(pid_t pid, const Marks& m) {
  // A zombie keeps its name but has no root any more.
  return (!m.switch_name.empty() && comm_of(pid) == m.switch_name && !ended(pid)) || has_mark(pid, m.node_prefix);
}

std::vector<pid_t> marked_processes(const Marks& m) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  pid_t self = getpid();
  while (dirent* e = readdir(d)) {
    long long p = 0;
    if (!parse_number(e->d_name, 2, INT32_MAX, p) || p == self) continue;
    if (is_marked(static_cast<pid_t>(p), m)) found.push_back(static_cast<pid_t>(p));
  }
  closedir(d);
  return found;
}

// Waits until the killed processes are really gone: a dying process loses
// its root (and so its mark) before it ends.
bool wait_ended(const std::vector<pid_t>& pids, std::string& err) {
  auto until = Clock::now() + std::chrono::seconds(10);
  for (pid_t p : pids) {
    while (!ended(p)) {
      waitpid(p, nullptr, WNOHANG);
      if (Clock::now() > until) {
        err = "process " + std::to_string(p) + " does not end";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

bool kill_marked(const Marks& m, std::string& err) {
  std::vector<pid_t> killed;
  for (int round = 0; round < 250; ++round) {
    auto pids = marked_processes(m);
    if (pids.empty()) return wait_ended(killed, err);
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      if (std::find(killed.begin(), killed.end(), p) == killed.end()) killed.push_back(p);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  err = "processes of the cluster do not end";
  return false;
}

namespace {

// The inode and device of a process's PID namespace, or {0, 0}.
std::pair<ino_t, dev_t> pid_ns_of(pid_t pid) {
  struct stat st;
  std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
  if (stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, st.st_dev};
}

// True when the process has SIGTERM ignored (such as a node's holder).
bool ignores_term(pid_t pid) {
  std::string status;
  if (!read_file("/proc/" + std::to_string(pid) + "/status", 8192, status)) return true;
  auto at = status.find("\nSigIgn:\t");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::strtoull(status.c_str() + at + 9, nullptr, 16);
  return (mask >> (SIGTERM - 1)) & 1;
}

}  // namespace

void terminate_node(pid_t init, int grace_ms) {
  // Holding the namespace keeps its inode number from going to another one.
  std::string path = "/proc/" + std::to_string(init) + "/ns/pid";
  int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) return;
  auto ns = pid_ns_of(init);
  std::vector<pid_t> asked;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      long long p = 0;
      if (!parse_number(e->d_name, 2, INT32_MAX, p) || p == init || pid_ns_of(static_cast<pid_t>(p)) != ns) continue;
      if (ignores_term(static_cast<pid_t>(p))) continue;
      if (kill(static_cast<pid_t>(p), SIGTERM) == 0) asked.push_back(static_cast<pid_t>(p));
    }
    closedir(d);
  }
  auto until = Clock::now() + std::chrono::milliseconds(grace_ms);
  for (pid_t p : asked)
    while (!ended(p) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  close(nsfd);
}

// Collects a killed child of ours; no-op for other processes.
void reap(pid_t pid) {
  if (pid <= 0) return;
  for (int i = 0; i < 100; ++i) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Forks a long-lived first process that runs setup() and then sleeps; returns
// its pid once setup succeeded. Its messages go to the log file. With node
// options the process is a fresh node's init, and setup runs in the node.
pid_t fork_holder(const std::string& log, const std::string& title, const std::function<bool()>& setup,
                  std::string& err, const NodeOptions* node) {
  int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logfd < 0) {
    err = errno_text("open " + log);
    return -1;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    err = errno_text("pipe");
    close(logfd);
    return -1;
  }
  auto prepare = [&] {
    setsid();
    int devnull = high_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    int logh = high_fd(logfd), readyh = high_fd(ready[1]);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(logh, 2);
    dup2(readyh, 3);
    // Nothing of the caller's stays open: a lock or a pipe held here would
    // outlive the caller.
    close_range(4, ~0U, 0);
    prctl(PR_SET_NAME, title.substr(0, 15).c_str());
  };
  auto hold = [&] {
    if (!setup()) return 1;
    if (write(3, "1", 1) != 1) return 1;
    close(3);
    // A node's clean stop asks its daemons to end, not its holder.
    if (node) signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  };
  std::fflush(nullptr);
  pid_t pid = 0;
  if (node) {
    pid = fork_into_node(*node, hold, prepare);
  } else if ((pid = fork()) == 0) {
    prepare();
    _exit(hold());
  }
  close(ready[1]);
  close(logfd);
  if (pid < 0) {
    err = errno_text("fork");
    close(ready[0]);
    return -1;
  }
  pollfd p{ready[0], POLLIN, 0};
  char c = 0;
  int answered = poll(&p, 1, 30000);
  bool ok = answered == 1 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!ok) {
    // A holder that ended by itself closed the pipe; how it ended tells why.
    bool exited = answered == 1;
    kill(pid, SIGKILL);
    int status = wait_status(pid);
    std::string text;
    read_file(log, kMaxCapture, text);
    if (text.size() > kLogTail) text.erase(0, text.size() - kLogTail);
    err = title + " did not come up" + (exited ? " (status " + std::to_string(status) + ")" : " in time") +
          (text.empty() ? "" : ": " + trim(text));
    return -1;
  }
  return pid;
}

}  // namespace mdsim::proc
