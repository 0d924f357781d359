// Node-wide state files of the stand-in driver.
#include "state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "boot.h"
#include "fileio.h"
#include "mddrv_ctl.h"

namespace mddrv {
namespace {

// kLockFile is built from kDir, and globals of one file are initialised from top to bottom, so
// this order has to stay.
const std::string kDir = MDDRV_STATE_DIR;
const std::string kLockFile = kDir + "/lock";
// A state file larger than this is damaged, not state.
const size_t kMaxStateFile = 16u << 20;

std::string state_path(const std::string& kind) { return kDir + "/" + kind; }

int make_dirs(const std::string& path) {
  // Creates each parent in turn: for "/a/b" first "/a", then "/a/b". Starting at 1 skips the
  // leading slash, which would give an empty part. A directory that exists already is no failure.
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

}  // namespace

// The boot check runs before this object holds the lock: a boot locks through the Booting
// constructor, and flock treats two separate opens of a file as rivals even within one process.
StateLock::StateLock(bool exclusive) {
  int rc = ensure_booted();
  // A reader without the rights to boot the driver reads what is there;
  // the node's next privileged access boots it.
  if (rc != 0 && (exclusive || (rc != EACCES && rc != EPERM))) {
    error_ = rc;
    return;
  }
  acquire(exclusive);
}

StateLock::StateLock(bool exclusive, Booting) { acquire(exclusive); }

// Ends in one of three ways: the lock held with fd_ open, a failure with error_ set and fd_ at -1,
// or, for a reader without a lock file, both fd_ at -1 and error_ at 0.
void StateLock::acquire(bool exclusive) {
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
  // The call waits for other holders, and a signal can interrupt that wait, so EINTR means trying
  // again.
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

// The lines are emptied first, so a failed read hands back none of the caller's earlier ones. An
// empty file has no header and gives EIO.
int read_state(const std::string& kind, int version, std::vector<std::string>& lines) {
  lines.clear();
  std::string text;
  if (int rc = mdsim::read_file_bounded(state_path(kind), kMaxStateFile, text)) return rc;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != header(kind, version)) return EIO;
  while (std::getline(in, line)) lines.push_back(line);
  return 0;
}

// A line must not contain a newline, since read_state splits there: "a\nb" would come back as two
// lines.
int write_state(const std::string& kind, int version, const std::vector<std::string>& lines) {
  if (int rc = make_dirs(kDir)) return rc;
  std::string text = header(kind, version) + "\n";
  for (const auto& l : lines) text += l + "\n";
  return mdsim::replace_file(state_path(kind), text);
}

// A missing file is a valid answer: the result is 0 and exists stays false.
int state_identity(const std::string& kind, StateId& out) {
  out = StateId{};
  struct stat st;
  if (stat(state_path(kind).c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  out = {static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino),
         static_cast<unsigned long>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, true};
  return 0;
}

bool StateVersion::take(const std::string& kind) {
  drop();
  fd_ = open(state_path(kind).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // The identity is taken from the open descriptor, not from the path, so it belongs to the very
  // file that is being held open.
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    drop();
    return false;
  }
  id_ = {static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino),
         static_cast<unsigned long>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, true};
  return true;
}

bool StateVersion::current(const std::string& kind) const {
  StateId now;
  // The fd_ test matters when nothing was taken: id_ is then the default, which would equal the
  // identity of a missing file.
  return fd_ >= 0 && state_identity(kind, now) == 0 && now == id_;
}

void StateVersion::drop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  id_ = StateId{};
}

int remove_state(const std::string& kind) {
  if (unlink(state_path(kind).c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

// The lock file stays because a process opening a newly created one would lock a different inode
// and no longer exclude the present holder. A failed removal does not stop the loop; the first
// error is returned.
int remove_all_state() {
  DIR* d = opendir(kDir.c_str());
  if (d == nullptr) return errno == ENOENT ? 0 : errno;
  int rc = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || kDir + "/" + name == kLockFile) continue;
    if (unlinkat(dirfd(d), name.c_str(), 0) != 0 && errno != ENOENT && rc == 0) rc = errno;
  }
  closedir(d);
  return rc;
}

std::string to_hex(const std::vector<uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

bool from_hex(const std::string& text, size_t max, std::vector<uint8_t>& out) {
  // The size is checked before out is resized, so a text that is too long allocates nothing.
  // Upper-case digits are refused, and a bad digit further on leaves out partly filled.
  if (text.size() % 2 != 0 || text.size() / 2 > max) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.resize(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::vector<std::string> split_words(const std::string& line) {
  // The blanks a stream's >> skips.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    // The test drops the empty word that trailing blanks would otherwise add: " a  b " gives just
    // "a" and "b".
    if (i > start) words.emplace_back(line, start, i - start);
  }
  return words;
}

bool parse_number(const std::string& word, unsigned long max, unsigned long& out) {
  // strtoul itself would accept a leading minus and wrap the value, turning "-1" into the largest
  // number.
  if (word.empty() || word[0] == '-' || word[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(word.c_str(), &end, 0);
  // The end pointer must have reached the terminator, so "12x" is refused; out is written only on
  // success.
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

}  // namespace mddrv
