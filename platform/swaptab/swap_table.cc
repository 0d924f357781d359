// The node's swap areas: a small text file on /run (gone at every boot, as
// swap areas are), changed under one advisory lock and replaced atomically,
// so a reader sees the old list or the new one.
#include <swap_table.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fileio.h"

namespace {

// Created on demand by ListLock, since /run starts empty at each boot.
const char kRunDir[] = "/run/mdsim";
const char kLockFile[] = "/run/mdsim/swaptab.lock";
// A list longer than this is damaged and refused.
constexpr size_t kMaxList = 1 << 20;

// Lets a caller set errno and return -1 in one statement.
int fail(int err) {
  errno = err;
  return -1;
}

// Holds the exclusive lock for its scope. The lock sits on a file of its own because replacing the
// list would leave a lock on the old file behind. When ok() is false, errno tells why.
class ListLock {
 public:
  ListLock() {
    if (mkdir(kRunDir, 0755) != 0 && errno != EEXIST) return;
    fd_ = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      // close() may change errno, so the reason flock failed is kept across it.
      int err = errno;
      close(fd_);
      fd_ = -1;
      errno = err;
    }
  }
  ~ListLock() {
    // Closing the only descriptor also releases the lock.
    if (fd_ >= 0) close(fd_);
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The areas of the list; lines that are no area are skipped. 0 or errno.
int read_list(std::vector<std::string>& out) {
  std::string text;
  int rc = mdsim::read_file_bounded(SWAPTAB_PATH, kMaxList, text);
  // No file yet means no areas, not an error.
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline still counts.
    if (nl == std::string::npos) nl = text.size();
    swap_area_t a;
    if (swap_parse_line(text.data() + at, nl - at, &a) == 0) out.emplace_back(a.sw_path);
    at = nl + 1;
  }
  return 0;
}

int write_list(const std::vector<std::string>& areas) {
  std::string text;
  for (const auto& a : areas) text += a + "\n";
  return mdsim::replace_file(SWAPTAB_PATH, text, 0644);
}

int locked_read(std::vector<std::string>& out) {
  ListLock lock;
  if (!lock.ok()) return -1;
  if (int rc = read_list(out)) return fail(rc);
  return 0;
}

// Uses the list's own parser, so a path that is accepted can also be read back from its line.
bool valid_path(const char* path) {
  if (path == nullptr) return false;
  swap_area_t a;
  return swap_parse_line(path, std::strlen(path), &a) == 0;
}

}  // namespace

// Accepts an absolute path without blanks or line ends: "/swap0" passes, "swap0" and "/my swap" do
// not. The length must leave room for the closing NUL, and out is written only on success.
extern "C" int swap_parse_line(const char* line, size_t len, swap_area_t* out) {
  if (len == 0 || len >= sizeof out->sw_path || line[0] != '/') return -1;
  for (size_t i = 0; i < len; ++i)
    if (line[i] == '\0' || line[i] == '\t' || line[i] == ' ' || line[i] == '\r' || line[i] == '\n') return -1;
  std::memcpy(out->sw_path, line, len);
  out->sw_path[len] = '\0';
  return 0;
}

extern "C" int swap_count(void) {
  std::vector<std::string> areas;
  if (locked_read(areas) != 0) return -1;
  return static_cast<int>(areas.size());
}

// Copies at most max entries and returns how many. The lock is not held between swap_count() and
// this call, so the list may have changed; callers should use the returned number. A null array is
// accepted when max is 0.
extern "C" int swap_list(swap_area_t* areas, int max) {
  if (max < 0 || (max > 0 && areas == nullptr)) return fail(EINVAL);
  std::vector<std::string> list;
  if (locked_read(list) != 0) return -1;
  int n = std::min(max, static_cast<int>(list.size()));
  // The extra byte is the NUL; each entry came out of a sw_path, so it fits into one.
  for (int i = 0; i < n; ++i) std::memcpy(areas[i].sw_path, list[i].c_str(), list[i].size() + 1);
  return n;
}

extern "C" int swap_add(const char* path) {
  if (!valid_path(path)) return fail(EINVAL);
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  // Held from the read to the write; otherwise two callers could start from the same list and one
  // change would be lost.
  ListLock lock;
  if (!lock.ok()) return -1;
  std::vector<std::string> list;
  if (int rc = read_list(list)) return fail(rc);
  // Compares the text only, so another spelling of the same path counts as a different area.
  if (std::find(list.begin(), list.end(), path) != list.end()) return fail(EBUSY);
  list.emplace_back(path);
  if (int rc = write_list(list)) return fail(rc);
  return 0;
}

// Unlike swap_add(), it does not stat the path, so an area whose file is gone can still be taken
// off the list. A path not listed gives EINVAL.
extern "C" int swap_remove(const char* path) {
  if (!valid_path(path)) return fail(EINVAL);
  ListLock lock;
  if (!lock.ok()) return -1;
  std::vector<std::string> list;
  if (int rc = read_list(list)) return fail(rc);
  auto it = std::find(list.begin(), list.end(), path);
  if (it == list.end()) return fail(EINVAL);
  list.erase(it);
  if (int rc = write_list(list)) return fail(rc);
  return 0;
}
