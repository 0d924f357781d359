// The files the replica code rewrites (the location file and the system
// file): one writer at a time on this host, and new contents written under
// a unique temporary name beside the file.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include "meta_error.h"

namespace mdreplicas {

// Held while the local set's replicas change and while the location file or
// the system file is rewritten: an exclusive flock on META_DBLOCK, so the file
// written last reflects the driver's latest list. Re-entrant within the process
// (attaching rewrites the system file under the lock it already holds). Its
// own file rather than the configuration lock: closing a descriptor of that
// file would drop the lockf lock a caller may hold on it.
class ChangeLock {
 public:
  explicit ChangeLock(md_error_t* ep);
  ~ChangeLock();
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;
  // The lock could not be taken; the error record says why.
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
  bool counted_ = false;
};

// Creates path + suffix + six unique characters, opened for writing with the
// mode a new file would get (0666 less the umask). The name comes back in
// *tmpname (Malloc'd). Null with a system error naming the template on
// failure.
FILE* create_temp_beside(const char* path, const char* suffix, char** tmpname, md_error_t* ep);

// Refuses, before replicas of the local set change, what would make the
// rewrite of the location file or of the system file (null: the default)
// fail afterwards: a system file that cannot be read or has a block without
// its end, either file not being a regular file, a directory that cannot
// take a new file.
int check_boot_files(const char* sysfile, md_error_t* ep);

// Syncs the directory holding path, so that a rename in it lasts.
void sync_parent_dir(const char* path);

}  // namespace mdreplicas
