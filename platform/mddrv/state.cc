// Node-wide state files of the stand-in driver.
#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "mddrv.h"

namespace mddrv {
namespace {

const std::string kDir = MDDRV_STATE_DIR;
const std::string kLockFile = kDir + "/lock";
// A state file larger than this is damaged, not state.
const size_t kMaxStateFile = 16u << 20;

std::string state_path(const std::string& kind) { return kDir + "/" + kind; }

int make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

std::string header(const std::string& kind, int version) {
  return "mddrv " + kind + " " + std::to_string(version);
}

int write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

StateLock::StateLock(bool exclusive) {
  if (exclusive) {
    if ((error_ = make_dirs(kDir)) != 0) return;
    fd_ = open(kLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } else {
    fd_ = open(kLockFile.c_str(), O_RDONLY | O_CLOEXEC);
    // Nothing was ever written: there is nothing to read consistently.
    if (fd_ < 0 && errno == ENOENT) return;
  }
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    error_ = errno;
    close(fd_);
    fd_ = -1;
    return;
  }
}

StateLock::~StateLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the flock
}

int read_state(const std::string& kind, int version, std::vector<std::string>& lines) {
  lines.clear();
  int fd = open(state_path(kind).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string text;
  char buf[4096];
  int rc = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxStateFile) {
      rc = EFBIG;
      break;
    }
  }
  close(fd);
  if (rc != 0) return rc;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != header(kind, version)) return EIO;
  while (std::getline(in, line)) lines.push_back(line);
  return 0;
}

int write_state(const std::string& kind, int version, const std::vector<std::string>& lines) {
  if (int rc = make_dirs(kDir)) return rc;
  std::string text = header(kind, version) + "\n";
  for (const auto& l : lines) text += l + "\n";
  std::string path = state_path(kind);
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int rc = write_all(fd, text);
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  if (close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
  if (rc != 0) {
    unlink(tmp.c_str());
    return rc;
  }
  // Make the rename itself durable.
  int dfd = open(kDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

int remove_state(const std::string& kind) {
  if (unlink(state_path(kind).c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

bool parse_number(const std::string& word, unsigned long max, unsigned long& out) {
  if (word.empty() || word[0] == '-' || word[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(word.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

}  // namespace mddrv
