// Running proxied commands: spawn with the caller's vectors, capture the
// combined output and turn the exit into the reply record.
//
// Commands run alongside the service loop, a bounded number at once: the
// loop waits on each command's output pipe and exit, and the reply goes out
// on the caller's connection once the command has exited and its output is
// complete. Once the command has exited, its output is complete when the
// pipe ends or stays quiet for 100 ms; a background process the command left
// writing to the pipe without pause is cut off after a short grace period.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "connection.h"
#include "mdc_errors.h"
#include "nodeproxyd.h"

namespace nodeproxyd {
namespace {

constexpr int kChunk = 256;
// Chunks read from one command per turn of the loop.
constexpr int kChunksPerTurn = 64;
// Where the system cannot wait on a process by descriptor, exits are polled.
constexpr auto kExitPoll = std::chrono::milliseconds(100);
// After the command's exit, a pipe quiet for this long has no more output.
constexpr auto kQuiet = std::chrono::milliseconds(100);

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

// Starts the command without copying the daemon (the spawn shares its memory
// until the exec): standard input from /dev/null, standard output and error
// on out_fd when there is one. 0 with the child's pid, or an error number;
// a failed exec is reported here, not by a child exiting.
int spawn_command(const mdcrpc_proxy_args_t* args, int out_fd, pid_t* pid) {
  std::vector<char*> argv = closed_vector(args->args.args_len, args->args.args_val);
  std::vector<char*> envp = closed_vector(args->env.env_len, args->env.env_val);
  if (!argv[0]) return ENOENT;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int err = posix_spawnattr_init(&attr)) return err;
  if (int err = posix_spawn_file_actions_init(&actions)) {
    posix_spawnattr_destroy(&attr);
    return err;
  }
  // Without /dev/null the command keeps the daemon's standard input, as a
  // failed open in a forked child always left it.
  int err = 0;
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) err = posix_spawn_file_actions_adddup2(&actions, devnull, STDIN_FILENO);
  if (!err && out_fd >= 0) err = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (!err && out_fd >= 0) err = posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  // The daemon's service sockets and log connection stay with the daemon.
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Signals the daemon ignores or blocks, or inherited ignored or blocked
  // from whoever started it, are not the command's business. sigfillset
  // leaves out the C library's two internal signals, which the spawn then
  // leaves ignored in the command; a set filled byte by byte names them too.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  if (!err) err = posix_spawnattr_setsigdefault(&attr, &all);
  if (!err) err = posix_spawnattr_setsigmask(&attr, &none);
  if (!err) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (!err) err = posix_spawn(pid, argv[0], &actions, &attr, argv.data(), envp.data());
  if (devnull >= 0) close(devnull);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return err;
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

void set_exit_record(mdc_err_t* result, int status, const std::string& output) {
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
}

struct Command {
  Connection* caller = nullptr;
  pid_t pid = -1;
  int out = -1;     // read end of the output pipe, -1 once closed
  int pidfd = -1;   // readable once the command has exited, -1 if none
  std::string output;
  bool dropped = false;
  bool reaped = false;
  int status = 0;
  Clock::time_point cut_off = Clock::time_point::max();
  Clock::time_point last_output{};
  Clock::time_point reaped_at{};
  int out_slot = -1, pid_slot = -1;  // indexes into the loop's poll set
};

std::list<Command> g_commands;
struct sigaction g_saved_sigint {};

// An interrupt meant for the commands' terminal must not end the daemon
// while any of them runs.
void hold_interrupts(bool hold) {
  if (hold) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &g_saved_sigint);
  } else {
    sigaction(SIGINT, &g_saved_sigint, nullptr);
  }
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void drain(Command& c) {
  char chunk[kChunk];
  for (int i = 0; i < kChunksPerTurn && c.out >= 0; ++i) {
    ssize_t n = read(c.out, chunk, sizeof chunk);
    if (n > 0) {
      append_chunk(c.output, c.dropped, chunk, n);
      c.last_output = Clock::now();
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close_fd(c.out);
    } else {
      return;
    }
  }
}

void try_reap(Command& c, Clock::time_point now) {
  if (c.reaped) return;
  int st = 0;
  pid_t r = waitpid(c.pid, &st, WNOHANG);
  if (r == 0 || (r < 0 && errno == EINTR)) return;
  // An error means the child is gone without a status: it counts as a
  // plain exit, as a failed wait always has.
  c.reaped = true;
  c.status = r == c.pid ? st : 0;
  close_fd(c.pidfd);
  c.reaped_at = now;
  c.cut_off = now + kOutputGrace;
}

void answer(Command& c) {
  mdc_bind_res_t res{};
  set_exit_record(&res.status, c.status, c.output);
  c.caller->answer(&res);
  clear_record(&res.status);
}

}  // namespace

bool start_proxied(const mdcrpc_proxy_args_t* args, Connection* caller, mdc_err_t* result) {
  if (g_commands.size() >= kMaxCommands) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: too many proxied commands running on %s (%zu), try again later\n",
                  kDaemonName, mynode(), kMaxCommands);
    log_error(nullptr, 0, "proxied command refused: %zu commands running", kMaxCommands);
    set_record(result, EAGAIN, text, -1);
    return false;
  }
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  pid_t pid = -1;
  if (int err = spawn_command(args, fds[1], &pid)) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    // No process or no memory for one: the daemon could not fork. Anything
    // else is the exec's failure, answered as the exit status 255 a child
    // whose exec failed gives.
    if (err == EAGAIN || err == ENOMEM) {
      set_record(result, MDC_EFORK, mdc_errmsg_text(MDC_EFORK), -1);
    } else {
      set_exit_record(result, W_EXITCODE(255, 0), "");
    }
    return false;
  }

  if (g_commands.empty()) hold_interrupts(true);
  // Only the child writes now, so the end of its output shows as end of file.
  close_fd(fds[1]);
  if (fds[0] >= 0) fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  Command& c = g_commands.emplace_back();
  c.caller = caller;
  c.pid = pid;
  c.out = fds[0];
  c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
  return true;
}

Clock::time_point command_fds(std::vector<pollfd>& fds) {
  Clock::time_point wake = Clock::time_point::max();
  for (auto& c : g_commands) {
    c.out_slot = c.pid_slot = -1;
    if (c.out >= 0) {
      c.out_slot = static_cast<int>(fds.size());
      fds.push_back({c.out, POLLIN, 0});
    }
    if (c.pidfd >= 0) {
      c.pid_slot = static_cast<int>(fds.size());
      fds.push_back({c.pidfd, POLLIN, 0});
    } else if (!c.reaped) {
      wake = std::min(wake, Clock::now() + kExitPoll);
    }
    if (c.reaped && c.out >= 0) wake = std::min({wake, c.cut_off, std::max(c.last_output, c.reaped_at) + kQuiet});
  }
  return wake;
}

void commands_progress(const std::vector<pollfd>& fds, Clock::time_point now) {
  for (auto it = g_commands.begin(); it != g_commands.end();) {
    Command& c = *it;
    if (c.out_slot >= 0 && fds[static_cast<size_t>(c.out_slot)].revents) drain(c);
    if (c.pidfd < 0 || (c.pid_slot >= 0 && fds[static_cast<size_t>(c.pid_slot)].revents)) try_reap(c, now);
    // Output a background process keeps writing after the command's exit
    // is no longer waited for.
    if (c.reaped && c.out >= 0 && (now >= c.cut_off || now >= std::max(c.last_output, c.reaped_at) + kQuiet)) {
      drain(c);
      close_fd(c.out);
    }
    if (!c.reaped || c.out >= 0) {
      ++it;
      continue;
    }
    answer(c);
    it = g_commands.erase(it);
    if (g_commands.empty()) hold_interrupts(false);
  }
}

}  // namespace nodeproxyd
