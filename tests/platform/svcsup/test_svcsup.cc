// The daemon supervisor on its own: restarts with a growing delay, a clean
// exit that is not restarted, a stop that takes the daemon along, and a
// detaching daemon that is adopted and watched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "noderoot.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

// Starts svcsup in the foreground as a child of the test.
pid_t supervise(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(SVCSUP_BIN), const_cast<char*>("--foreground")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SVCSUP_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds within) {
  for (auto until = Clock::now() + within; Clock::now() < until;) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

std::vector<double> start_times(const std::string& file) {
  std::vector<double> t;
  std::istringstream in(read_file(file));
  for (double x; in >> x;) t.push_back(x);
  return t;
}

// The first number of a pid file, 0 when it is missing.
pid_t pid_in(const std::string& file) {
  std::istringstream in(read_file(file));
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

TEST(Svcsup, FailingDaemonIsRestartedWithADoublingDelayUpToTheCap) {
  write_script("/tmp/fails", "date +%s.%N >> /tmp/starts\nexit 3\n");
  pid_t sup = supervise({"--delays", "100,400", "--", "/tmp/fails"});
  ASSERT_TRUE(wait_until([] { return start_times("/tmp/starts").size() >= 6; }, std::chrono::seconds(10)));
  kill(sup, SIGTERM);
  EXPECT_EQ(mdsim::wait_status(sup), 0);

  std::vector<double> t = start_times("/tmp/starts");
  // Delays 100, 200, 400, 400, 400 ms, plus the script's own run.
  const double want[] = {0.1, 0.2, 0.4, 0.4, 0.4};
  for (size_t i = 0; i < 5; ++i) {
    double gap = t[i + 1] - t[i];
    EXPECT_GE(gap, want[i]) << "restart " << i + 1;
    EXPECT_LT(gap, want[i] + 0.35) << "restart " << i + 1;  // short of the next doubling
  }
  size_t seen = t.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(start_times("/tmp/starts").size(), seen) << "started again after the stop";
  EXPECT_TRUE(mdsim::wait_syslog("fails (pid ", 2000));
  bool status_logged = false;
  for (const auto& line : mdsim::syslog_lines()) status_logged |= line.find(") exited with status 3") != std::string::npos;
  EXPECT_TRUE(status_logged);
  EXPECT_TRUE(mdsim::wait_syslog("restarting fails in 400 ms (restart 5)", 2000));
}

TEST(Svcsup, CleanExitIsNotRestarted) {
  write_script("/tmp/once", "echo run >> /tmp/runs\nexit 0\n");
  pid_t sup = supervise({"--", "/tmp/once"});
  int status = -1;
  ASSERT_TRUE(wait_until([&] { return waitpid(sup, &status, WNOHANG) == sup; }, std::chrono::seconds(5)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file("/tmp/runs"), "run\n");
}

TEST(Svcsup, StopEndsTheDaemonAndRemovesThePidFile) {
  // A daemon that ignores SIGTERM is killed after the stop time-out.
  write_script("/tmp/stubborn", "trap '' TERM\nwhile :; do sleep 0.05; done\n");
  pid_t sup = supervise({"--pidfile", "/run/stubborn.pid", "--", "/tmp/stubborn"});
  ASSERT_TRUE(wait_until([] { return pid_in("/run/stubborn.pid") > 0; }, std::chrono::seconds(5)));
  pid_t daemon = pid_in("/run/stubborn.pid");
  std::string sup_field = " ";
  sup_field += std::to_string(sup) + "\n";
  EXPECT_NE(read_file("/run/stubborn.pid").find(sup_field), std::string::npos);
  kill(sup, SIGTERM);
  EXPECT_EQ(mdsim::wait_status(sup), 0);
  EXPECT_NE(kill(daemon, 0), 0) << "the daemon outlived its supervisor";
  struct stat st;
  EXPECT_NE(stat("/run/stubborn.pid", &st), 0);
}

TEST(Svcsup, DetachingDaemonIsAdoptedAndRestartedWhenKilled) {
  // Forks a background child that sleeps and exits at once, as daemons do.
  write_script("/tmp/detaches", "sleep 1000 &\nexit 0\n");
  pid_t sup = supervise({"--forking", "--pidfile", "/run/detaches.pid", "--", "/tmp/detaches"});
  ASSERT_TRUE(wait_until([] { return pid_in("/run/detaches.pid") > 0; }, std::chrono::seconds(5)));
  pid_t first = pid_in("/run/detaches.pid");
  // The adopted process is the background child; it may not have become
  // sleep yet when the script has exited.
  std::string comm = "/proc/" + std::to_string(first) + "/comm";
  EXPECT_TRUE(wait_until([&] { return read_file(comm) == "sleep\n"; }, std::chrono::seconds(5))) << read_file(comm);
  kill(first, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return pid_in("/run/detaches.pid") > 0 && pid_in("/run/detaches.pid") != first; },
                         std::chrono::seconds(5)));
  EXPECT_TRUE(mdsim::wait_syslog("detaches (pid " + std::to_string(first) + ") killed by signal 9 (SIGKILL)", 10000));
  pid_t second = pid_in("/run/detaches.pid");
  kill(sup, SIGTERM);
  EXPECT_EQ(mdsim::wait_status(sup), 0);
  EXPECT_NE(kill(second, 0), 0);
}

}  // namespace
