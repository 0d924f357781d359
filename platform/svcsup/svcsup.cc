// svcsup: keeps one daemon of a node running, as an init system does.
//
//   svcsup [--name NAME] [--forking] [--rpc PROG/VERS] [--log FILE]
//          [--pidfile FILE] [--delays MIN,MAX] [--foreground] -- PROGRAM [ARG...]
//
// Starts PROGRAM (an absolute path) and restarts it whenever it fails (a
// non-zero exit or a signal), waiting MIN milliseconds before the first
// restart and twice as long before each further one that follows a short
// run, up to MAX (default 100,5000). Every start and every end, with its
// exit status or signal, goes to the system log. With --forking the program
// detaches by itself and the process it leaves behind is the daemon. With
// --rpc the daemon registers that RPC program and version on this node: the
// registration a dead daemon left is removed, and a daemon that does not
// register within 10 s is ended and restarted. --pidfile keeps
// "<daemon pid> <svcsup pid>" in FILE while the daemon runs. SIGTERM stops
// the daemon and svcsup. Without --foreground svcsup goes to the background
// at once.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "supervisor.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: svcsup [--name NAME] [--forking] [--rpc PROG/VERS] [--log FILE] [--pidfile FILE]\n"
               "              [--delays MIN,MAX] [--foreground] -- PROGRAM [ARG...]\n");
  return 2;
}

bool number(const std::string& s, unsigned long max, unsigned long& out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(s.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && out <= max;
}

// "A<sep>B" into two numbers.
bool pair(const std::string& s, char sep, unsigned long max, unsigned long& a, unsigned long& b) {
  size_t at = s.find(sep);
  return at != std::string::npos && number(s.substr(0, at), max, a) && number(s.substr(at + 1), max, b);
}

void to_background() {
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("svcsup: fork");
    std::exit(1);
  }
  if (pid > 0) std::exit(0);
  setsid();
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
    if (null > STDERR_FILENO) close(null);
  }
}

}  // namespace

int main(int argc, char** argv) {
  svcsup::Options o;
  bool foreground = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    unsigned long x = 0, y = 0;
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--name") {
      if (!value(o.name)) return usage();
    } else if (a == "--forking") {
      o.forking = true;
    } else if (a == "--foreground") {
      foreground = true;
    } else if (a == "--rpc") {
      if (!value(v) || !pair(v, '/', 0xffffffffUL, x, y) || x == 0) return usage();
      o.rpc = {x, y};
    } else if (a == "--log") {
      if (!value(o.log)) return usage();
    } else if (a == "--pidfile") {
      if (!value(o.pidfile)) return usage();
    } else if (a == "--delays") {
      if (!value(v) || !pair(v, ',', 3600000, x, y) || x == 0 || y < x) return usage();
      o.min_delay_ms = static_cast<int>(x);
      o.max_delay_ms = static_cast<int>(y);
    } else {
      return usage();
    }
  }
  if (i >= argc || argv[i][0] != '/') return usage();
  o.argv.assign(argv + i, argv + argc);
  if (access(o.argv[0].c_str(), X_OK) != 0) {
    std::fprintf(stderr, "svcsup: %s: %s\n", o.argv[0].c_str(), std::strerror(errno));
    return 1;
  }
  if (o.name.empty()) o.name = o.argv[0].substr(o.argv[0].rfind('/') + 1);
  if (!foreground) to_background();
  openlog("svcsup", LOG_PID, LOG_DAEMON);
  return svcsup::supervise(o);
}
