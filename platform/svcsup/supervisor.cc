// The supervision loop: one daemon, its restarts and its registration.
//
// Everything happens on one thread around one poll: SIGCHLD, SIGTERM and
// SIGINT arrive through a signal descriptor, and the only timers are the
// restart delay, the wait for the registration and the stop deadline.
#include "supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fileio.h"

namespace svcsup {
namespace {

// How often a daemon that is not registered yet is looked up.
constexpr int kReadyPollMs = 100;

// The monotonic clock keeps restart and stop deadlines steady when the wall clock is set. Seconds
// and nanoseconds fold into one count: 5 s and 250000000 ns give 5250.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The text passes through "%s", so a percent sign in a daemon's name or path is logged as it
// stands.
void note(int prio, const std::string& text) { syslog(prio, "%s", text.c_str()); }

// Takes a raw waitpid status: 256 gives "exited with status 1", 9 gives "killed by signal 9
// (SIGKILL)". Without WUNTRACED, waitpid reports only ended children, so whatever was not
// signalled has exited.
std::string describe(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string s = "killed by signal " + std::to_string(sig) + " (" +
                    (abbrev != nullptr ? std::string("SIG") + abbrev : std::string("unknown")) + ")";
    if (WCOREDUMP(status)) s += ", core dumped";
    return s;
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// Death by any signal counts as failure, even one with no core dump.
bool failed_status(int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }

// The living processes whose parent is this one, adopted orphans included.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  // An unreadable /proc looks the same as having no children, which adopt() takes for a missing
  // daemon.
  if (d == nullptr) return out;
  const pid_t self = getpid();
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::string text;
    if (mdsim::read_file_bounded(std::string("/proc/") + e->d_name + "/stat", 4096, text) != 0) continue;
    // "pid (comm) state ppid ...": the name may hold anything but ends at
    // the last parenthesis.
    size_t close = text.rfind(')');
    char state = 0;
    int ppid = 0;
    // For "42 (a) b) S 7 1", parsing resumes after the second parenthesis and yields state S and
    // parent 7.
    if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // Zombies are left out: they are already dead and only wait for reap() to collect them.
    if (ppid == self && state != 'Z') out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

// State of the one supervised daemon. A pid of 0 means no such process; waitpid hands ended() only
// positive pids, so a cleared field matches nothing. With forking set, launcher_ is filled first
// and daemon_ only once adopt() has found the detached process.
class Loop {
 public:
  explicit Loop(const Options& o) : o_(o), delay_ms_(o.min_delay_ms) {}
  int run();

 private:
  void start();
  void reap();
  void ended(pid_t pid, int status);
  void adopt();
  void schedule_restart();
  void check_ready();
  void stop();
  void end_leftovers();
  void drop_registration();
  void write_pidfile();
  int poll_timeout() const;

  // Held by reference, so the options must outlive the loop.
  const Options& o_;
  pid_t launcher_ = 0;  // the forking program's first process
  pid_t daemon_ = 0;
  bool waiting_ = false;  // for restart_at_
  bool ready_ = false;
  bool stopping_ = false;
  bool done_ = false;
  // All four are now_ms() values; restart_at_ counts only while waiting_ is set, and kill_at_ only
  // while stopping_ is.
  long long started_at_ = 0, restart_at_ = 0, ready_by_ = 0, kill_at_ = 0;
  int delay_ms_;
  // Never reset, so only the very first restart skips the doubling on this account.
  int restarts_ = 0;
};

void Loop::write_pidfile() {
  if (o_.pidfile.empty()) return;
  std::string text = std::to_string(daemon_) + " " + std::to_string(getpid()) + "\n";
  if (int rc = mdsim::replace_file(o_.pidfile, text))
    note(LOG_WARNING, "cannot write " + o_.pidfile + ": " + std::strerror(rc));
}

// A registration that outlives its daemon sends callers to a closed port
// (or to whoever took it since); the next daemon registers afresh.
void Loop::drop_registration() {
  if (!o_.rpc.any() || !registered(o_.rpc)) return;
  if (unregister(o_.rpc))
    note(LOG_NOTICE, "removed the registration of program " + std::to_string(o_.rpc.prog) + " version " +
                         std::to_string(o_.rpc.vers) + " that " + o_.name + " left");
  else
    note(LOG_ERR, "cannot remove the registration " + o_.name + " left");
}

// Runs for the first start and for each restart. The old registration goes before the fork;
// afterwards it could be mistaken for the new daemon's, or the new one removed in its place.
void Loop::start() {
  waiting_ = false;
  drop_registration();
  int out = open(o_.log.empty() ? "/dev/null" : o_.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) note(LOG_WARNING, "cannot open " + o_.log + ": " + std::strerror(errno));
  pid_t pid = fork();
  if (pid == 0) {
    // The daemon gets a plain process: no blocked signals, standard input
    // from /dev/null, its output to the log.
    sigset_t none;
    sigemptyset(&none);
    // The mask run() blocks would survive execv, and the daemon would never see SIGTERM.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    if (out >= 0) {
      // The copies made by dup2 lose close-on-exec, so the daemon keeps its output while the
      // original descriptor closes at execv.
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const auto& a : o_.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::fprintf(stderr, "svcsup: cannot run %s: %s\n", argv[0], std::strerror(errno));
    // _exit skips the parent's exit handlers and buffered output copied by fork. The parent sees
    // status 127 as an ordinary failure and retries after the delay.
    _exit(127);
  }
  if (out >= 0) close(out);
  started_at_ = now_ms();
  if (pid < 0) {
    note(LOG_ERR, "cannot start " + o_.name + ": fork: " + std::strerror(errno));
    schedule_restart();
    return;
  }
  // A daemon without an RPC service is ready at once, so the loop can sleep instead of polling the
  // binder.
  ready_ = !o_.rpc.any();
  ready_by_ = started_at_ + o_.ready_ms;
  if (o_.forking) {
    launcher_ = pid;
  } else {
    daemon_ = pid;
    write_pidfile();
  }
  note(LOG_INFO, "started " + o_.name + " (pid " + std::to_string(pid) + ")");
}

// Called when the launcher has exited with 0. As subreaper this process has inherited the detached
// daemon, which therefore shows up in children(); among several, the highest pid is taken.
void Loop::adopt() {
  std::vector<pid_t> kids = children();
  if (kids.empty()) {
    note(LOG_ERR, o_.name + " detached but left no daemon behind");
    schedule_restart();
    return;
  }
  daemon_ = *std::max_element(kids.begin(), kids.end());
  write_pidfile();
  note(LOG_INFO, o_.name + " runs as pid " + std::to_string(daemon_));
}

// With the defaults, a run of short failures waits 100, 200, 400, 800, 1600, 3200 and then 5000
// ms. A run of at least stable_ms brings the delay back to the minimum. While stopping, it ends
// the loop instead.
void Loop::schedule_restart() {
  if (stopping_) {
    done_ = true;
    return;
  }
  long long ran = now_ms() - started_at_;
  if (ran >= o_.stable_ms)
    delay_ms_ = o_.min_delay_ms;
  else if (restarts_ > 0)
    delay_ms_ = std::min(delay_ms_ * 2, o_.max_delay_ms);
  ++restarts_;
  waiting_ = true;
  restart_at_ = now_ms() + delay_ms_;
  note(LOG_NOTICE, "restarting " + o_.name + " in " + std::to_string(delay_ms_) + " ms (restart " +
                       std::to_string(restarts_) + ")");
}

void Loop::end_leftovers() {
  for (pid_t pid : children()) {
    note(LOG_NOTICE, "ending pid " + std::to_string(pid) + ", left behind by " + o_.name);
    kill(pid, SIGKILL);
  }
}

// Decides what an ended child means. A launcher exiting with 0 leads to adoption; the daemon
// exiting with 0 ends supervision; a failure of either leads to cleanup and a restart. During a
// stop, schedule_restart() turns the same path into the end of the loop.
void Loop::ended(pid_t pid, int status) {
  if (pid == launcher_) {
    launcher_ = 0;
    if (!failed_status(status) && !stopping_) {
      adopt();
      return;
    }
    note(LOG_ERR, o_.name + " (pid " + std::to_string(pid) + ") " + describe(status) + " while starting");
  } else if (pid == daemon_) {
    daemon_ = 0;
    if (!o_.pidfile.empty()) unlink(o_.pidfile.c_str());
    note(failed_status(status) && !stopping_ ? LOG_ERR : LOG_INFO,
         o_.name + " (pid " + std::to_string(pid) + ") " + describe(status));
    if (!failed_status(status) && !stopping_) {
      note(LOG_INFO, o_.name + " ended by itself; not restarted");
      done_ = true;
    }
  } else {
    return;  // an orphan of the daemon's, collected
  }
  drop_registration();
  end_leftovers();
  if (!done_) schedule_restart();
}

// Pending SIGCHLDs merge into one, so a single signal may stand for several dead children; the
// loop collects until none is left.
void Loop::reap() {
  int status = 0;
  for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) ended(pid, status);
}

void Loop::check_ready() {
  // While only the launcher runs there is no daemon to check yet.
  if (ready_ || daemon_ == 0) return;
  if (registered(o_.rpc)) {
    ready_ = true;
    note(LOG_INFO, o_.name + " registered program " + std::to_string(o_.rpc.prog) + " version " +
                       std::to_string(o_.rpc.vers));
  } else if (now_ms() >= ready_by_) {
    note(LOG_ERR, o_.name + " did not register within " + std::to_string(o_.ready_ms) + " ms; ending it");
    // Only the kill happens here; reap() later sees the death and takes the usual failure path to
    // a restart.
    kill(daemon_, SIGKILL);
  }
}

// Only asks for the end; the loop goes on until reap() sees it. Between restarts nothing is
// running, so it finishes at once.
void Loop::stop() {
  if (stopping_) return;
  stopping_ = true;
  note(LOG_INFO, "stopping " + o_.name);
  if (daemon_ == 0 && launcher_ == 0) {
    done_ = true;
    return;
  }
  for (pid_t pid : {daemon_, launcher_})
    if (pid > 0) kill(pid, SIGTERM);
  kill_at_ = now_ms() + o_.stop_ms;
}

int Loop::poll_timeout() const {
  long long now = now_ms();
  // A deadline already past gives 0. Waits are cut to a minute, which also fits poll's int; run()
  // checks the clock again after each wake, so a longer delay just takes several rounds.
  auto until = [now](long long t) { return static_cast<int>(std::clamp(t - now, 0LL, 60000LL)); };
  if (stopping_) return until(kill_at_);
  if (waiting_) return until(restart_at_);
  if (!ready_ && (daemon_ != 0 || launcher_ != 0)) return kReadyPollMs;
  // Nothing is timed now, so only a signal wakes the loop.
  return -1;
}

int Loop::run() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  // Blocking comes before signalfd and the first start, so a daemon that dies at once still leaves
  // its SIGCHLD to be read. SIGHUP is blocked too, but reading it triggers nothing.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return 1;
  int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    note(LOG_ERR, std::string("cannot supervise: ") + std::strerror(errno));
    return 1;
  }
  start();
  while (!done_) {
    pollfd p = {sfd, POLLIN, 0};
    if (poll(&p, 1, poll_timeout()) < 0 && errno != EINTR) break;
    for (signalfd_siginfo si; read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si);)
      if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) stop();
    reap();
    if (done_) break;
    long long now = now_ms();
    if (stopping_ && now >= kill_at_) {
      for (pid_t pid : {daemon_, launcher_})
        if (pid > 0) kill(pid, SIGKILL);
      // Moving the deadline on keeps poll from spinning with a zero timeout until the killed
      // process is collected.
      kill_at_ = now + o_.stop_ms;
    } else if (waiting_ && now >= restart_at_) {
      start();
    } else if (!ready_) {
      check_ready();
    }
  }
  close(sfd);
  if (!o_.pidfile.empty()) unlink(o_.pidfile.c_str());
  return 0;
}

}  // namespace

int supervise(const Options& opts) { return Loop(opts).run(); }

}  // namespace svcsup
