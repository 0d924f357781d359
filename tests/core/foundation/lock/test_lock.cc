// The per-set configuration lock between processes of one node.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "meta_base.h"
#include "noderoot.h"

namespace {

// Lets a record's name be compared as a string even when it is null, which std::string cannot be
// built from.
std::string str(const char* s) { return s ? s : "(none)"; }

class ConfigLock : public ::testing::Test {
 protected:
  // A directory that is already there is fine; any other failure stops the test before it locks
  // anything.
  void SetUp() override { ASSERT_TRUE(mkdir("/etc/lvm", 0755) == 0 || errno == EEXIST); }

  // Set 0 is looked up by the empty name, other sets are made up under the name "blue". The lock
  // file depends on the number, so sharing that name does no harm.
  mdsetname_t* set(set_t setno) {
    if (setno == 0) {
      md_error_t e = mdnullerror;
      return metasetname("", &e);
    }
    return metafakesetname(setno, "blue");
  }
};

// Reads fd up to and including the next newline (or to its end).
std::string read_line(int fd) {
  std::string line;
  char c;
  // Reads one byte at a time so that nothing after the newline is taken from the pipe; a later
  // read_all must still find it.
  while (read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// Returns once every write end of the pipe is closed, so the caller must have closed its own copy
// first or it would wait for ever.
std::string read_all(int fd) {
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

TEST_F(ConfigLock, LockFileNames) {
  const std::pair<set_t, const char*> cases[] = {
      {0, "/etc/lvm/lock"}, {1, "/etc/lvm/lock.1"}, {3, "/etc/lvm/lock.3"}, {31, "/etc/lvm/lock.31"}};
  for (const auto& [setno, name] : cases) {
    char* got = meta_lock_name(setno);
    EXPECT_STREQ(got, name);
    // The name is allocated for the caller, who has to free it.
    free(got);
  }
}

TEST_F(ConfigLock, TheFirstLockCreatesTheFileWithMode0644) {
  // With this mask a plain create with mode 0644 would give 0600, so the check below passes only
  // if the mode is set explicitly.
  umask(077);  // the mode is set whatever the creator's mask
  for (set_t setno : {0u, 2u}) {
    mdsetname_t* sp = set(setno);
    md_error_t e = mdnullerror;
    ASSERT_EQ(meta_lock(sp, 1, &e), 0) << mde_sperror(&e, "%s", "lock");
    EXPECT_GE(sp->lockfd, 0);
    char* name = meta_lock_name(setno);
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    EXPECT_EQ(st.st_size, 0);
    free(name);
    // Locking again while holding the lock is not a wait.
    EXPECT_EQ(meta_lock_nowait(sp, &e), 0);
    EXPECT_EQ(meta_lock_status(sp, &e), 0);
    EXPECT_EQ(meta_unlock(sp, &e), 0);
    // -2 marks a set without an open lock file; a descriptor of 0 or more means the file is open.
    EXPECT_EQ(sp->lockfd, -2);
    EXPECT_TRUE(mdisok(&e));
  }
}

TEST_F(ConfigLock, UnlockWithoutALockSucceeds) {
  mdsetname_t* sp = set(0);
  md_error_t e = mdnullerror;
  EXPECT_EQ(meta_unlock(sp, &e), 0);
  EXPECT_TRUE(mdisok(&e));
  struct stat st;
  // Needs a directory in which the lock file does not exist beforehand.
  EXPECT_NE(stat("/etc/lvm/lock", &st), 0);  // and touches no file
}

// The parent holds the lock while the child tries status, the no-wait call and the waiting call in
// turn. Then the roles swap, and the parent must fail until the child has exited.
TEST_F(ConfigLock, ASecondProcessWaitsOnceOrFailsAtOnce) {
  mdsetname_t* sp = set(0);
  md_error_t e = mdnullerror;
  ASSERT_EQ(meta_lock(sp, 1, &e), 0);

  // The first pipe carries the child's standard error, the second its report that it has the lock,
  // and the third keeps it alive until the parent closes its end.
  int err_pipe[2], out_pipe[2], go_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  ASSERT_EQ(pipe(go_pipe), 0);
  // Empties the stdio buffers, which the child would otherwise inherit and might print a second
  // time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(out_pipe[0]);
    // If the child kept this write end, its read at the end would never see the pipe close.
    close(go_pipe[1]);
    char arg0[] = "/usr/sbin/locktest";
    char* argv[] = {arg0, nullptr};
    md_error_t ce = mdnullerror;
    // Sets the program name that the waiting message begins with. From here on each failing step
    // has its own exit status, so the number seen by the parent tells which step went wrong.
    if (md_init(1, argv, 0, 0, 0, &ce) != 0) _exit(10);
    mdsetname_t* csp = metasetname("", &ce);
    // The holder is another process: status says so, and leaves the file open.
    if (meta_lock_status(csp, &ce) != -1 || ce.errclass != MDEC_SYS) _exit(11);
    if ((mderrnum(&ce) != EAGAIN && mderrnum(&ce) != EACCES) || str(ce.name) != "/etc/lvm/lock") _exit(12);
    // The status call leaves the file open even when it reports a conflict, whereas the failed
    // no-wait call further down must put lockfd back to -2.
    if (csp->lockfd < 0) _exit(13);
    mdclrerror(&ce);
    if (meta_lock_nowait(csp, &ce) != -1) _exit(14);
    if (ce.errclass != MDEC_SYS || mderrnum(&ce) != EAGAIN || str(ce.name) != "/etc/lvm/lock") _exit(15);
    if (csp->lockfd != -2) _exit(16);
    mdclrerror(&ce);
    if (meta_lock(csp, 1, &ce) != 0) _exit(17);
    if (write(out_pipe[1], "locked\n", 7) != 7) _exit(18);
    char c;
    // The parent sends nothing and just closes the pipe, so a result of 0 is the expected end and
    // only a negative one is an error.
    if (read(go_pipe[0], &c, 1) < 0) _exit(19);  // hold the lock until told
    _exit(0);
  }
  // With the parent's write ends closed, a child that dies early ends the reads below instead of
  // leaving them blocked.
  close(err_pipe[1]);
  close(out_pipe[1]);
  close(go_pipe[0]);
  // The child says it waits before it blocks; only then let it in.
  std::string first = read_line(err_pipe[0]);
  EXPECT_EQ(first, "locktest: waiting on /etc/lvm/lock\n");
  // Comes after the message has been read, which proves that the child found the lock taken.
  EXPECT_EQ(meta_unlock(sp, &e), 0);
  EXPECT_EQ(read_line(out_pipe[0]), "locked\n");
  // Now the child holds it.
  EXPECT_EQ(meta_lock_nowait(sp, &e), -1);
  EXPECT_EQ(mderrnum(&e), EAGAIN);
  mdclrerror(&e);
  // Releases the child, whose exit status is collected next. Its standard error is then read to
  // the end, which works because the child is gone.
  close(go_pipe[1]);
  EXPECT_EQ(mdsim::wait_status(pid), 0);
  EXPECT_EQ(read_all(err_pipe[0]), "");  // the wait was announced once
  close(err_pipe[0]);
  close(out_pipe[0]);
  // The child's exit released it.
  EXPECT_EQ(meta_lock_nowait(sp, &e), 0);
  EXPECT_EQ(meta_unlock(sp, &e), 0);
}

TEST_F(ConfigLock, WaitingQuietlyPrintsNothing) {
  mdsetname_t* sp = set(1);
  md_error_t e = mdnullerror;
  // The second argument is 0 here and in the child, which turns off the waiting message; the test
  // above passes 1 and expects it.
  ASSERT_EQ(meta_lock(sp, 0, &e), 0);
  int err_pipe[2], out_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(out_pipe[0]);
    md_error_t ce = mdnullerror;
    mdsetname_t* csp = metafakesetname(1, "blue");
    // Tell the parent when the lock is seen held, then wait for it.
    if (meta_lock_status(csp, &ce) != -1) _exit(10);
    mdclrerror(&ce);
    // Sent after the conflict was seen. Whether the parent unlocks before or after the child's
    // lock call starts, that call must succeed.
    if (write(out_pipe[1], "held\n", 5) != 5) _exit(11);
    _exit(meta_lock(csp, 0, &ce) == 0 ? 0 : 12);
  }
  close(err_pipe[1]);
  close(out_pipe[1]);
  EXPECT_EQ(read_line(out_pipe[0]), "held\n");
  EXPECT_EQ(meta_unlock(sp, &e), 0);
  EXPECT_EQ(mdsim::wait_status(pid), 0);
  EXPECT_EQ(read_all(err_pipe[0]), "");
  close(err_pipe[0]);
  close(out_pipe[0]);
}

TEST_F(ConfigLock, AReadOnlyFileSystemTurnsLockingOff) {
  // An empty read-only directory, and one that already has the lock file.
  for (bool with_file : {false, true}) {
    ASSERT_EQ(mount("tmpfs", "/etc/lvm", "tmpfs", 0, "mode=0755"), 0);
    if (with_file) {
      // The file has to be made while the mount is still writable.
      int fd = open("/etc/lvm/lock", O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    ASSERT_EQ(mount(nullptr, "/etc/lvm", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    mdsetname_t* sp = set(0);
    md_error_t e = mdnullerror;
    EXPECT_EQ(meta_lock(sp, 1, &e), 0) << mde_sperror(&e, "%s", "lock");
    // The call reports success yet holds nothing, so a caller cannot take a return of 0 as proof
    // that a lock exists.
    EXPECT_EQ(sp->lockfd, -2);
    EXPECT_EQ(meta_lock_nowait(sp, &e), 0);
    EXPECT_EQ(meta_lock_status(sp, &e), 0);
    EXPECT_EQ(meta_unlock(sp, &e), 0);
    EXPECT_TRUE(mdisok(&e));
    // Uncovers the original directory for the next round. It would fail as busy if one of the
    // calls had left the lock file open.
    ASSERT_EQ(umount("/etc/lvm"), 0);
  }
}

TEST_F(ConfigLock, AMissingDirectoryIsAnErrorNamedAfterTheFile) {
  // Works only on an empty directory, so no lock file may be left in it.
  ASSERT_EQ(rmdir("/etc/lvm"), 0);
  mdsetname_t* sp = set(2);
  md_error_t e = mdnullerror;
  // Unlike a read-only file system, a missing directory is a real failure. The record must carry
  // ENOENT and the lock file's path, and no descriptor may stay behind.
  EXPECT_EQ(meta_lock(sp, 1, &e), -1);
  EXPECT_EQ(e.errclass, MDEC_SYS);
  EXPECT_EQ(mderrnum(&e), ENOENT);
  EXPECT_EQ(str(e.name), "/etc/lvm/lock.2");
  EXPECT_EQ(sp->lockfd, -2);
  mdclrerror(&e);
  EXPECT_EQ(meta_lock_status(sp, &e), -1);
  EXPECT_EQ(mderrnum(&e), ENOENT);
  mdclrerror(&e);
}

}  // namespace
