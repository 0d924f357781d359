// Device binding: "/dev/md/shared" points into this node's part of the
// cluster's global device namespace, every registered disk set has a link
// "/dev/md/<set>" to "shared/<index>", and nothing else stays in "/dev/md".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mdc_errors.h"
#include "plx_internal.h"

namespace {

constexpr const char* kMdDir = "/dev/md";
constexpr const char* kGlobalDevices = "/global/.devices/node@";

// Names in "/dev/md" that binding never removes, whatever is registered.
const char* const kFixedNames[] = {".", "..", "admin", "dsk", "rdsk", "shared"};

// Makes path a symbolic link to target: 0, or MDC_ECONVERT for a directory
// with entries, MDC_EACCESS when the path cannot be examined.
int check_link(const std::string& path, const std::string& target) {
  // Mostly the link is there as it should be, which one read of it tells.
  std::vector<char> as_is(target.size() + 1);
  ssize_t got = readlink(path.c_str(), as_is.data(), as_is.size());
  if (got >= 0 && static_cast<size_t>(got) == target.size() &&
      target.compare(0, std::string::npos, as_is.data(), got) == 0)
    return 0;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return MDC_EACCESS;
  } else if (S_ISLNK(st.st_mode)) {
    std::vector<char> buf(static_cast<size_t>(st.st_size) + 2);
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n >= 0 && static_cast<size_t>(n) < buf.size() && target.compare(0, std::string::npos, buf.data(), n) == 0)
      return 0;
    unlink(path.c_str());
  } else if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (!d) return MDC_EACCESS;
    bool empty = true;
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    closedir(d);
    if (!empty) return MDC_ECONVERT;
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
  // A failure is not reported: it shows at the next binding.
  [[maybe_unused]] int made = symlink(target.c_str(), path.c_str());
  return 0;
}

// A set name that can be a link in "/dev/md": one path component, not one
// of the fixed names. The name comes from the framework and must not steer
// the link anywhere else.
bool usable_set_name(const char* name) {
  if (!name || !*name || std::strchr(name, '/')) return false;
  for (const char* fixed : kFixedNames)
    if (std::strcmp(name, fixed) == 0) return false;
  return true;
}

// An index as stored: a plain decimal number, so that the link stays below
// "shared".
bool usable_index(const char* index) {
  if (!index || !*index || std::strlen(index) > 10) return false;
  for (const char* p = index; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Removes an entry of the directory parent, a directory with everything
// below it. Links are removed, never followed, so nothing outside the tree
// is touched.
void remove_entry(int parent, const char* name, int depth) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // left alone
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(parent, name, 0);
    return;
  }
  if (depth > 64) return;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  for (const auto& n : names) remove_entry(dirfd(d), n.c_str(), depth + 1);
  closedir(d);
  unlinkat(parent, name, AT_REMOVEDIR);
}

// Removes every entry of "/dev/md" that is not on the keep-list.
void scrub(const std::vector<std::string>& keep) {
  DIR* d = opendir(kMdDir);
  if (!d) return;
  std::vector<std::string> doomed;
  while (dirent* e = readdir(d)) {
    bool kept = false;
    for (const auto& k : keep) kept = kept || k == e->d_name;
    if (!kept) doomed.emplace_back(e->d_name);
  }
  for (const auto& n : doomed) remove_entry(dirfd(d), n.c_str(), 0);
  closedir(d);
}

}  // namespace

extern "C" PLX_EXPORT int _plxkx_binddevs(void) {
  int self;
  kxconf_ds_t* services = nullptr;
  if (kxconf_get_nodeid(nullptr, &self) != 0 ||
      kxconf_get_ds_config(kSetClass, KXCONF_DS_BY_CLASS, &services) != 0) {
    kxconf_free_ds_config(services);
    return MDC_ENOTCLUSTER;
  }
  std::string shared_target =
      "../.." + std::string(kGlobalDevices) + std::to_string(self) + "/dev/md/shared";
  int rc = check_link(std::string(kMdDir) + "/shared", shared_target);
  if (rc != 0) {
    kxconf_free_ds_config(services);
    return rc == MDC_EACCESS ? MDC_ESHAREDAREA : MDC_ELOCALSET;
  }

  std::vector<std::string> keep(std::begin(kFixedNames), std::end(kFixedNames));
  for (kxconf_ds_t* ds = services; ds && rc == 0; ds = ds->ds_next) {
    keep.emplace_back(ds->ds_name ? ds->ds_name : "");
    const char* index = plx::find_prop(ds, "index");
    if (!usable_index(index)) {
      rc = MDC_ESHAREDAREA;
    } else if (!usable_set_name(ds->ds_name)) {
      rc = MDC_ENOTCONFIG;
    } else {
      int r = check_link(std::string(kMdDir) + "/" + ds->ds_name, std::string("shared/") + index);
      rc = r == MDC_EACCESS ? MDC_ENOACCESS : r == MDC_ECONVERT ? MDC_ENOTCONFIG : 0;
    }
  }
  kxconf_free_ds_config(services);
  scrub(keep);
  return rc;
}
