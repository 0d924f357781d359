// Admin handles of the stand-in driver: open, request, close.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "dispatch.h"
#include "unit_io.h"
#include <metadisk.h>
#include "simdev.h"

namespace {

struct Handle {
  bool writable;  // opened for writing: may change the driver's state
  dev_t rdev;     // identity of the special file, to spot a reused descriptor
  ino_t ino;
  bool admin;     // the admin device, which shares its number with a unit's
};

std::mutex handles_mutex;
std::map<int, Handle> handles;
// One request or transfer at a time in a process: its threads share the
// process's copy of the sets' units (unit_store.h). Recursive, because a
// transfer on a unit stacked on another goes through the unit below.
std::recursive_mutex requests_mutex;

// The admin device and the metadevices' raw and block special files.
bool is_driver_file(const struct stat& st) {
  return (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && major(st.st_rdev) == MDSIM_MD_MAJOR;
}

// The handle behind fd, or false when fd is not (or no longer) one of ours.
bool find_handle(int fd, Handle& out) {
  std::lock_guard<std::mutex> guard(handles_mutex);
  auto it = handles.find(fd);
  if (it == handles.end()) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !is_driver_file(st) || st.st_rdev != it->second.rdev || st.st_ino != it->second.ino) {
    // Closed behind our back and the number reused for something else.
    handles.erase(it);
    return false;
  }
  out = it->second;
  return true;
}

// The module named in an [M] header, or nullptr when the name is not a
// terminated string within its field.
const char* module_of(const void* data) {
  const auto* hdr = static_cast<const md_i_driver_t*>(data);
  if (std::memchr(hdr->md_driver, '\0', sizeof hdr->md_driver) == nullptr) return nullptr;
  return hdr->md_driver;
}

}  // namespace

extern "C" int mddrv_open(const char* path, int oflag) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  int fd = open(path, oflag, 0666);
  if (fd >= 0 || errno != ENXIO) return fd;
  // The kernel allowed the open but no driver answered: take over when the
  // file is one of the metadisk driver's special files.
  int pfd = open(path, O_PATH | O_CLOEXEC | (oflag & O_NOFOLLOW));
  if (pfd < 0) {
    errno = ENXIO;
    return -1;
  }
  struct stat st;
  if (fstat(pfd, &st) != 0 || !is_driver_file(st)) {
    close(pfd);
    errno = ENXIO;
    return -1;
  }
  struct stat admin;
  bool is_admin = stat(ADMSPECIAL, &admin) == 0 && admin.st_dev == st.st_dev && admin.st_ino == st.st_ino;
  std::lock_guard<std::mutex> guard(handles_mutex);
  handles[pfd] = Handle{(oflag & O_ACCMODE) != O_RDONLY, st.st_rdev, st.st_ino, is_admin};
  return pfd;
}

extern "C" int mddrv_ioctl(int fd, unsigned long cmd, void* data) {
  Handle h;
  if (!find_handle(fd, h)) return ioctl(fd, cmd, data);
  if (data == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // A unit's own file answers as a disk does.
  if (!h.admin && (cmd == DSK_IOC_GEOM || cmd == DSK_IOC_CINFO || cmd == MD_IOC_UNIT_VTOC)) {
    std::lock_guard<std::recursive_mutex> guard(requests_mutex);
    return mddrv::unit_label_request(minor(h.rdev), cmd, data);
  }
  const char* module = nullptr;
  const mddrv::Request* r = mddrv::find_request(cmd, nullptr);
  if (r != nullptr && r->framing == mddrv::Framing::Module) {
    if ((module = module_of(data)) == nullptr) {
      errno = EINVAL;
      return -1;
    }
    // A module-specific code is known only to the module it belongs to.
    if (cmd >= MD_IOC_MODULE_BASE) r = mddrv::find_request(cmd, module);
  }
  if (r == nullptr) {
    errno = ENOTTY;
    return -1;
  }
  if (r->changes_state && !h.writable) {
    errno = EACCES;
    return -1;
  }
  // Event queues share nothing with the units, and a get may wait long.
  if (cmd == MD_IOC_NOTIFY) return mddrv::dispatch_request(*r, data);
  std::lock_guard<std::recursive_mutex> guard(requests_mutex);
  return mddrv::dispatch_request(*r, data);
}

bool mddrv::unit_handle(int fd, minor_t& mnum, bool& writable) {
  Handle h;
  if (!find_handle(fd, h) || h.admin) return false;
  mnum = minor(h.rdev);
  writable = h.writable;
  return true;
}

extern "C" ssize_t mddrv_pread(int fd, void* buf, size_t count, off_t offset) {
  minor_t mnum = 0;
  bool writable = false;
  if (!mddrv::unit_handle(fd, mnum, writable)) return pread(fd, buf, count, offset);
  std::lock_guard<std::recursive_mutex> guard(requests_mutex);
  return mddrv::unit_io(mnum, false, buf, count, offset);
}

extern "C" ssize_t mddrv_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  minor_t mnum = 0;
  bool writable = false;
  if (!mddrv::unit_handle(fd, mnum, writable)) return pwrite(fd, buf, count, offset);
  if (!writable) {
    errno = EBADF;
    return -1;
  }
  std::lock_guard<std::recursive_mutex> guard(requests_mutex);
  return mddrv::unit_io(mnum, true, const_cast<void*>(buf), count, offset);
}

extern "C" int mddrv_close(int fd) {
  {
    std::lock_guard<std::mutex> guard(handles_mutex);
    handles.erase(fd);
  }
  return close(fd);
}
