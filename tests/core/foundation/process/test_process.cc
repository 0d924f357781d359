// The process frame: program name, the MD_LOG log, exit, the signal
// handling with its roll-back deferral, blocking, and daemon mode.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "meta_base.h"
#include "noderoot.h"

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizer: exhaustion is tested for real, so its allocator must
// answer null; and the fault signals must meet the actions the tests expect,
// not the sanitizer's reporters.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1:handle_segv=0:handle_sigbus=0:handle_abort=0";
}
#endif

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when text ends with "<date>: " + rest, the date being a non-empty
// part of the last line (the locale's "%c" text).
bool ends_with_dated(const std::string &text, const std::string &rest) {
  // The shortest match is one date character, a colon and a blank before rest, hence the 3. It
  // also keeps at - 3 below from wrapping around.
  if (text.size() < rest.size() + 3) return false;
  size_t at = text.size() - rest.size();
  if (text.compare(at, rest.size(), rest) != 0 || text.compare(at - 2, 2, ": ") != 0) return false;
  // The search starts at the last date character, so the newline that ends rest itself is not
  // found, and a date cannot borrow characters from the line before.
  size_t line = text.rfind('\n', at - 3);
  line = line == std::string::npos ? 0 : line + 1;
  return at - 2 > line;
}

// What a finished child leaves behind. The status is the exit code, or 128 plus the signal number
// when a signal ended the child, as the signal tests expect.
struct ChildResult {
  int status;
  std::string out, err;
};

// Runs fn in a child whose standard output and error go to files; the child
// ends with fn's result unless fn ends it first.
ChildResult in_child(const std::function<int()> &fn) {
  // The counter advances in the parent before the fork, so with the process id each child of a
  // test run gets its own pair of files.
  static int serial = 0;
  std::string base = "/tmp/child" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  // Output still buffered here would be copied into the child by fork and then flushed a second
  // time, into the child's file.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Several tests end the child with SIGABRT, SIGBUS or SIGSEGV, and a zero limit keeps those
    // from leaving core files.
    struct rlimit nocore = {0, 0};
    setrlimit(RLIMIT_CORE, &nocore);
    int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(out);
    close(err);
    int rc = fn();
    // _exit does not flush stdio, so this is done by hand. _exit is used because exit would run
    // the handlers and destructors that the child inherited from the test program.
    fflush(nullptr);
    _exit(rc);
  }
  ChildResult r;
  // The wait comes before the files are read, so whatever the child itself wrote is complete. A
  // daemon it started may still be running.
  r.status = mdsim::wait_status(pid);
  r.out = read_file(base + ".out");
  r.err = read_file(base + ".err");
  return r;
}

// md_init as a command without the admin device.
int start(const char *argv0, int use_syslog = 0) {
  char *argv[] = {const_cast<char *>(argv0), nullptr};
  md_error_t e = mdnullerror;
  int rc = md_init(1, argv, 0, use_syslog, 0, &e);
  // Inside in_child this text lands in the error file, so a failed start-up can be read from
  // r.err.
  if (rc != 0) mde_perror(&e, "md_init");
  return rc;
}

// Flushes at once because the next step of a caller may end the process by a signal, and text
// still in the buffer would then be lost.
void say(const char *fmt, int a = 0, int b = 0) {
  printf(fmt, a, b);
  fflush(stdout);
}

TEST(ProcessName, IsTheBaseNameOfArgv0) {
  const struct {
    const char *argv0, *name;
  } cases[] = {{"/usr/sbin/globalize", "globalize"}, {"globalize", "globalize"}, {"./bin/svc", "svc"}};
  for (const auto &c : cases) {
    // Runs in the test process itself rather than in a child, so that myname can be read directly
    // afterwards.
    ASSERT_EQ(start(c.argv0), 0);
    EXPECT_STREQ(myname, c.name);
  }
}

TEST(ProcessLog, StartAndExitLinesWithArguments) {
  mkdir("/etc/lvm", 0755);
  // Mode 0664 is set on every open, whatever the file had.
  { std::ofstream(METALOGFILE) << ""; }
  // The file starts with a narrower mode than expected, so the 0664 found at the end must have
  // been set by the child's open and not left over from creation.
  chmod(METALOGFILE, 0600);
  ChildResult r = in_child([] {
    // Set in the child alone, so the variable does not leak into the environment of the test
    // process.
    setenv("MD_LOG", "yes", 1);
    char *argv[] = {const_cast<char *>("/usr/sbin/globalize"), const_cast<char *>("-a"),
                    const_cast<char *>("-s"), const_cast<char *>("blue"), nullptr};
    md_error_t e = mdnullerror;
    if (md_init(4, argv, 0, 0, 0, &e) != 0) return 2;
    md_exit(nullptr, 0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  std::string log = read_file(METALOGFILE);
  // The log is cut after its first newline. The first part must be the start line with its
  // arguments and the rest the exit line, and the newline count below rules out a third.
  size_t first = log.find('\n');
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_TRUE(ends_with_dated(log.substr(0, first + 1), "globalize:  -a -s blue\n")) << log;
  EXPECT_TRUE(ends_with_dated(log.substr(first + 1), "globalize: exiting with 0\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  struct stat st;
  ASSERT_EQ(stat(METALOGFILE, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST(ProcessLog, WithoutMdLogNoFileIsWritten) {
  unsetenv("MD_LOG");
  ChildResult r = in_child([] {
    if (start("/usr/sbin/globalize") != 0) return 2;
    // The codes tell the outcomes apart: 2 is a failed start-up, 3 a log that was opened although
    // MD_LOG is unset.
    return metalogfp == nullptr ? 0 : 3;
  });
  EXPECT_EQ(r.status, 0);
  struct stat st;
  EXPECT_NE(stat(METALOGFILE, &st), 0);
}

TEST(ProcessExit, OnlyAFailingStatusReachesTheSystemLog) {
  ChildResult ok = in_child([] {
    if (start("/usr/sbin/globalize", 1) != 0) return 2;
    md_exit(nullptr, 0);
  });
  EXPECT_EQ(ok.status, 0);
  ChildResult bad = in_child([] {
    if (start("/usr/sbin/globalize", 1) != 0) return 2;
    md_exit(nullptr, 3);
  });
  EXPECT_EQ(bad.status, 3);
  // The successful child has ended before the failing one starts. Waiting for the later line
  // therefore gives an unwanted earlier one time to arrive before the lines are searched.
  ASSERT_TRUE(mdsim::wait_syslog("exiting with 3", 5000));
  for (const std::string &line : mdsim::syslog_lines()) {
    EXPECT_EQ(line.find("exiting with 0"), std::string::npos) << line;
    if (line.find("exiting with 3") != std::string::npos) {
      // The blank in front makes the name stand alone, so a full path such as /usr/sbin/globalize
      // would not match.
      EXPECT_NE(line.find(" globalize: exiting with 3"), std::string::npos) << line;
    }
  }
}

TEST(ProcessExit, LockReleaseFailureTurnsSuccessIntoOne) {
  ChildResult r = in_child([] {
    if (start("/usr/sbin/globalize") != 0) return 2;
    // A lock descriptor that is not open: releasing it fails.
    mdsetname_t set = {const_cast<char *>(""), 0, nullptr, 99};
    // The caller asks for status 0, but the failed release must win, so the child is expected to
    // end with 1.
    md_exit(&set, 0);
  });
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(r.err.rfind("globalize: mynode: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Bad file descriptor\n\n"), std::string::npos) << r.err;
}

TEST(ProcessSignals, InterruptInRollbackIsDeferredThenDelivered) {
  ChildResult r = in_child([] {
    if (start("sigtest") != 0) return 2;
    md_rb_sig_handling_on();
    // A signal that a single-threaded process sends itself, if not blocked, is delivered before
    // kill returns. The next line can therefore already ask which one arrived.
    kill(getpid(), SIGINT);
    say("continued got=%d which=%d\n", md_got_sig(), md_which_sig());
    // Leaving the roll-back section with a signal pending must deliver it now, with the saved
    // default action ending the child. The status is then 128 + 2 = 130, and the text below is
    // never printed.
    md_rb_sig_handling_off(md_got_sig(), md_which_sig());
    say("not reached\n");
    return 0;
  });
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.out, "continued got=1 which=2\n");
  // Described when it arrives, and again when it is delivered.
  EXPECT_EQ(r.err, "sigtest: Interrupt\nsigtest: Interrupt\n");
}

TEST(ProcessSignals, LeavingRollbackWithoutASignalGoesOn) {
  ChildResult r = in_child([] {
    if (start("sigtest") != 0) return 2;
    md_rb_sig_handling_on();
    // The same call as in the test above, but with nothing pending it has to return, so the child
    // reaches its own return 0.
    md_rb_sig_handling_off(md_got_sig(), md_which_sig());
    say("got=%d\n", md_got_sig());
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "got=0\n");
}

TEST(ProcessSignals, FaultSignalsAreNeverDeferred) {
  for (int sig : {SIGABRT, SIGBUS, SIGSEGV}) {
    ChildResult r = in_child([sig] {
      if (start("sigtest") != 0) return 2;
      // Deferral is switched on first, so the child's death shows that these three signals pass it
      // by. Resuming after a real fault would only run into it again.
      md_rb_sig_handling_on();
      kill(getpid(), sig);
      say("not reached\n");
      return 0;
    });
    EXPECT_EQ(r.status, 128 + sig) << sig;
    EXPECT_EQ(r.out, "");
    // strsignal supplies the expected wording, so the test does not depend on how the C library
    // describes each signal.
    EXPECT_EQ(r.err, std::string("sigtest: ") + strsignal(sig) + "\n");
  }
}

TEST(ProcessSignals, SecondSignalWhileOneIsPendingIsNotDeferred) {
  ChildResult r = in_child([] {
    if (start("sigtest") != 0) return 2;
    md_rb_sig_handling_on();
    kill(getpid(), SIGINT);
    say("after first\n");
    // The first signal is still held back when this one arrives. The child must end here with the
    // number of the second signal, 128 + 15 = 143, and not with that of the first.
    kill(getpid(), SIGTERM);
    say("after second\n");
    return 0;
  });
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, "after first\n");
}

TEST(ProcessSignals, OutsideRollbackTheSavedActionIsRestored) {
  // Default action: the process ends by the signal after the description.
  ChildResult term = in_child([] {
    if (start("sigtest") != 0) return 2;
    kill(getpid(), SIGTERM);
    say("not reached\n");
    return 0;
  });
  EXPECT_EQ(term.status, 128 + SIGTERM);
  EXPECT_EQ(term.err, "sigtest: Terminated\n");

  // An ignored signal stays ignored: the handler puts the old action back.
  ChildResult hup = in_child([] {
    // Has to come before start, which saves the action in force at that moment as the one to put
    // back later.
    signal(SIGHUP, SIG_IGN);
    if (start("sigtest") != 0) return 2;
    kill(getpid(), SIGHUP);
    // The first SIGHUP runs the handler, which describes it and restores the ignoring action. The
    // second is then dropped silently, so the error file holds one line and not two.
    kill(getpid(), SIGHUP);
    say("still here\n");
    return 0;
  });
  EXPECT_EQ(hup.status, 0);
  EXPECT_EQ(hup.out, "still here\n");
  EXPECT_EQ(hup.err, "sigtest: Hangup\n");
}

TEST(ProcessSignals, SecondStartUpKeepsTheOriginalActions) {
  ChildResult r = in_child([] {
    signal(SIGHUP, SIG_IGN);
    // If the second start-up saved the handler installed by the first as the old action, the
    // ignoring one would be lost and SIGHUP would not end in being ignored.
    if (start("sigtest") != 0 || start("sigtest") != 0) return 2;
    kill(getpid(), SIGHUP);
    say("still here\n");
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "still here\n");
}

TEST(ProcessSignals, ProcsigsBlocksAllAndRestores) {
  ASSERT_EQ(start("sigtest"), 0);
  sigset_t before, during, old, after;
  // With a null set, sigprocmask changes nothing and just reports the current mask.
  sigprocmask(SIG_SETMASK, nullptr, &before);
  // A precondition of the test: were SIGTERM blocked already, finding it blocked later would prove
  // nothing.
  ASSERT_EQ(sigismember(&before, SIGTERM), 0);
  md_error_t e = mdnullerror;
  ASSERT_EQ(procsigs(1, &old, &e), 0);
  sigprocmask(SIG_SETMASK, nullptr, &during);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGCHLD}) EXPECT_EQ(sigismember(&during, sig), 1) << sig;
  // The mask stored in old by the blocking call is handed back here, so the two calls must share
  // the same variable.
  ASSERT_EQ(procsigs(0, &old, &e), 0);
  sigprocmask(SIG_SETMASK, nullptr, &after);
  for (int sig = 1; sig < NSIG; sig++) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
  EXPECT_TRUE(mdisok(&e));
}

TEST(ProcessDaemon, NodaemonKeepsTheProcess) {
  ChildResult r = in_child([] {
    // NODAEMON stands second in a comma-separated list, so the test also shows that it is found
    // behind another setting.
    setenv("MD_DEBUG", "FAILFAST=1,NODAEMON", 1);
    pid_t me = getpid(), sid = getsid(0);
    md_error_t e = mdnullerror;
    if (md_daemonize(nullptr, &e) != 0) return 2;
    return getpid() == me && getsid(0) == sid ? 0 : 3;
  });
  EXPECT_EQ(r.status, 0);
}

TEST(ProcessDaemon, ChildGetsItsOwnSessionAndOnlyKeptDescriptors) {
  mkdir("/etc/lvm", 0755);
  const std::string report = "/tmp/daemon.report";
  // A report left by an earlier run would satisfy the polling loop at the end before the new
  // daemon has written anything.
  unlink(report.c_str());
  ChildResult r = in_child([report] {
    unsetenv("MD_DEBUG");
    setenv("MD_LOG", "1", 1);
    if (start("/usr/sbin/testd", 1) != 0) return 2;
    int extra = open("/dev/null", O_RDONLY);
    // Descriptor 7 is a fixed number known to be open before the daemon starts, so finding it
    // closed there shows that it was not inherited.
    if (extra < 0 || dup2(extra, 7) < 0) return 3;
    md_error_t e = mdnullerror;
    // Returns in two processes: with a positive process id in the command and with 0 in the
    // daemon. A negative value means failure.
    pid_t pid = md_daemonize(nullptr, &e);
    if (pid < 0) return 4;
    if (pid > 0) return 0;  // the command returns; the daemon goes on
    // Each test becomes a 1 or a 0 in the text. A process whose session id equals its own process
    // id leads a session of its own.
    std::string text = "sid=" + std::to_string(getsid(0) == getpid()) +
                       " fd0=" + std::to_string(fcntl(0, F_GETFD) >= 0) +
                       " fd7=" + std::to_string(fcntl(7, F_GETFD) >= 0) +
                       " out=" + std::to_string(fcntl(1, F_GETFD) >= 0) +
                       " log=" + std::to_string(metalogfp != nullptr && fcntl(fileno(metalogfp), F_GETFD) >= 0) + "\n";
    md_eprintf("daemon %d up\n", static_cast<int>(getpid()));
    // The text is written under another name and then renamed, so the polling parent sees either
    // no report or a whole one. The temporary stream closes at the end of this statement, before
    // the rename.
    std::ofstream(report + ".tmp") << text;
    rename((report + ".tmp").c_str(), report.c_str());
    _exit(0);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // The daemon's message reaches the system log through a fresh connection.
  ASSERT_TRUE(mdsim::wait_syslog(" testd: daemon ", 10000));
  // The report is written right after the message.
  std::string got;
  // read_file gives an empty string while the file is missing. A thousand rounds of 10 ms allow
  // the daemon about ten seconds.
  for (int i = 0; i < 1000 && (got = read_file(report)).empty(); i++) usleep(10000);
  EXPECT_EQ(got, "sid=1 fd0=0 fd7=0 out=1 log=1\n");
}

TEST(ProcessDaemon, InitDaemonRunsOnce) {
  ChildResult r = in_child([] {
    md_error_t e = mdnullerror;
    if (md_init_daemon("rpc.testd", &e) != 0) {
      mde_perror(&e, "first");
      return 2;
    }
    // A marker: if the second call did its work again, it would replace this name and the
    // comparison below would fail.
    myname = "changed";
    if (md_init_daemon("other", &e) != 0) return 3;
    return strcmp(myname, "changed") == 0 && metasyslog == 1 ? 0 : 4;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
