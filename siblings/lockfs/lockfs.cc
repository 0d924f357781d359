// lockfs: write-locks and unlocks mounted file systems, and shows their locks.
//   lockfs -w [-c comment] mountpoint...   write-lock, with a comment
//   lockfs -u [-c comment] mountpoint...   unlock
//   lockfs [mountpoint...]                 show the lock of each (all mounted ones without a name)
// While a file system is write-locked, writes to the device it is mounted on
// are refused (EAGAIN) and it cannot be unmounted (EBUSY); a lock does not
// survive a restart of the node. Exit status 0; 1 when a file system could
// not be locked, unlocked or shown (message on standard error); 2 on a usage
// error.
#include <mount_table.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr, "usage: lockfs [-w | -u] [-c comment] [mountpoint...]\n");
  return 2;
}

int refused(const char* mountp) {
  const char* why = errno == EINVAL ? "not a mounted file system" : std::strerror(errno);
  std::fprintf(stderr, "lockfs: %s: %s\n", mountp, why);
  return 1;
}

int show(const char* mountp) {
  char comment[MNT_PATHLEN];
  int locked = fslock_query(mountp, comment, sizeof comment);
  if (locked < 0) return refused(mountp);
  if (locked == 0) {
    mnttab_entry_t e;
    int m = mnttab_find_mountp(mountp, &e);
    if (m < 0) return refused(mountp);
    if (m == 0) {
      errno = EINVAL;
      return refused(mountp);
    }
  }
  std::printf("%-24s %-10s %s\n", mountp, locked ? "write" : "unlock", locked ? comment : "");
  return 0;
}

// Every mounted file system's mount point, in table order.
std::vector<std::string> mounted() {
  std::vector<std::string> out;
  if (mnttab_find_mountp("/", nullptr) < 0) return out;  // empties a table left from before a boot
  FILE* fp = std::fopen(MNTTAB_PATH, "r");
  if (fp == nullptr) return out;
  char line[4 * MNT_PATHLEN];
  while (std::fgets(line, sizeof line, fp) != nullptr) {
    mnttab_entry_t e;
    if (mnttab_parse_line(line, std::strcspn(line, "\n"), &e) == 0) out.emplace_back(e.mnt_mountp);
  }
  std::fclose(fp);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  char mode = 0;
  const char* comment = "";
  int c;
  while ((c = getopt(argc, argv, "wuc:")) != -1) {
    if (c == 'w' || c == 'u') {
      if (mode != 0 && mode != c) return usage();
      mode = static_cast<char>(c);
    } else if (c == 'c') {
      comment = optarg;
    } else {
      return usage();
    }
  }
  std::vector<std::string> points(argv + optind, argv + argc);
  if (mode != 0 && points.empty()) return usage();
  if (points.empty()) {
    points = mounted();
    std::printf("%-24s %-10s %s\n", "Filesystem", "Locktype", "Comment");
  }
  int rc = 0;
  for (const auto& p : points) {
    if (mode == 'w') {
      if (fslock_write_lock(p.c_str(), comment) != 0) rc = refused(p.c_str());
    } else if (mode == 'u') {
      if (fslock_unlock(p.c_str()) != 0) rc = refused(p.c_str());
    } else if (show(p.c_str()) != 0) {
      rc = 1;
    }
  }
  if (std::fflush(stdout) != 0) rc = 1;
  return rc;
}
