// A child process run under ptrace and stopped at the entry of the first
// system call that a test picks, so that the test can act at a precise
// point inside a library call (kill the child there, or change a disk
// behind its back) without any hook in the code under test.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace tracing {

// A system call at its entry: number and first arguments.
struct Call {
  long nr = -1;
  unsigned long arg[3] = {0, 0, 0};
};

// The path an open descriptor of pid refers to.
inline std::string fd_path(pid_t pid, unsigned long fd) {
  char link[64], buf[4096];
  std::snprintf(link, sizeof link, "/proc/%d/fd/%lu", static_cast<int>(pid), fd);
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class TracedChild {
 public:
  // Forks; the child waits to be traced, then runs body and exits with its
  // result.
  explicit TracedChild(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      raise(SIGSTOP);
      _exit(body());
    }
    int st = 0;
    if (pid_ < 0 || waitpid(pid_, &st, 0) != pid_ || !WIFSTOPPED(st)) {
      pid_ = -1;
      return;
    }
    ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  }
  ~TracedChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Runs the child until the entry of a call for which stop says true
  // (the child then stays stopped there): true. False when the child
  // exited first, or after max_calls calls or ten seconds.
  bool run_until(const std::function<bool(const Call&)>& stop, int max_calls = 200000) {
    if (pid_ <= 0 || reaped_) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int pending_signal = 0;
    bool entering = true;
    for (int i = 0; i < max_calls && std::chrono::steady_clock::now() < deadline; ++i) {
      if (ptrace(PTRACE_SYSCALL, pid_, nullptr, pending_signal) != 0) return false;
      pending_signal = 0;
      int st = 0;
      if (waitpid(pid_, &st, 0) != pid_) return false;
      if (WIFEXITED(st) || WIFSIGNALED(st)) {
        reaped_ = true;
        status_ = st;
        return false;
      }
      if (!WIFSTOPPED(st)) continue;
      if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
        pending_signal = WSTOPSIG(st);  // the child's own signal goes through
        continue;
      }
      bool entry = entering;
      entering = !entering;
      if (entry && stop(current())) return true;
    }
    return false;
  }

  // Lets the child run to its end untraced; its wait status.
  int finish() {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
      ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return status_;
  }

  // Kills the child where it stands; its wait status.
  int kill_now() {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return status_;
  }

 private:
  // The call the child is entering, from /proc/<pid>/syscall.
  Call current() const {
    Call c;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid_));
    if (FILE* f = std::fopen(path, "r")) {
      if (std::fscanf(f, "%ld %lx %lx %lx", &c.nr, &c.arg[0], &c.arg[1], &c.arg[2]) < 1) c.nr = -1;
      std::fclose(f);
    }
    return c;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace tracing
