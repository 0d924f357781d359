// childview: prints what a process inherited, for the tests of what the
// node daemon hands a proxied command.
//
//   childview                  prints its view (below) on standard output
//   childview --launch PROG... runs PROG with SIGUSR1 blocked and SIGUSR2
//                              and SIGQUIT ignored, as a careless launcher
//                              of the daemon might
//
// The view: one "fd N TARGET MODE" line per open descriptor (a pipe shows
// as "pipe", or "=M" when it is the one descriptor M already showed), the
// SigBlk and SigIgn lines of /proc/self/status (handlers are never
// inherited, and a sanitizer build installs its own), and one "env ..." line
// per environment entry, in order.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

std::string link_target(int fd) {
  char buf[256];
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "?" : std::string(buf, static_cast<size_t>(n));
}

const char* access_mode(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return "?";
  switch (fl & O_ACCMODE) {
    case O_RDONLY: return "r";
    case O_WRONLY: return "w";
    default: return "rw";
  }
}

void print_fds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) {
    std::printf("fd ? cannot list\n");
    return;
  }
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != dirfd(d)) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  std::vector<std::pair<int, std::string>> pipes;
  for (int fd : fds) {
    std::string target = link_target(fd);
    if (target.rfind("pipe:", 0) == 0) {
      auto same = std::find_if(pipes.begin(), pipes.end(), [&](const auto& p) { return p.second == target; });
      if (same != pipes.end()) {
        std::printf("fd %d =%d %s\n", fd, same->first, access_mode(fd));
        continue;
      }
      pipes.emplace_back(fd, target);
      target = "pipe";
    }
    std::printf("fd %d %s %s\n", fd, target.c_str(), access_mode(fd));
  }
}

void print_signals() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    for (const char* key : {"SigBlk:", "SigIgn:"})
      if (line.rfind(key, 0) == 0) std::printf("%s\n", line.c_str());
}

int launch(char** argv) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  signal(SIGUSR2, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  execv(argv[0], argv);
  std::perror(argv[0]);
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--launch") == 0) return launch(argv + 2);
  if (argc != 1) {
    std::fprintf(stderr, "usage: childview [--launch PROGRAM [ARG...]]\n");
    return 2;
  }
  print_fds();
  print_signals();
  for (char** e = environ; *e; ++e) std::printf("env %s\n", *e);
  return 0;
}
