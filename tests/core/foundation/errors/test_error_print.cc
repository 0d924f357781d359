// Printing an error: standard error, the log file, the system log; the log
// prefix; and the message catalogue really translating a text.
#include <errno.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "meta_base.h"
#include "noderoot.h"

namespace {

// Sends standard error to a file while alive; text() is what arrived.
class StderrCapture {
 public:
  StderrCapture() : file_(tmpfile()) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    fclose(file_);
  }
  std::string text() {
    restore();
    std::string out;
    rewind(file_);
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  FILE *file_;
  int saved_ = -1;
};

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts like a program: name "errtest", system log on, and the log file.
void start_program() {
  mkdir("/etc/lvm", 0755);
  setenv("MD_LOG", "1", 1);
  // myname points into argv[0], which lives as long as the program.
  static char prog[] = "/usr/sbin/errtest";
  char *argv[] = {prog, nullptr};
  md_error_t e = mdnullerror;
  ASSERT_EQ(md_init(1, argv, 0, 1, 0, &e), 0) << mde_sperror(&e, nullptr);
  ASSERT_NE(metalogfp, nullptr);
  ASSERT_EQ(metasyslog, 1);
}

bool syslog_has_line_ending(const std::string &tail) {
  for (const std::string &line : mdsim::syslog_lines())
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  return false;
}

// True when text ends with "<date>: " + rest, the date being a non-empty
// part of the last line (the locale's "%c" text).
bool ends_with_dated(const std::string &text, const std::string &rest) {
  if (text.size() < rest.size() + 3) return false;
  size_t at = text.size() - rest.size();
  if (text.compare(at, rest.size(), rest) != 0 || text.compare(at - 2, 2, ": ") != 0) return false;
  size_t line = text.rfind('\n', at - 3);
  line = line == std::string::npos ? 0 : line + 1;
  return at - 2 > line;
}

TEST(ErrorPrint, PerrorReachesStderrLogAndSyslog) {
  start_program();
  md_error_t e = mdnullerror;
  mderror(&e, MDE_NO_SET, "50%s%n");  // a name that must never act as a format
  {
    StderrCapture cap;
    mde_perror(&e, "taking set %d", 1);
    EXPECT_EQ(cap.text(), "errtest: mynode: 50%s%n: taking set 1: no such set\n\n");
  }
  mdclrerror(&e);

  std::string log = read_file(METALOGFILE);
  EXPECT_TRUE(ends_with_dated(log, "errtest: mynode: 50%s%n: taking set 1: no such set\n\n")) << log;
  ASSERT_TRUE(mdsim::wait_syslog("taking set 1", 5000));
  EXPECT_TRUE(syslog_has_line_ending(" errtest: mynode: 50%s%n: taking set 1: no such set"));
  for (const std::string &line : mdsim::syslog_lines()) {
    if (line.find("taking set 1") != std::string::npos) {
      EXPECT_EQ(line.rfind("<27>", 0), 0u) << line;
    }
  }
}

TEST(ErrorPrint, EprintfFormatsForEachDestination) {
  start_program();
  {
    StderrCapture cap;
    md_eprintf("%s has %d%% of %s\n", "d10", 40, "c0t0d0");
    EXPECT_EQ(cap.text(), "errtest: d10 has 40% of c0t0d0\n");
  }
  std::string log = read_file(METALOGFILE);
  EXPECT_TRUE(ends_with_dated(log, "errtest: d10 has 40% of c0t0d0\n")) << log;
  ASSERT_TRUE(mdsim::wait_syslog("d10 has 40% of c0t0d0", 5000));
  EXPECT_TRUE(syslog_has_line_ending(" errtest: d10 has 40% of c0t0d0"));
}

TEST(ErrorPrint, MdPerrorUsesErrnoWithoutAName) {
  myname = "prog";
  StderrCapture cap;
  errno = ENOSPC;
  md_perror("writing %s", "/etc/lvm/mddb.cf");
  errno = 0;
  md_perror("");
  EXPECT_EQ(cap.text(),
            "prog: mynode: writing /etc/lvm/mddb.cf: No space left on device\n\n"
            "prog: mynode: no error\n\n");
}

TEST(ErrorPrint, LogPrefixIsDateThenProgram) {
  myname = "prog";
  FILE *fp = tmpfile();
  ASSERT_EQ(md_logpfx(fp), fp);
  fflush(fp);
  rewind(fp);
  char buf[256] = {};
  ASSERT_NE(fgets(buf, sizeof buf, fp), nullptr);
  fclose(fp);
  std::string pfx = buf;
  ASSERT_GT(pfx.size(), strlen(": prog: "));
  EXPECT_EQ(pfx.substr(pfx.size() - 8), ": prog: ");
  // The date part is the locale's "%c" of now: in the C locale it names the year.
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  EXPECT_NE(pfx.find(std::to_string(1900 + tm.tm_year)), std::string::npos) << pfx;
}

// Runs a program found on PATH with an argument vector; its exit status.
int run(const std::vector<std::string> &args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return mdsim::wait_status(pid);
}

TEST(ErrorCatalogue, CompiledCatalogueTranslatesTexts) {
  const std::string root = "/tmp/mdroot", modir = root + "/lib/locale/de/LC_MESSAGES";
  ASSERT_EQ(run({"mkdir", "-p", modir, "/tmp/loc"}), 0);
  {
    std::ofstream po("/tmp/QRVX_MD.po");
    po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
          "msgid \"no such set\"\nmsgstr \"kein solcher Satz\"\n\n"
          "msgid \"setno %lu\"\nmsgstr \"Satznummer %lu\"\n\n"
          "msgid \"unknown md error code %d\"\nmsgstr \"unbekannter md-Fehlercode %d\"\n";
  }
  ASSERT_EQ(run({"msgfmt", "-o", modir + "/QRVX_MD.mo", "/tmp/QRVX_MD.po"}), 0);
  // localedef reports warnings through its status; the compiled locale is what counts.
  run({"localedef", "-i", "de_DE", "-f", "UTF-8", "/tmp/loc/de_DE.UTF-8"});
  struct stat st;
  ASSERT_EQ(stat("/tmp/loc/de_DE.UTF-8/LC_MESSAGES", &st), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("MDROOT", root.c_str(), 1);
    setenv("LOCPATH", "/tmp/loc", 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANGUAGE");
    unsetenv("MD_LOG");
    char prog[] = "loctest";
    char *argv[] = {prog, nullptr};
    md_error_t e = mdnullerror;
    if (md_init(1, argv, 1, 0, 0, &e) != 0) _exit(2);
    std::string out;
    mderror(&e, MDE_NO_SET, nullptr);
    out += mde_sperror(&e, nullptr);
    mdmddberror(&e, MDE_DB_STALE, static_cast<minor_t>(-1), 7, 0, nullptr);
    out += e.name;
    out += "\n";
    mdmderror(&e, MDE_MD_CODE5, 8202, nullptr);
    out += mde_sperror(&e, nullptr);
    mdclrerror(&e);
    if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(mdsim::wait_status(pid), 0);
  EXPECT_EQ(got,
            "mynode: kein solcher Satz\n"
            "Satznummer 7\n"
            "mynode: 1/d10: unbekannter md-Fehlercode 5\n");
}

}  // namespace
