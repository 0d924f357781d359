// The allocation functions: never null, except Calloc on overflow.
#include <gtest/gtest.h>
#include <stdint.h>

#include <cstring>
#include <string>

#include "meta_base.h"
#include "noderoot.h"

namespace {

// Checks the allocation wrappers directly in the test process, and runs the exhaustion case in a
// forked child, because running out of memory ends the process that asks. The parent learns the
// result of that case from the child's exit status and from the error text it reads through a
// pipe.
TEST(Memory, CallocRefusesOnlyAProductBeyond32Bits) {
  EXPECT_EQ(Calloc(65536, 65536), nullptr);
  EXPECT_EQ(Calloc(size_t{1} << 32, 1), nullptr);
  EXPECT_EQ(Calloc(2, 0x80000000u), nullptr);
  // A product of zero comes from either factor or from both, and none of the three may be taken
  // for a failure.
  for (auto [n, size] : {std::pair<size_t, size_t>{0, 10}, {10, 0}, {0, 0}}) {
    void *p = Calloc(n, size);
    EXPECT_NE(p, nullptr);
    Free(p);
  }
  unsigned char *p = static_cast<unsigned char *>(Calloc(3, 4));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 12; i++) EXPECT_EQ(p[i], 0);
  Free(p);
}

TEST(Memory, ZallocZeroesAndReallocKeepsContents) {
  char *p = static_cast<char *>(Malloc(64));
  // The block is dirtied before it is freed, so that Zalloc, if it is handed the same memory back,
  // has something to clear.
  memset(p, 'x', 64);
  Free(p);
  unsigned char *z = static_cast<unsigned char *>(Zalloc(64));
  for (int i = 0; i < 64; i++) ASSERT_EQ(z[i], 0);
  Free(z);

  char *s = Strdup("replica");
  s = static_cast<char *>(Realloc(s, 4096));
  EXPECT_STREQ(s, "replica");
  // Size 0 is a valid request, not exhaustion.
  s = static_cast<char *>(Realloc(s, 0));
  EXPECT_NE(s, nullptr);
  Free(s);
  void *empty = Malloc(0);
  EXPECT_NE(empty, nullptr);
  Free(empty);
}

TEST(Memory, ExhaustionPrintsAndExitsWithOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    char prog[] = "memtest";
    char *argv[] = {prog, nullptr};
    md_error_t e = mdnullerror;
    if (md_init(1, argv, 0, 0, 0, &e) != 0) _exit(2);
    // No machine can satisfy half the address space, so Malloc should end the child here. Status 3
    // would show that it returned, and status 2 that start-up failed.
    Malloc(SIZE_MAX / 2);
    _exit(3);
  }
  // The parent's copy of the write end has to go, or read would never see end of file and the loop
  // below would hang.
  close(fds[1]);
  std::string err;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(mdsim::wait_status(pid), 1);
  // The sanitizer build may add a warning line of its own before it.
  const std::string want = "memtest: mynode: Cannot allocate memory\n\n";
  ASSERT_GE(err.size(), want.size()) << err;
  EXPECT_EQ(err.substr(err.size() - want.size()), want);
  // Text before the expected message is accepted if it ends in a newline, so the message must
  // start a line of its own.
  EXPECT_TRUE(err.size() == want.size() || err[err.size() - want.size() - 1] == '\n') << err;
}

}  // namespace
