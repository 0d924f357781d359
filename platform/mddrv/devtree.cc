// The node's metadevice special files, as its device tree provides them.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "fileio.h"
#include "mddrv_ctl.h"
#include <metadisk.h>
#include "namespace.h"
#include "simdev.h"

namespace mddrv {
namespace {

// The cluster's global device namespace: one part per node, "node@<id>",
// each node writing only its own.
const std::string kGlobalDevices = "/global/.devices";
const std::string kNodePartPrefix = "node@";
// The cluster framework's node-local setting: this node's id.
const char kNodeIdFile[] = "/etc/cluster/nodeid";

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

std::string unit_leaf(uint32_t unit) { return "/d" + std::to_string(unit); }

int make_unit_files(const std::string& dir, set_t setno, uint32_t unit) {
  minor_t mnum = MD_MKMIN(setno, static_cast<minor_t>(unit));
  if (int rc = make_special(dir + "/dsk" + unit_leaf(unit), S_IFBLK, mnum)) return rc;
  return make_special(dir + "/rdsk" + unit_leaf(unit), S_IFCHR, mnum);
}

// Removes a unit's file when it is one of the driver's special files.
int remove_unit_file(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if ((!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) || major(st.st_rdev) != MDSIM_MD_MAJOR) return 0;
  return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

// This node's part of the global device namespace when it is a cluster
// node (the framework's node-local setting names its id, and the part is
// there), else empty.
std::string own_part() {
  std::string text;
  if (mdsim::read_file_bounded(kNodeIdFile, 64, text) != 0) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  std::string dir = kGlobalDevices + "/" + kNodePartPrefix + text;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return dir + "/dev/md/shared";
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

std::vector<std::string> set_device_dirs(uint32_t setno) {
  if (setno == 0) return {"/dev/md"};
  if (setno >= kMaxSetsLimit) return {};
  std::string leaf = "/";
  leaf += std::to_string(setno);
  std::string part = own_part();
  return {(part.empty() ? std::string("/dev/md/shared") : part) + leaf};
}

int make_set_device_files(uint32_t setno, const std::vector<uint32_t>& units) {
  int first = 0;
  // Every part is tried: one that cannot be written does not keep the
  // others from the set's devices.
  for (const std::string& dir : set_device_dirs(setno)) {
    int rc = make_dirs(dir + "/dsk");
    if (rc == 0) rc = make_dirs(dir + "/rdsk");
    for (size_t i = 0; rc == 0 && i < units.size(); ++i) rc = make_unit_files(dir, static_cast<set_t>(setno), units[i]);
    if (first == 0) first = rc;
  }
  return first;
}

int make_unit_device_files(uint32_t setno, uint32_t unit) { return make_set_device_files(setno, {unit}); }

int remove_unit_device_files(uint32_t setno, uint32_t unit) {
  int first = 0;
  for (const std::string& dir : set_device_dirs(setno)) {
    for (const char* kind : {"/dsk", "/rdsk"}) {
      int rc = remove_unit_file(dir + kind + unit_leaf(unit));
      if (first == 0) first = rc;
    }
  }
  return first;
}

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
