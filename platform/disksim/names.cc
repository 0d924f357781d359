// Raw and block names of disk paths.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "disksim.h"

namespace {

char* copy_out(const std::string& s) { return strdup(s.c_str()); }

// The path with its directory named from replaced by to: the last
// component "/<from>/" becomes "/<to>/"; old-style names directly below
// /dev gain or lose the leading "r" of their last component instead.
std::string twin(const std::string& path, const char* from, const char* to) {
  std::string pat = std::string("/") + from + "/";
  size_t at = path.rfind(pat);
  if (at != std::string::npos) return path.substr(0, at) + "/" + to + "/" + path.substr(at + pat.size());
  const std::string dev = "/dev/";
  if (path.compare(0, dev.size(), dev) != 0 || path.find('/', dev.size()) != std::string::npos) return {};
  std::string leaf = path.substr(dev.size());
  if (std::strcmp(to, "rdsk") == 0) return dev + "r" + leaf;
  if (leaf.size() > 1 && leaf[0] == 'r') return dev + leaf.substr(1);
  return {};
}

char* name_of(const char* path, bool want_raw) {
  if (path == nullptr) return copy_out("");
  struct stat st;
  if (stat(path, &st) != 0) return copy_out("");
  if (want_raw ? S_ISCHR(st.st_mode) : S_ISBLK(st.st_mode)) return copy_out(path);
  if (want_raw ? S_ISBLK(st.st_mode) : S_ISCHR(st.st_mode))
    return copy_out(want_raw ? twin(path, "dsk", "rdsk") : twin(path, "rdsk", "dsk"));
  return copy_out("");
}

}  // namespace

extern "C" char* dsk_rawname(const char* path) { return name_of(path, true); }
extern "C" char* dsk_blkname(const char* path) { return name_of(path, false); }
