// The node's metadevice special files, as its device tree provides them.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "mddrv_ctl.h"
#include <metadisk.h>
#include "namespace.h"
#include "simdev.h"

namespace mddrv {
namespace {

int make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

int make_special(const std::string& path, mode_t type, minor_t mnum) {
  dev_t rdev = makedev(MDSIM_MD_MAJOR, mnum);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if ((st.st_mode & S_IFMT) == type && st.st_rdev == rdev) return 0;
    if (unlink(path.c_str()) != 0) return errno;
  }
  if (mknod(path.c_str(), type | 0640, rdev) != 0) return errno;
  return 0;
}

// "<dir>/dsk/d<n>" (block) and "<dir>/rdsk/d<n>" (character) for every unit.
int make_set_files(const std::string& dir, set_t setno, unsigned long units) {
  if (int rc = make_dirs(dir + "/dsk")) return rc;
  if (int rc = make_dirs(dir + "/rdsk")) return rc;
  for (unsigned long u = 0; u < units; ++u) {
    std::string leaf = "/d" + std::to_string(u);
    minor_t mnum = MD_MKMIN(setno, static_cast<minor_t>(u));
    if (int rc = make_special(dir + "/dsk" + leaf, S_IFBLK, mnum)) return rc;
    if (int rc = make_special(dir + "/rdsk" + leaf, S_IFCHR, mnum)) return rc;
  }
  return 0;
}

}  // namespace

int make_md_device_files() {
  Limits l;
  if (int rc = read_limits(l)) return rc;
  if (int rc = make_set_files("/dev/md", 0, l.units)) return rc;
  for (unsigned long s = 1; s < l.sets; ++s)
    if (int rc = make_set_files("/dev/md/shared/" + std::to_string(s), static_cast<set_t>(s), l.units)) return rc;
  return 0;
}

int link_set_device_files(const std::string& setname, uint32_t setno) {
  if (setname.empty() || setname.size() > 50 || setname.find('/') != std::string::npos || setname == "." ||
      setname == ".." || setname == "shared" || setname == "admin" || setname == "dsk" || setname == "rdsk")
    return EINVAL;
  std::string path = "/dev/md/" + setname;
  std::string target = "shared/" + std::to_string(setno);
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == target) return 0;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  if (symlink(target.c_str(), path.c_str()) != 0) return errno;
  return 0;
}

}  // namespace mddrv
