// The process frame: start-up and exit of commands and daemons, the signal
// handling with its roll-back deferral, and the allocation functions.
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "meta_base.h"
#include "rpc_wait.h"

extern "C" {
const char *myname = "";
FILE *metalogfp = nullptr;
int metasyslog = 0;
}

namespace {

sigset_t allsigs;
bool allsigs_filled = false;
struct sigaction saved_actions[NSIG];  // the actions md_init replaced

volatile sig_atomic_t rb_mode = 0;      // roll-back mode: defer signals
volatile sig_atomic_t sig_pending = 0;  // a signal was deferred
volatile sig_atomic_t pending_sig = 0;

// A remote call waiting for its answer (rpc_wait.h): its descriptor, and the
// signal that ended the wait.
volatile sig_atomic_t rpc_wait_fd = -1;
volatile sig_atomic_t rpc_wait_sig = 0;

bool ends_rpc_wait(int sig) { return sig == SIGINT || sig == SIGTERM; }

const char *tr(const char *s) { return dgettext(TEXT_DOMAIN, s); }

int syserr(md_error_t *ep, const char *what) { return mdsyserror(ep, errno, tr(what)); }

const std::string &install_root() {
  static const std::string root = [] {
    const char *env = getenv("MDROOT");
    return std::string(env != nullptr ? env : "/usr");
  }();
  return root;
}

const char *catalogue_dir() {
  static const std::string dir = install_root() + "/lib/locale";
  return dir.c_str();
}

void open_syslog() {
  openlog(myname[0] != '\0' ? myname : "md", LOG_CONS, LOG_DAEMON);
  metasyslog = 1;
}

void log_sync(FILE *fp) {
  fflush(fp);
  fsync(fileno(fp));
}

// Sends the literal text of "exiting with <eval>\n".
void syslog_exit(int eval) {
  char line[64];
  snprintf(line, sizeof line, tr("exiting with %d\n"), eval);
  syslog(LOG_ERR, "%s", line);
}

bool deferrable(int sig) { return sig != SIGABRT && sig != SIGBUS && sig != SIGSEGV; }

void report_and_exit(const char *what) {
  md_error_t status = mdnullerror;
  syserr(&status, what);
  mde_perror(&status, "");
  mdclrerror(&status);
  md_exit(nullptr, 1);
}

// A fault the kernel raised for the instruction that ran (not one sent with
// kill): returning from the handler runs that instruction again, so it
// meets the restored action with its own context, as a sanitizer's report
// and a core dump need.
bool raised_by_fault(int sig, const siginfo_t *info) {
  return (sig == SIGSEGV || sig == SIGBUS) && info != nullptr && info->si_code > 0;
}

void md_catcher(int sig, siginfo_t *info, void *) {
  const char *descr = sigabbrev_np(sig) != nullptr ? strsignal(sig) : nullptr;
  char line[64];
  if (descr == nullptr) {
    snprintf(line, sizeof line, tr("unknown signal %d"), sig);
    descr = line;
  }
  md_eprintf("%s\n", descr);
  // A program that dies of a fault leaves a trace in the system log even
  // when it does not log otherwise.
  if (!deferrable(sig) && !metasyslog) syslog(LOG_ERR | LOG_DAEMON, "%s: %s", myname, descr);

  if (rb_mode && deferrable(sig) && !sig_pending) {
    sig_pending = 1;
    pending_sig = sig;
    return;
  }

  // Outside roll-back mode, an interrupt ends a remote call's wait: the call
  // fails at once and its caller ends the process through md_exit.
  if (!rb_mode && rpc_wait_fd >= 0 && ends_rpc_wait(sig)) {
    rpc_wait_sig = sig;
    shutdown(rpc_wait_fd, SHUT_RDWR);
    return;
  }

  if (sigaction(sig, &saved_actions[sig], nullptr) < 0) {
    md_error_t status = mdnullerror;
    syserr(&status, "sigaction(&metahandlers)");
    mde_perror(&status, "");
    mdclrerror(&status);
    struct sigaction defhandler = {};
    defhandler.sa_handler = SIG_DFL;
    if (sigfillset(&defhandler.sa_mask) < 0) report_and_exit("sigfillset(&defhandler.sa_mask)");
    if (sigaction(sig, &defhandler, nullptr) < 0) report_and_exit("sigaction(&defhandler)");
  }
  if (raised_by_fault(sig, info)) return;
  md_post_sig(sig);
}

// The handler runs on a stack of its own, so that a stack overflow is
// reported too. A stack set up before (a sanitizer's) is kept.
void ensure_signal_stack() {
  alignas(16) static char stack_area[64 * 1024];
  stack_t current = {};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  stack_t ss = {};
  ss.ss_sp = stack_area;
  ss.ss_size = sizeof stack_area;
  (void)sigaltstack(&ss, nullptr);
}

const int handled_signals[] = {SIGHUP, SIGINT, SIGABRT, SIGBUS, SIGSEGV, SIGPIPE, SIGTERM};

int install_handlers(md_error_t *ep) {
  ensure_signal_stack();
  for (int sig : handled_signals) {
    struct sigaction newhandler = {};
    newhandler.sa_sigaction = md_catcher;
    // The fault's details, and the handler's own stack; no restarting of
    // interrupted calls.
    newhandler.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (sigfillset(&newhandler.sa_mask) < 0) return syserr(ep, "sigfillset(&newhandler.sa_mask)");
    struct sigaction old = {};
    if (sigaction(sig, &newhandler, &old) < 0) return syserr(ep, "sigaction(&newhandler)");
    // A second start-up must not save the library's own handler: restoring
    // it in the handler would re-raise the signal for ever.
    if (!((old.sa_flags & SA_SIGINFO) && old.sa_sigaction == md_catcher)) saved_actions[sig] = old;
  }
  return 0;
}

void open_log(int argc, char *argv[]) {
  FILE *fp = fopen(METALOGFILE, "ae");
  if (fp == nullptr) return;
  metalogfp = fp;
  fchmod(fileno(fp), 0664);
  md_logpfx(fp);
  for (int i = 1; i < argc; i++) fprintf(fp, " %s", argv[i]);
  fprintf(fp, "\n");
  log_sync(fp);
}

// Closes the descriptors [lo, hi).
void close_fds(unsigned long lo, unsigned long hi) {
  if (lo >= hi) return;
  if (close_range(static_cast<unsigned>(lo), static_cast<unsigned>(hi - 1), 0) == 0) return;
  for (unsigned long fd = lo; fd < hi; fd++) close(static_cast<int>(fd));
}

[[noreturn]] void out_of_memory() {
  // The report allocates too; a failure inside it must not report again.
  static bool reporting = false;
  if (!reporting) {
    reporting = true;
    md_perror("");
  }
  md_exit(nullptr, 1);
}

}  // namespace

extern "C" {

int md_init(int argc, char *argv[], int use_locale, int use_syslog, int doadmin, md_error_t *ep) {
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
    const char *slash = strrchr(argv[0], '/');
    myname = slash != nullptr ? slash + 1 : argv[0];
  }
  if (use_locale) setlocale(LC_ALL, "");
  bindtextdomain(TEXT_DOMAIN, catalogue_dir());
  if (use_syslog) open_syslog();
  if (getenv("MD_LOG") != nullptr) open_log(argc, argv);

  if (sigfillset(&allsigs) < 0) return syserr(ep, "sigfillset(&allsigs)");
  allsigs_filled = true;
  if (install_handlers(ep) != 0) return -1;

  if (doadmin && open_admin(ep) < 0) return -1;
  metaflushnames(1);
  return 0;
}

int md_init_daemon(const char *name, md_error_t *ep) {
  static bool daemon_started = false;
  if (daemon_started) return 0;
  char *argv[] = {const_cast<char *>(name), nullptr};
  if (md_init(1, argv, 1, 1, 1, ep) != 0) return -1;
  daemon_started = true;
  return 0;
}

void md_exit(mdsetname_t *sp, int eval) {
  metarpccloseall();
  if (sp != nullptr) {
    md_error_t status = mdnullerror;
    if (meta_unlock(sp, &status) != 0) {
      mde_perror(&status, "");
      mdclrerror(&status);
      if (eval == 0) eval = 1;
    }
  }
  if (metalogfp != nullptr) {
    md_logpfx(metalogfp);
    fprintf(metalogfp, tr("exiting with %d\n"), eval);
    log_sync(metalogfp);
    fclose(metalogfp);
    metalogfp = nullptr;
  }
  if (metasyslog && eval != 0) {
    syslog_exit(eval);
    closelog();
    metasyslog = 0;
  }
  exit(eval);
}

pid_t md_daemonize(mdsetname_t *sp, md_error_t *ep) {
  const char *debug = getenv("MD_DEBUG");
  if (debug != nullptr && strstr(debug, "NODAEMON") != nullptr) return 0;

  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) < 0) return syserr(ep, "getrlimit(RLIMIT_NOFILE)");
  pid_t pid = fork();
  if (pid < 0) return syserr(ep, "fork");
  if (pid > 0) return pid;

  if (close_admin(ep) != 0) return -1;
  metarpccloseall();
  if (sp != nullptr && meta_unlock(sp, ep) != 0) return -1;

  if (rl.rlim_cur != RLIM_INFINITY) {
    // The system log's socket is among the descriptors closed below; close
    // it through the library first so that it is opened afresh after.
    closelog();
    std::array<int, 3> keep = {STDOUT_FILENO, STDERR_FILENO,
                               metalogfp != nullptr ? fileno(metalogfp) : -1};
    std::sort(keep.begin(), keep.end());
    unsigned long limit = rl.rlim_cur;
    unsigned long next = 0;
    for (int fd : keep) {
      if (fd < 0 || static_cast<unsigned long>(fd) < next) continue;
      close_fds(next, std::min<unsigned long>(fd, limit));
      next = static_cast<unsigned long>(fd) + 1;
    }
    close_fds(next, limit);
  }
  if (setsid() < 0) return syserr(ep, "setsid");
  open_syslog();
  return 0;
}

int procsigs(int block, sigset_t *oldsigs, md_error_t *ep) {
  // Without md_init the set would still be empty and block nothing.
  if (!allsigs_filled) {
    if (sigfillset(&allsigs) < 0) return syserr(ep, "sigfillset(&allsigs)");
    allsigs_filled = true;
  }
  if (block == 1) {
    if (sigprocmask(SIG_BLOCK, &allsigs, oldsigs) < 0) return syserr(ep, "sigprocmask(SIG_BLOCK)");
  } else if (sigprocmask(SIG_SETMASK, oldsigs, nullptr) < 0) {
    return syserr(ep, "sigprocmask(SIG_SETMASK)");
  }
  return 0;
}

void md_rb_sig_handling_on(void) {
  sig_pending = 0;
  pending_sig = 0;
  rb_mode = 1;
}

void md_rb_sig_handling_off(int sig_seen, int sig) {
  rb_mode = 0;
  sig_pending = 0;
  pending_sig = 0;
  if (sig_seen) md_post_sig(sig);
}

int md_got_sig(void) { return sig_pending; }

void md_rpc_wait_begin(int fd) {
  rpc_wait_sig = 0;
  rpc_wait_fd = fd;
}

int md_rpc_wait_end(void) {
  rpc_wait_fd = -1;
  return rpc_wait_sig;
}

int md_which_sig(void) { return pending_sig; }

void md_post_sig(int sig) {
  if (kill(getpid(), sig) < 0) {
    md_perror("%s", tr("kill(getpid())"));
    md_exit(nullptr, -sig);
  }
}

void *Malloc(size_t size) {
  void *p = malloc(size != 0 ? size : 1);
  if (p == nullptr) out_of_memory();
  return p;
}

void *Zalloc(size_t size) {
  void *p = Malloc(size);
  memset(p, 0, size);
  return p;
}

void *Realloc(void *ptr, size_t size) {
  // A size of 0 would free the block and answer null, which is no failure.
  void *p = realloc(ptr, size != 0 ? size : 1);
  if (p == nullptr) out_of_memory();
  return p;
}

void *Calloc(size_t nelem, size_t elsize) {
  if (nelem != 0 && elsize != 0) {
    if (nelem > UINT32_MAX || elsize > UINT32_MAX) return nullptr;
    uint32_t total = static_cast<uint32_t>(nelem) * static_cast<uint32_t>(elsize);
    if (total / elsize != nelem) return nullptr;
  }
  return Zalloc(nelem * elsize);
}

char *Strdup(const char *str) {
  char *p = strdup(str);
  if (p == nullptr) out_of_memory();
  return p;
}

void Free(void *ptr) { free(ptr); }

}  // extern "C"
