// Probes for bench_bounds: children in a node's network, timed null calls,
// and a daemon's figures from /proc.
#include "bounds_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace probe {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The parent's ends of the pipes of the children still running: a later
// child closes them, or a child's release would not be seen while another
// child holds a copy of its pipe.
std::set<int>& parent_ends() {
  static std::set<int> fds;
  return fds;
}

// Joins the network namespace of node_pid. The descriptor is needed only for the setns call:
// membership lasts after it is closed.
bool enter_network(pid_t node_pid) {
  std::string ns = "/proc/" + std::to_string(node_pid) + "/ns/net";
  int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Forks a child that ends with its parent and leaves the other children's
// pipes alone; returns what fork returned.
pid_t fork_child() {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The set is the child's own copy, taken at the fork. This child's pipes are not in it yet,
    // since the constructor inserts them only after the fork.
    for (int fd : parent_ends()) close(fd);
  }
  return pid;
}

bool write_all(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Returns at end of file, which comes only once every copy of the write end is closed. A read
// error also ends it, with what has arrived so far.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

int wait_status(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137, so a death by signal never reads as the 0 of a good
  // report.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void set_nonblocking(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

}  // namespace

Child::Child(pid_t node_pid, const Work& work) {
  int ready[2], stop[2], report[2];
  if (pipe(ready) != 0) return;
  if (pipe(stop) != 0 || pipe(report) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork_child();
  if (pid_ == 0) {
    close(ready[0]);
    close(stop[1]);
    close(report[0]);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Ending here closes
    // the ready pipe without a byte, so the parent finds ready_ false.
    if (!enter_network(node_pid)) _exit(100);
    auto is_ready = [&] { (void)!write(ready[1], "r", 1); };
    // Nothing is ever written to the stop pipe. The parent closes its end, and poll reports the
    // hang-up even though only POLLIN was asked for.
    auto stopping = [&](int ms) {
      pollfd p{stop[0], POLLIN, 0};
      return poll(&p, 1, ms) > 0;
    };
    std::string out = work(is_ready, stopping);
    _exit(write_all(report[1], out) ? 0 : 1);
  }
  // The parent has to drop its copies of the write ends, or a child that dies early would leave
  // the read of ready, and later that of the report, waiting forever.
  close(ready[1]);
  close(stop[0]);
  close(report[1]);
  stop_ = stop[1];
  report_ = report[0];
  parent_ends().insert(stop_);
  parent_ends().insert(report_);
  char c;
  ready_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
}

Child::~Child() { release(); }

// The order matters: closing stop_ lets the work finish, and the report is drained before the wait
// because a child with more to write than the pipe holds would otherwise never exit. Setting pid_
// to -1 makes a second call, such as the destructor's, return "" at once.
std::string Child::release() {
  if (pid_ <= 0) return "";
  parent_ends().erase(stop_);
  parent_ends().erase(report_);
  close(stop_);
  std::string out = read_to_end(report_);
  close(report_);
  int st = wait_status(pid_);
  pid_ = -1;
  return st == 0 ? out : "";
}

// ready() comes after fn, so the constructor already waits for fn to finish and release() only
// collects the result.
std::string in_node(pid_t node_pid, const std::function<std::string()>& fn) {
  Child c(node_pid, [&](const std::function<void()>& ready, const std::function<bool(int)>&) {
    std::string out = fn();
    ready();
    return out;
  });
  return c.release();
}

// A reserved port takes precedence over from, which is then ignored.
int connect_tcp(const std::string& addr, int port, bool reserved, int timeout_ms, const std::string& from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  bool bound = true;
  if (reserved) {
    bound = bindresvport(fd, nullptr) == 0;
  } else if (!from.empty()) {
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0;
  }
  set_nonblocking(fd, true);
  int rc = bound ? connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) : -1;
  if (rc != 0 && bound && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection also makes the socket writable, so SO_ERROR decides whether it
    // succeeded. A timeout makes poll return 0 and rc stays -1.
    if (poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  set_nonblocking(fd, false);
  // Closed with a reset, so that reserved ports are free again at once
  // instead of waiting out TIME_WAIT.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  return fd;
}

bool raise_fd_limit(rlim_t want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  // With a hard limit of 4096 and want 65536, both limits become 65536. If the process may not
  // raise the hard limit, setrlimit fails and neither changes.
  rl.rlim_max = std::max(rl.rlim_max, want);
  rl.rlim_cur = rl.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Relies on us being sorted. For an even count it takes the upper middle value: of four, the
// third.
double Latencies::median() const { return us.empty() ? 0 : us[us.size() / 2]; }
double Latencies::max() const { return us.empty() ? 0 : us.back(); }

Latencies null_calls(const std::string& addr, int port, unsigned long prog, NullCall call, int count) {
  Latencies l;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    int fd = connect_tcp(addr, port, true);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    // Given an open descriptor, clnttcp_create uses that connection instead of making its own.
    CLIENT* cl = fd >= 0 ? clnttcp_create(&sa, prog, 1, &fd, 0, 0) : nullptr;
    bool ok = false;
    if (cl) {
      // Hands the descriptor to the client, so clnt_destroy closes it. Without a client it is
      // closed below.
      clnt_control(cl, CLSET_FD_CLOSE, nullptr);
      timeval t{10, 0};
      clnt_control(cl, CLSET_TIMEOUT, reinterpret_cast<char*>(&t));
      ok = call(cl);
      clnt_destroy(cl);
    } else if (fd >= 0) {
      close(fd);
    }
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (ok)
      l.us.push_back(took);
    else
      ++l.failed;
  }
  std::sort(l.us.begin(), l.us.end());
  return l;
}

std::string to_text(const Latencies& l) {
  std::ostringstream out;
  out << l.failed;
  for (double us : l.us) out << ' ' << us;
  return out.str();
}

Latencies from_text(const std::string& text) {
  Latencies l;
  std::istringstream in(text);
  // The empty report of a failed child gives -1, which differs from 0 failed calls.
  if (!(in >> l.failed)) l.failed = -1;
  for (double us; in >> us;) l.us.push_back(us);
  return l;
}

int rpc_port(const std::string& addr, unsigned long prog) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return pmap_getport(&sa, prog, 1, IPPROTO_TCP);
}

long status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The colon keeps a field from matching a longer name that starts the same. atol then skips the
  // blanks and stops before the unit.
  std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

int descriptors(pid_t pid) {
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  // The error is set when the directory cannot be opened, for example because the process has
  // gone.
  return ec ? -1 : static_cast<int>(std::distance(it, fs::directory_iterator()));
}

long long cpu_ns(pid_t pid) {
  // Its first field: nanoseconds spent on a processor.
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  // Stays -1 when the file cannot be opened, as the extraction then leaves it untouched.
  long long ns = -1;
  in >> ns;
  return ns;
}

}  // namespace probe
