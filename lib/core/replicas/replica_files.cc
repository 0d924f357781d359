// One writer at a time for the replica files, and their unique temporaries.
#include "replica_files.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "meta_base.h"
#include "meta_replicas.h"

namespace mdreplicas {
namespace {

// The process's hold on the lock: its descriptor and how many holders
// share it. Programs are single-threaded.
int lock_fd = -1;
int lock_depth = 0;

}  // namespace

ChangeLock::ChangeLock(md_error_t* ep) {
  if (lock_depth > 0) {
    ++lock_depth;
    counted_ = true;
    return;
  }
  int fd = open(META_DBLOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // No /etc/lvm, or a read-only one: nobody rewrites the location file
    // here either, so there is nobody to wait for.
    if (errno == ENOENT || errno == EROFS) return;
    failed_ = true;
    mdsyserror(ep, errno, META_DBLOCK);
    return;
  }
  int rc;
  while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int err = errno;
    close(fd);
    failed_ = true;
    mdsyserror(ep, err, META_DBLOCK);
    return;
  }
  lock_fd = fd;
  lock_depth = 1;
  counted_ = true;
}

ChangeLock::~ChangeLock() {
  if (!counted_ || --lock_depth > 0) return;
  // Closing the only descriptor releases the lock.
  close(lock_fd);
  lock_fd = -1;
}

FILE* create_temp_beside(const char* path, const char* suffix, char** tmpname, md_error_t* ep) {
  *tmpname = nullptr;
  std::string templ = std::string(path) + suffix + "XXXXXX";
  char* name = Strdup(templ.c_str());
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) {
    mdsyserror(ep, errno, templ.c_str());
    Free(name);
    return nullptr;
  }
  mode_t mask = umask(0);
  umask(mask);
  FILE* fp = nullptr;
  if (fchmod(fd, 0666 & ~mask) != 0 || (fp = fdopen(fd, "w")) == nullptr) {
    mdsyserror(ep, errno, name);
    close(fd);
    unlink(name);
    Free(name);
    return nullptr;
  }
  *tmpname = name;
  return fp;
}

void sync_parent_dir(const char* path) {
  std::string copy = path;
  const char* dir = dirname(copy.data());
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace mdreplicas
