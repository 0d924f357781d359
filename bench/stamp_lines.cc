// stamp_lines PROGRAM ARG...: runs the program with its standard output
// through a pipe and copies each line to ours after the seconds since the
// start at which it arrived ("12.345678 line"). Exit status: the program's.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stamp_lines PROGRAM ARG...\n");
    return 2;
  }
  int fds[2];
  if (pipe(fds) != 0) return 2;
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(argv[1], argv + 1);
    std::perror(argv[1]);
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      std::printf("%.6f %s\n", now, line.c_str());
      line.clear();
    }
  }
  if (!line.empty()) std::printf("%.6f %s\n", 0.0, line.c_str());
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
