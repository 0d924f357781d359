// Real faults in a program on the process frame: the handler describes the
// signal, on the standard error stream and in the system log, and then the
// fault meets the action that was there before (the default one, or a
// sanitizer's reporter), so the process still dies of it and nothing a
// sanitizer or a core dump would show is lost. A stack overflow included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "meta_base.h"
#include "noderoot.h"

namespace {

struct Died {
  int status;
  std::string err;
};

Died run_child(const char *name, int use_syslog, const std::function<void()> &fault) {
  std::string errfile = std::string("/tmp/") + name + ".err";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit nocore = {0, 0};
    setrlimit(RLIMIT_CORE, &nocore);
    if (!freopen(errfile.c_str(), "w", stderr)) _exit(2);
    char *argv[] = {const_cast<char *>(name), nullptr};
    md_error_t e = mdnullerror;
    if (md_init(1, argv, 0, use_syslog, 0, &e) != 0) _exit(2);
    fault();
    _exit(0);
  }
  Died d;
  d.status = mdsim::wait_status(pid);
  std::ifstream in(errfile);
  std::stringstream ss;
  ss << in.rdbuf();
  d.err = ss.str();
  return d;
}

// A write to a page that allows no access: a fault, but no undefined
// behaviour a sanitizer would report first.
void forbidden_write() {
  void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) _exit(3);
  *static_cast<volatile int *>(page) = 1;
}

// Deeper than any stack limit (the bound only keeps the compiler from
// calling it endless); the frame's bytes are used after the call, so the
// recursion stays a recursion.
volatile int depth_bound = 1 << 30;
int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= depth_bound) return 0;
  return recurse(depth + 1) + frame[0];
}

bool logged(const std::string &needle) { return mdsim::wait_syslog(needle, 3000); }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(FatalSignals, FaultIsDescribedLoggedAndEndsTheProcessAsBefore) {
  // A command that does not log otherwise.
  Died d = run_child("faulty", 0, forbidden_write);
  EXPECT_EQ(d.err.rfind("faulty: Segmentation fault\n", 0), 0u) << d.err;
  EXPECT_TRUE(logged("faulty: Segmentation fault")) << "not in the system log";
  if (kSanitized) {
    // The sanitizer's reporter had the fault, with its address.
    EXPECT_NE(d.err.find("AddressSanitizer: SEGV on unknown address"), std::string::npos) << d.err;
    EXPECT_NE(d.err.find("WRITE memory access"), std::string::npos) << d.err;
  } else {
    EXPECT_EQ(d.status, 128 + SIGSEGV);
  }
}

TEST(FatalSignals, StackOverflowIsReportedToo) {
  Died d = run_child("deep", 1, [] { std::printf("%d\n", recurse(0)); });
  EXPECT_NE(d.err.find("deep: Segmentation fault\n"), std::string::npos) << d.err.substr(0, 2000);
  EXPECT_TRUE(logged("Segmentation fault")) << "not in the system log";
  if (kSanitized)
    EXPECT_NE(d.err.find("AddressSanitizer: stack-overflow"), std::string::npos) << d.err.substr(0, 2000);
  else
    EXPECT_EQ(d.status, 128 + SIGSEGV);
}

TEST(FatalSignals, AbortStillAborts) {
  Died d = run_child("aborts", 0, [] { abort(); });
  EXPECT_EQ(d.status, 128 + SIGABRT);
  EXPECT_EQ(d.err, "aborts: Aborted\n");
  EXPECT_TRUE(logged("aborts: Aborted"));
}

}  // namespace
