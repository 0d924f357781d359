// simmount: mounts a block device on a directory of this node and unmounts
// it, in the node's mount table, as the system's mount and umount commands
// would for a file system on it.
//   simmount mount [-F fstype] [-o options] special mountpoint
//   simmount umount mountpoint
//   simmount list
// Exit status 0; 1 when the table refuses (message on standard error); 2 on
// a usage error.
#include <mount_table.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: simmount mount [-F fstype] [-o options] special mountpoint\n"
               "       simmount umount mountpoint\n"
               "       simmount list\n");
  return 2;
}

int refused(const char* what, const char* name) {
  std::fprintf(stderr, "simmount: %s %s: %s\n", what, name, std::strerror(errno));
  return 1;
}

bool put(char* dst, size_t cap, const std::string& s) {
  if (s.size() >= cap) return false;
  std::memcpy(dst, s.c_str(), s.size() + 1);
  return true;
}

int do_mount(int argc, char** argv) {
  std::string fstype = "ufs", opts = "rw";
  int c;
  optind = 1;
  while ((c = getopt(argc, argv, "+F:o:")) != -1) {
    if (c == 'F') fstype = optarg;
    else if (c == 'o') opts = optarg;
    else return usage();
  }
  if (argc - optind != 2) return usage();
  const char* special = argv[optind];
  const char* dir = argv[optind + 1];
  struct stat st;
  if (stat(special, &st) != 0) return refused("mount", special);
  if (!S_ISBLK(st.st_mode)) {
    errno = ENOTBLK;
    return refused("mount", special);
  }
  if (stat(dir, &st) != 0) return refused("mount", dir);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return refused("mount", dir);
  }
  mnttab_entry_t e;
  std::memset(&e, 0, sizeof e);
  if (!put(e.mnt_special, sizeof e.mnt_special, special) || !put(e.mnt_mountp, sizeof e.mnt_mountp, dir) ||
      !put(e.mnt_fstype, sizeof e.mnt_fstype, fstype) || !put(e.mnt_mntopts, sizeof e.mnt_mntopts, opts)) {
    errno = ENAMETOOLONG;
    return refused("mount", special);
  }
  e.mnt_time = static_cast<long>(std::time(nullptr));
  if (mnttab_add(&e) != 0) return refused("mount", special);
  return 0;
}

int do_list() {
  // A look-up first empties a table left from before a boot; then the table
  // through its reader: a damaged line is not shown.
  if (mnttab_find_mountp("/", nullptr) < 0) return refused("list", MNTTAB_PATH);
  FILE* fp = std::fopen(MNTTAB_PATH, "r");
  if (fp == nullptr) return errno == ENOENT ? 0 : refused("list", MNTTAB_PATH);
  char line[4 * MNT_PATHLEN];
  while (std::fgets(line, sizeof line, fp) != nullptr) {
    size_t n = std::strcspn(line, "\n");
    mnttab_entry_t e;
    if (mnttab_parse_line(line, n, &e) == 0) std::printf("%s on %s type %s\n", e.mnt_special, e.mnt_mountp, e.mnt_fstype);
  }
  std::fclose(fp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string verb = argv[1];
  if (verb == "mount") return do_mount(argc - 1, argv + 1);
  if (verb == "umount" && argc == 3) return mnttab_remove(argv[2]) == 0 ? 0 : refused("umount", argv[2]);
  if (verb == "list" && argc == 2) return do_list();
  return usage();
}
