// The per-set configuration lock: an advisory whole-file lock on the set's
// lock file, held by the descriptor kept in the set name record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "meta_base.h"

namespace {

const char kLockBase[] = "/etc/lvm/lock";
// lockfd of a record without an open lock file (or with locking off).
constexpr int kNoLockFile = -2;

// The lock file name of sp's set, freed at the end of the scope.
struct LockName {
  explicit LockName(const mdsetname_t* sp) : name(meta_lock_name(sp->setno)) {}
  ~LockName() { Free(name); }
  LockName(const LockName&) = delete;
  LockName& operator=(const LockName&) = delete;
  char* name;
};

int open_lock_file(mdsetname_t* sp, md_error_t* ep) {
  if (sp->lockfd >= 0) return 0;
  LockName lock(sp);
  int fd = open(lock.name, O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(lock.name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && fchmod(fd, 0644) != 0) {
      int err = errno;
      close(fd);
      return mdsyserror(ep, err, lock.name);
    }
  }
  if (fd < 0) {
    // A read-only file system (also one that cannot take a new lock file)
    // means nobody changes the configuration here: locking is off.
    if (errno == EROFS) {
      sp->lockfd = kNoLockFile;
      return 0;
    }
    return mdsyserror(ep, errno, lock.name);
  }
  sp->lockfd = fd;
  return 0;
}

// Closes the lock file, which also drops the lock. A failure is reported
// only when ep is given.
int close_lock_file(mdsetname_t* sp, md_error_t* ep) {
  int fd = sp->lockfd;
  sp->lockfd = kNoLockFile;
  if (fd < 0 || close(fd) == 0) return 0;
  int err = errno;
  if (ep == nullptr) return -1;
  LockName lock(sp);
  return mdsyserror(ep, err, lock.name);
}

// Takes the lock; when another process holds it, waits (wait) or fails with
// EAGAIN at once.
int take_lock(mdsetname_t* sp, bool wait, int print_wait, md_error_t* ep) {
  if (open_lock_file(sp, ep) != 0) return -1;
  if (sp->lockfd == kNoLockFile) return 0;
  if (lockf(sp->lockfd, F_TLOCK, 0) == 0) return 0;
  int err = errno;
  LockName lock(sp);
  if (err == EACCES || err == EAGAIN) {
    if (!wait) {
      err = EAGAIN;
    } else {
      if (print_wait) {
        std::fprintf(stderr, dgettext(TEXT_DOMAIN, "%s: waiting on %s\n"), myname, lock.name);
        std::fflush(stderr);
      }
      if (lockf(sp->lockfd, F_LOCK, 0) == 0) return 0;
      err = errno;
    }
  }
  mdsyserror(ep, err, lock.name);
  close_lock_file(sp, nullptr);
  return -1;
}

}  // namespace

extern "C" char* meta_lock_name(set_t setno) {
  if (setno == 0) return Strdup(kLockBase);
  char buf[sizeof kLockBase + 24];
  std::snprintf(buf, sizeof buf, "%s.%ld", kLockBase, static_cast<long>(setno));
  return Strdup(buf);
}

extern "C" int meta_lock(mdsetname_t* sp, int print_wait, md_error_t* ep) {
  return take_lock(sp, true, print_wait, ep);
}

extern "C" int meta_lock_nowait(mdsetname_t* sp, md_error_t* ep) { return take_lock(sp, false, 0, ep); }

extern "C" int meta_unlock(mdsetname_t* sp, md_error_t* ep) {
  if (sp->lockfd < 0) return 0;
  if (lockf(sp->lockfd, F_ULOCK, 0) == 0) return close_lock_file(sp, ep);
  mdsyserror(ep, errno, kLockBase);
  close_lock_file(sp, nullptr);
  return -1;
}

extern "C" int meta_lock_status(mdsetname_t* sp, md_error_t* ep) {
  if (open_lock_file(sp, ep) != 0) return -1;
  if (sp->lockfd == kNoLockFile || lockf(sp->lockfd, F_TEST, 0) == 0) return 0;
  int err = errno;
  LockName lock(sp);
  return mdsyserror(ep, err, lock.name);
}
