// A trans unit's data path: every block of the unit is the block of the
// same number on its master (the log holds only what the file system
// logs, which this stand-in does not carry).
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <disk_services.h>
#include "trans_model.h"
#include "unit_io.h"
#include "unit_model.h"

namespace mddrv {

ssize_t trans_io(const Unit& u, bool write, void* data, size_t count, off_t offset) {
  TransLayout l;
  if (!trans_of(u, l)) {
    errno = ENXIO;
    return -1;
  }
  uint64_t end = uint64_t{l.total_blocks} * 512, off = static_cast<uint64_t>(offset);
  if (count == 0) return 0;
  if (off >= end) {
    if (!write) return 0;
    errno = ENOSPC;
    return -1;
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, end - off));
  if (is_meta_dev(l.m_dev)) return unit_io(MD_DEV_MINOR(l.m_dev), write, data, n, offset);
  std::string path = slice_path(l.m_dev);
  if (path.empty()) {
    errno = EIO;
    return -1;
  }
  int fd = dsk_open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return -1;
  char* buf = static_cast<char*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t r = write ? dsk_pwrite(fd, buf + done, n - done, static_cast<off_t>(off + done))
                      : dsk_pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  dsk_close(fd);
  if (done != n) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace mddrv
