// The drives under a root path, with the identities the disks report: the
// device identity as the serial number, the controller and target from the
// controller information. A second name of a disk already listed is marked
// a duplicate.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <disk_services.h>

#include "meta_own.h"
#include "ownerd.h"

namespace ownerd {
namespace {

constexpr const char *kDefaultRoot = "/dev/rdsk";

// The drive a slice device's name belongs to: the name without "s<N>".
std::string drive_of(const std::string &slice) {
  size_t s = slice.find_last_of('s');
  if (s == std::string::npos || s == 0 || s + 1 == slice.size()) return "";
  for (size_t i = s + 1; i < slice.size(); ++i)
    if (slice[i] < '0' || slice[i] > '9') return "";
  return slice.substr(0, s);
}

}  // namespace

int open_drive(const std::string &name) {
  int fd = dsk_open((name + "s0").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  int err = errno;
  fd = dsk_open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) errno = err;
  return fd;
}

int list(const char *root, mhd_did_flags_t flags, mhd_drive_info_list_t *out) {
  std::string dir = root != nullptr && root[0] != '\0' ? root : kDefaultRoot;
  if (dir[0] != '/') return EINVAL;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return errno;
  std::set<std::string> names;
  for (struct dirent *e; (e = readdir(d)) != nullptr;) {
    std::string drive = drive_of(e->d_name);
    if (!drive.empty() && names.size() < MHD_MAX_DRIVES) names.insert(drive);
  }
  closedir(d);
  // In controller order, so that the first name of a disk is the one kept.
  std::vector<std::string> drives(names.begin(), names.end());
  std::stable_sort(drives.begin(), drives.end(), [](const std::string &a, const std::string &b) {
    return meta_drive_name_cmp(a.c_str(), b.c_str()) < 0;
  });
  out->mhd_drive_info_list_t_len = 0;
  out->mhd_drive_info_list_t_val =
      static_cast<mhd_drive_info_t *>(std::calloc(drives.size() + 1, sizeof(mhd_drive_info_t)));
  if (out->mhd_drive_info_list_t_val == nullptr) return ENOMEM;
  std::set<std::string> ids;
  for (const std::string &drive : drives) {
    std::string name = dir + "/" + drive;
    int fd = open_drive(name);
    if (fd < 0) continue;  // a name without a disk behind it
    mhd_drive_info_t &info = out->mhd_drive_info_list_t_val[out->mhd_drive_info_list_t_len];
    struct dsk_devid id;
    std::memset(&id, 0, sizeof id);
    struct dsk_cinfo ci;
    std::memset(&ci, 0, sizeof ci);
    bool have_id = dsk_ioctl(fd, DSK_IOC_DEVID, &id) == 0;
    bool have_ci = dsk_ioctl(fd, DSK_IOC_CINFO, &ci) == 0;
    dsk_close(fd);
    info.dif_name = strdup(name.c_str());
    if (info.dif_name == nullptr) return ENOMEM;
    ++out->mhd_drive_info_list_t_len;
    mhd_drive_id_t &did = info.dif_id;
    id.id[sizeof id.id - 1] = '\0';
    if (have_id && !ids.insert(id.id).second) did.did_flags |= MHD_DID_DUPLICATE;
    if ((flags & MHD_DID_SERIAL) != 0 && have_id) {
      // The serial field holds the start of a longer identity.
      std::memcpy(did.did_serial, id.id, std::min(std::strlen(id.id), sizeof did.did_serial - 1));
      did.did_flags |= MHD_DID_SERIAL;
    }
    if ((flags & MHD_DID_CINFO) != 0 && have_ci) {
      did.did_cinfo.mhc_controller = ci.ci_cnum;
      did.did_cinfo.mhc_target = ci.ci_unit;
      did.did_flags |= MHD_DID_CINFO;
    }
  }
  return 0;
}

}  // namespace ownerd
