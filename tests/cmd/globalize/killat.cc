// killat TEXT N PROGRAM ARG...: runs the program with its standard output
// through a pipe, copies its output to ours, and kills it (SIGKILL) as soon
// as the N-th line holding TEXT has come through: the program has then
// finished everything it did before printing that line. The commands the
// program started and left behind are waited for (this process is their
// subreaper), so that nothing of the killed run goes on afterwards.
//
// Exit status: 0 when the program was killed so, 3 when it ended before,
// 2 on a usage or system error.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// How long the commands a killed program left behind may take to end.
constexpr auto kOrphanGrace = std::chrono::seconds(120);

void write_all(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reaps every child left; false when some are still running at the end.
bool reap_all() {
  auto until = std::chrono::steady_clock::now() + kOrphanGrace;
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid < 0 && errno == ECHILD) return true;
    if (pid > 0) continue;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: killat TEXT N PROGRAM ARG...\n");
    return 2;
  }
  const std::string text = argv[1];
  const int wanted = std::atoi(argv[2]);
  int fds[2];
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("killat");
    return 2;
  }
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    std::perror("killat: fork");
    return 2;
  }
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    execv(argv[3], argv + 3);
    std::perror(argv[3]);
    _exit(127);
  }
  close(fds[1]);

  std::string line;
  int seen = 0;
  bool killed = false;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      line += buf[i];
      if (buf[i] != '\n') continue;
      write_all(STDOUT_FILENO, line);
      if (!killed && line.find(text) != std::string::npos && ++seen == wanted) {
        kill(child, SIGKILL);
        killed = true;
        std::fprintf(stderr, "killat: killed at: %s", line.c_str());
      }
      line.clear();
    }
  }
  write_all(STDOUT_FILENO, line);
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!reap_all()) {
    std::fprintf(stderr, "killat: commands of the killed program still run\n");
    return 2;
  }
  if (!killed) {
    std::fprintf(stderr, "killat: the program ended (status %d) before line %d holding \"%s\"\n",
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), wanted, text.c_str());
    return 3;
  }
  return 0;
}
