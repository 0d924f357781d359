// The mount table and the file-system write locks of a node.
//
// Both are small text files changed under one advisory lock, each replaced
// atomically (written beside the old one, synced, renamed), so a reader sees
// the old table or the new one. The table lives in /etc, which a node keeps
// across a restart; a mounted file system does not survive one. The first
// use after a boot (the boot mark on /run, a fresh tmpfs at every boot, is
// missing) therefore empties the table. Locks live on /run and go with it.
#include <mount_table.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fileio.h"

namespace {

// TableLock creates this directory before anything else runs, so the mark, the lock file and the
// lock list below can be created in it.
const char kRunDir[] = "/run/mdsim";
const char kBootMark[] = "/run/mdsim/mnttab.boot";
// A file of its own, because the table and the lock list are replaced by rename: a lock held on
// the old file would not stop a process that opens the new one.
const char kLockFile[] = "/run/mdsim/mnttab.lock";
const char kLocksFile[] = "/run/mdsim/fslocks";
// The table is small; a larger one is damaged and refused.
constexpr size_t kMaxTable = 1 << 20;

// Internal helpers return 0 or an errno value; this turns one into the -1 with errno that the C
// entry points hand out.
int fail(int err) {
  errno = err;
  return -1;
}

// Holds the table's lock for a scope; ok() false when it cannot be taken.
class TableLock {
 public:
  // On failure fd_ stays -1 and errno is that of the failed system call, which is why callers
  // return a bare -1 when ok() is false.
  TableLock() {
    if (mkdir(kRunDir, 0755) != 0 && errno != EEXIST) return;
    fd_ = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TableLock() {
    // Closing the only descriptor also drops the flock.
    if (fd_ >= 0) close(fd_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline still counts: "a\nb" and "a\nb\n" both give "a" and "b". Empty
    // lines in between are kept as empty strings.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The lines of a file; none for a missing file. 0 or errno.
int read_lines(const char* path, std::vector<std::string>& out) {
  std::string text;
  int rc = mdsim::read_file_bounded(path, kMaxTable, text);
  // out is left as it was, so callers pass an empty vector.
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  out = split_lines(text);
  return 0;
}

int write_lines(const char* path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return mdsim::replace_file(path, text, 0644);
}

// Under the lock: empties the table at the first use after a boot.
int settle_boot() {
  if (access(kBootMark, F_OK) == 0) return 0;
  if (access(MNTTAB_PATH, F_OK) == 0)
    if (int rc = write_lines(MNTTAB_PATH, {})) return rc;
  // The mark comes last: a process killed after emptying the table but before this line merely
  // empties it again next time. Marked first, the old boot's mounts could stay listed as current.
  return mdsim::replace_file(kBootMark, "", 0644);
}

bool copy_field(const char* s, size_t n, char* dst, size_t cap) {
  // n == cap is refused too, since the terminating NUL needs a byte: a buffer of 24 takes at most
  // 23 characters. Empty fields are refused as well.
  if (n == 0 || n >= cap) return false;
  std::memcpy(dst, s, n);
  dst[n] = '\0';
  return true;
}

// A tab or newline inside a field would shift the columns or split the line when the table is read
// back.
bool clean_word(const char* s) {
  if (s == nullptr || *s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (*s == '\t' || *s == '\n' || *s == ' ' || *s == '\r') return false;
  return true;
}

bool same_block_file(const char* a, const char* b) {
  struct stat sa, sb;
  // stat follows symbolic links, so two names of one device compare equal by device number. A name
  // that cannot be resolved matches nothing here, and callers compare the strings first.
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

// The table's entries; unreadable lines are skipped.
int read_table(std::vector<mnttab_entry_t>& out) {
  std::vector<std::string> lines;
  if (int rc = read_lines(MNTTAB_PATH, lines)) return rc;
  for (const auto& l : lines) {
    mnttab_entry_t e;
    if (mnttab_parse_line(l.data(), l.size(), &e) == 0) out.push_back(e);
  }
  return 0;
}

// Returns 1 with the first match in file order, 0 for none with out untouched, or -1 with errno.
// The lock is held while match runs, so match must not take it again.
template <typename Match>
int find_entry(Match&& match, mnttab_entry_t* out) {
  TableLock lock;
  if (!lock.ok()) return -1;
  if (int rc = settle_boot()) return fail(rc);
  std::vector<mnttab_entry_t> table;
  if (int rc = read_table(table)) return fail(rc);
  for (const auto& e : table)
    if (match(e)) {
      if (out != nullptr) *out = e;
      return 1;
    }
  return 0;
}

// The fields stand in the order mnttab_parse_line expects, without the newline, which write_lines
// adds.
std::string entry_line(const mnttab_entry_t& e) {
  return std::string(e.mnt_special) + "\t" + e.mnt_mountp + "\t" + e.mnt_fstype + "\t" + e.mnt_mntopts + "\t" +
         std::to_string(e.mnt_time);
}

// The locks: "<mount point>\t<comment>" lines.
struct Lock {
  std::string mountp, comment;
};
int read_locks(std::vector<Lock>& out) {
  std::vector<std::string> lines;
  if (int rc = read_lines(kLocksFile, lines)) return rc;
  for (const auto& l : lines) {
    size_t tab = l.find('\t');
    // Only the first tab separates, and the comment after it may be empty; a line without a mount
    // point is skipped.
    if (tab == std::string::npos || tab == 0) continue;
    out.push_back({l.substr(0, tab), l.substr(tab + 1)});
  }
  return 0;
}
int write_locks(const std::vector<Lock>& locks) {
  std::vector<std::string> lines;
  for (const auto& k : locks) lines.push_back(k.mountp + "\t" + k.comment);
  return write_lines(kLocksFile, lines);
}

// Under the lock: whether something is mounted at mountp. 1, 0, or -1.
int mounted_at(const char* mountp) {
  // Takes no TableLock itself: flock on a second descriptor would wait forever for the one the
  // caller holds.
  std::vector<mnttab_entry_t> table;
  if (int rc = read_table(table)) return fail(rc);
  for (const auto& e : table)
    if (std::strcmp(e.mnt_mountp, mountp) == 0) return 1;
  return 0;
}

}  // namespace

extern "C" int mnttab_parse_line(const char* line, size_t len, mnttab_entry_t* out) {
  const char* field[5];
  size_t flen[5];
  size_t n = 0, start = 0;
  // The loop runs one step past the text so that its end closes the last field as a tab would.
  // "/dev/a\t/m\tufs\trw\t7" has length 18, giving fields at 0, 7, 10, 14 and 17 with lengths 6,
  // 2, 3, 2 and 1.
  for (size_t i = 0; i <= len; ++i) {
    // An embedded NUL would cut the copied field short when it is later used as a C string.
    if (i < len && line[i] == '\0') return -1;
    if (i == len || line[i] == '\t') {
      if (n == 5) return -1;
      field[n] = line + start;
      flen[n] = i - start;
      ++n;
      start = i + 1;
    }
  }
  if (n != 5) return -1;
  mnttab_entry_t e;
  std::memset(&e, 0, sizeof e);
  if (!copy_field(field[0], flen[0], e.mnt_special, sizeof e.mnt_special) ||
      !copy_field(field[1], flen[1], e.mnt_mountp, sizeof e.mnt_mountp) ||
      !copy_field(field[2], flen[2], e.mnt_fstype, sizeof e.mnt_fstype) ||
      !copy_field(field[3], flen[3], e.mnt_mntopts, sizeof e.mnt_mntopts))
    return -1;
  if (e.mnt_mountp[0] != '/') return -1;
  char digits[24];
  if (!copy_field(field[4], flen[4], digits, sizeof digits)) return -1;
  char* end = nullptr;
  // strtol reports overflow only through errno, so a leftover value must be cleared first.
  errno = 0;
  long t = std::strtol(digits, &end, 10);
  // strtol itself accepts a sign or leading space, so the first character is checked separately.
  if (*end != '\0' || errno == ERANGE || t < 0 || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ')
    return -1;
  e.mnt_time = t;
  *out = e;
  return 0;
}

extern "C" int mnttab_find_special(const char* special, mnttab_entry_t* out) {
  if (special == nullptr || *special == '\0') return 0;
  return find_entry(
      [&](const mnttab_entry_t& e) {
        // The string comparison finds entries whose special file is gone or is not a block device;
        // the device comparison finds the same disk under another name.
        return std::strcmp(e.mnt_special, special) == 0 || same_block_file(e.mnt_special, special);
      },
      out);
}

extern "C" int mnttab_find_mountp(const char* mountp, mnttab_entry_t* out) {
  if (mountp == nullptr || *mountp == '\0') return 0;
  // Paths are compared as plain strings: "/mnt/" does not find "/mnt".
  return find_entry([&](const mnttab_entry_t& e) { return std::strcmp(e.mnt_mountp, mountp) == 0; }, out);
}

extern "C" int mnttab_add(const mnttab_entry_t* e) {
  if (e == nullptr || !clean_word(e->mnt_special) || !clean_word(e->mnt_mountp) || !clean_word(e->mnt_fstype) ||
      !clean_word(e->mnt_mntopts) || e->mnt_mountp[0] != '/' || e->mnt_time < 0)
    return fail(EINVAL);
  std::string line = entry_line(*e);
  mnttab_entry_t check;
  // Reading the line back before storing it matters because readers skip lines they cannot parse,
  // and the mount would vanish from view.
  if (mnttab_parse_line(line.data(), line.size(), &check) != 0) return fail(EINVAL);
  TableLock lock;
  if (!lock.ok()) return -1;
  if (int rc = settle_boot()) return fail(rc);
  // Works on raw lines, so lines that do not parse are written back unchanged.
  std::vector<std::string> lines;
  if (int rc = read_lines(MNTTAB_PATH, lines)) return fail(rc);
  for (const auto& l : lines) {
    mnttab_entry_t old;
    if (mnttab_parse_line(l.data(), l.size(), &old) != 0) continue;
    // A mount point and a device may each appear once, whatever name the device goes by.
    if (std::strcmp(old.mnt_mountp, e->mnt_mountp) == 0 || std::strcmp(old.mnt_special, e->mnt_special) == 0 ||
        same_block_file(old.mnt_special, e->mnt_special))
      return fail(EBUSY);
  }
  lines.push_back(line);
  if (int rc = write_lines(MNTTAB_PATH, lines)) return fail(rc);
  return 0;
}

extern "C" int mnttab_remove(const char* mountp) {
  if (mountp == nullptr) return fail(EINVAL);
  TableLock lock;
  if (!lock.ok()) return -1;
  if (int rc = settle_boot()) return fail(rc);
  std::vector<Lock> locks;
  if (int rc = read_locks(locks)) return fail(rc);
  // A write-locked file system must be unlocked before its entry can go; otherwise its lock would
  // outlive the mount.
  for (const auto& k : locks)
    if (k.mountp == mountp) return fail(EBUSY);
  std::vector<std::string> lines, kept;
  if (int rc = read_lines(MNTTAB_PATH, lines)) return fail(rc);
  bool found = false;
  for (const auto& l : lines) {
    mnttab_entry_t old;
    // Only the first matching line is dropped; the rest, unparsable ones included, are kept.
    if (!found && mnttab_parse_line(l.data(), l.size(), &old) == 0 && std::strcmp(old.mnt_mountp, mountp) == 0) {
      found = true;
      continue;
    }
    kept.push_back(l);
  }
  if (!found) return fail(EINVAL);
  if (int rc = write_lines(MNTTAB_PATH, kept)) return fail(rc);
  return 0;
}

extern "C" int fslock_write_lock(const char* mountp, const char* comment) {
  if (mountp == nullptr) return fail(EINVAL);
  std::string text = comment != nullptr ? comment : "";
  // The comment is stored after a tab on a single line, so neither separator may occur in it.
  if (text.find_first_of("\t\n") != std::string::npos || text.size() >= MNT_PATHLEN) return fail(EINVAL);
  TableLock lock;
  if (!lock.ok()) return -1;
  if (int rc = settle_boot()) return fail(rc);
  int m = mounted_at(mountp);
  // mounted_at has already set errno when it returns -1; locking a path with nothing mounted is
  // EINVAL.
  if (m <= 0) return m < 0 ? -1 : fail(EINVAL);
  std::vector<Lock> locks;
  if (int rc = read_locks(locks)) return fail(rc);
  bool held = false;
  for (auto& k : locks)
    if (k.mountp == mountp) {
      // Locking again succeeds and replaces the comment, which keeps one line per mount point.
      k.comment = text;
      held = true;
    }
  if (!held) locks.push_back({mountp, text});
  if (int rc = write_locks(locks)) return fail(rc);
  return 0;
}

extern "C" int fslock_unlock(const char* mountp) {
  if (mountp == nullptr) return fail(EINVAL);
  TableLock lock;
  if (!lock.ok()) return -1;
  if (int rc = settle_boot()) return fail(rc);
  int m = mounted_at(mountp);
  if (m <= 0) return m < 0 ? -1 : fail(EINVAL);
  std::vector<Lock> locks, kept;
  if (int rc = read_locks(locks)) return fail(rc);
  for (auto& k : locks)
    if (k.mountp != mountp) kept.push_back(k);
  // Nothing was locked at mountp: success, without rewriting the file.
  if (kept.size() == locks.size()) return 0;
  if (int rc = write_locks(kept)) return fail(rc);
  return 0;
}

extern "C" int fslock_query(const char* mountp, char* comment, size_t len) {
  if (mountp == nullptr) return fail(EINVAL);
  TableLock lock;
  if (!lock.ok()) return -1;
  if (int rc = settle_boot()) return fail(rc);
  std::vector<Lock> locks;
  if (int rc = read_locks(locks)) return fail(rc);
  for (const auto& k : locks)
    if (k.mountp == mountp) {
      if (comment != nullptr && len > 0) {
        // A long comment is cut to fit: with len 4, "backup" becomes "bac" plus the NUL, and the
        // answer is still 1.
        size_t n = std::min(len - 1, k.comment.size());
        std::memcpy(comment, k.comment.data(), n);
        comment[n] = '\0';
      }
      return 1;
    }
  return 0;
}

extern "C" int fslock_device_locked(unsigned maj, unsigned min) {
  TableLock lock;
  if (!lock.ok()) return -1;
  if (int rc = settle_boot()) return fail(rc);
  std::vector<Lock> locks;
  if (int rc = read_locks(locks)) return fail(rc);
  // With no locks held, the table is not read and no special file is looked up.
  if (locks.empty()) return 0;
  std::vector<mnttab_entry_t> table;
  if (int rc = read_table(table)) return fail(rc);
  for (const auto& e : table) {
    struct stat st;
    // Locks name mount points, not devices, so the table links them: the special file's device
    // number selects the entry, whose mount point is then sought among the locks.
    if (stat(e.mnt_special, &st) != 0 || !S_ISBLK(st.st_mode) || major(st.st_rdev) != maj ||
        minor(st.st_rdev) != min)
      continue;
    for (const auto& k : locks)
      if (k.mountp == e.mnt_mountp) return 1;
  }
  return 0;
}
