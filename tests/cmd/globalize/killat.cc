// killat TEXT N PROGRAM ARG...: runs the program with its standard output
// through a pipe, copies its output to ours, and kills it (SIGKILL) as the
// N-th line holding TEXT comes through. The program runs traced: it is
// stopped as each of its writes to standard output returns, and the kill
// lands while it is stopped there, so it has finished everything it did
// before printing that line and done nothing after it, however loaded the
// machine is. The commands the program started and left behind are waited
// for (this process is their subreaper), so that nothing of the killed run
// goes on afterwards.
//
// Exit status: 0 when the program was killed so, 3 when it ended before,
// 2 on a usage or system error.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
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

// The program's output so far, cut into lines; kills it at the wanted one.
struct Lines {
  Lines(const char* t, int n, pid_t c) : text(t), wanted(n), child(c) {}
  std::string text;
  int wanted;
  pid_t child;
  std::string line;
  int seen = 0;
  bool killed = false;

  // Takes what the pipe holds now (it is non-blocking).
  void drain(int fd) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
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
  }
};

// Whether the traced child stopped as a write to standard output returned;
// entering tells entry stops from exit stops.
bool output_written(pid_t child, bool& writing) {
  struct __ptrace_syscall_info info {};
  if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) return false;
  if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
    writing = (info.entry.nr == SYS_write || info.entry.nr == SYS_writev) && info.entry.args[0] == STDOUT_FILENO;
    return false;
  }
  bool was = info.op == PTRACE_SYSCALL_INFO_EXIT && writing;
  writing = false;
  return was;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: killat TEXT N PROGRAM ARG...\n");
    return 2;
  }
  int fds[2];
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("killat");
    return 2;
  }
  // Room for what the program's own commands print while it waits for them.
  (void)fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    std::perror("killat: fork");
    return 2;
  }
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    raise(SIGSTOP);
    execv(argv[3], argv + 3);
    std::perror(argv[3]);
    _exit(127);
  }
  close(fds[1]);
  (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);

  Lines lines(argv[1], std::atoi(argv[2]), child);
  int status = 0;
  bool started = false, writing = false;
  for (;;) {
    if (waitpid(child, &status, 0) < 0) {
      if (errno == EINTR) continue;
      std::perror("killat: waitpid");
      return 2;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int deliver = 0;
    if (!started) {
      // The stop before the exec: trace system calls from here on, and
      // never let the program outlive this process.
      started = true;
      if (ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        std::perror("killat: ptrace");
        kill(child, SIGKILL);
      }
    } else if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      if (output_written(child, writing)) lines.drain(fds[0]);
    } else if (WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);  // a signal for the program: passed on
    }
    if (!lines.killed) (void)ptrace(PTRACE_SYSCALL, child, nullptr, deliver);
  }
  // What the program's commands printed after it.
  (void)fcntl(fds[0], F_SETFL, 0);
  lines.drain(fds[0]);
  write_all(STDOUT_FILENO, lines.line);
  close(fds[0]);
  if (!reap_all()) {
    std::fprintf(stderr, "killat: commands of the killed program still run\n");
    return 2;
  }
  if (!lines.killed) {
    std::fprintf(stderr, "killat: the program ended (status %d) before line %d holding \"%s\"\n",
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), lines.wanted, lines.text.c_str());
    return 3;
  }
  return 0;
}

