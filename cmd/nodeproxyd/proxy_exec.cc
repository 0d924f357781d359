// Running a proxied command: fork, exec with the caller's vectors, capture
// the combined output and turn the exit into the reply record.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mdc_errors.h"
#include "nodeproxyd.h"

namespace nodeproxyd {
namespace {

constexpr int kChunk = 256;
constexpr int kPollMs = 100;

// A null-closed copy of a received vector. Its last entry stands for the
// sender's closing null when it is empty; a sender that left it out still
// gets a closed vector.
std::vector<char*> closed_vector(u_int len, stringarray* val) {
  std::vector<char*> v;
  if (val) v.assign(val, val + len);
  if (!v.empty() && v.back() && v.back()[0] == '\0') v.pop_back();
  if (!v.empty() && v.back() == nullptr) v.pop_back();
  v.push_back(nullptr);
  return v;
}

[[noreturn]] void exec_child(const mdcrpc_proxy_args_t* args, int out_fd) {
  std::vector<char*> argv = closed_vector(args->args.args_len, args->args.args_val);
  std::vector<char*> envp = closed_vector(args->env.env_len, args->env.env_val);
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0 && devnull != STDIN_FILENO) {
    dup2(devnull, STDIN_FILENO);
    close(devnull);
  }
  if (out_fd >= 0) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(out_fd, STDERR_FILENO);
  }
  // The daemon's service sockets and log connection stay with the daemon.
  closefrom(STDERR_FILENO + 1);
  // Signals the daemon ignores are not the command's business.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGALRM, SIG_DFL);
  if (argv[0]) execve(argv[0], argv.data(), envp.data());
  _exit(255);
}

// Appends a chunk up to its first NUL, within the reply's text bound. Once
// memory runs out nothing more is kept.
void append_chunk(std::string& out, bool& dropped, const char* chunk, ssize_t n) {
  if (dropped) return;
  size_t len = strnlen(chunk, static_cast<size_t>(n));
  size_t room = MDC_MAX_TEXTLEN - out.size();
  try {
    out.append(chunk, len < room ? len : room);
  } catch (const std::bad_alloc&) {
    dropped = true;
  }
}

}  // namespace

void run_proxied(const mdcrpc_proxy_args_t* args, mdc_err_t* result) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  pid_t pid = fork();
  if (pid < 0) {
    if (fds[0] >= 0) close(fds[0]), close(fds[1]);
    set_record(result, MDC_EFORK, mdc_errmsg_text(MDC_EFORK), -1);
    return;
  }
  if (pid == 0) exec_child(args, fds[1]);

  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &saved);
  // Only the child writes now, so the end of its output shows as end of file.
  if (fds[1] >= 0) close(fds[1]), fds[1] = -1;

  std::string output;
  bool dropped = false;
  bool reaped = false;
  bool eof = fds[0] < 0;
  int status = 0;
  char chunk[kChunk];
  for (;;) {
    if (!eof) {
      pollfd p{fds[0], POLLIN, 0};
      int rc = poll(&p, 1, kPollMs);
      if (rc < 0 && errno != EINTR) break;
      if (rc > 0) {
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n > 0) append_chunk(output, dropped, chunk, n);
        else if (n == 0 || errno != EINTR) eof = true;
      } else if (rc == 0 && reaped) {
        break;
      }
    } else if (reaped) {
      break;
    } else {
      // Output is complete; only the exit is missing.
      pid_t r = waitpid(pid, &status, 0);
      if (r == pid || (r < 0 && errno != EINTR)) reaped = true;
      continue;
    }
    if (!reaped && waitpid(pid, &status, WNOHANG) != 0) reaped = true;
  }

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    set_record(result, MDC_NOERROR, output.c_str(), 0);
  } else if (WIFEXITED(status)) {
    set_record(result, MDC_EEXITCODE, output.c_str(), WEXITSTATUS(status));
  } else if (WIFSTOPPED(status)) {
    set_record(result, MDC_EEXITCODE, mdc_errmsg_text(MDC_EEXITCODE), WSTOPSIG(status));
  } else if (WIFSIGNALED(status)) {
    set_record(result, MDC_ESIGNAL, mdc_errmsg_text(MDC_ESIGNAL), WTERMSIG(status));
  } else {
    set_record(result, MDC_EEXITCODE, mdc_errmsg_text(MDC_EEXITCODE), -1);
  }
  if (fds[0] >= 0) close(fds[0]);
  sigaction(SIGINT, &saved, nullptr);
}

}  // namespace nodeproxyd
