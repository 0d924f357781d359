// Open disk devices: open, requests, slice I/O, label reader and writer.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "disksim.h"
#include "store.h"

namespace {

// Serves requests on disk special files that the kernel refuses to open, by mapping each such
// descriptor to a disk image. dsk_open enters a Handle under an O_PATH descriptor, and the other
// calls find it with find_handle; without an entry they make the plain system call, or fail with
// ENOTTY in the label calls. Slice reads and writes pass medium_check, then slice_range, and then
// go to the image, clipped to the slice. These checks reread the store, so a new fault,
// reservation or label affects descriptors already open. handles_mutex guards the table.
struct Handle {
  dev_t rdev;      // identity of the special file, to spot a reused descriptor
  ino_t ino;
  int image_fd;    // the disk image
  bool writable;   // opened for writing: slice writes allowed
  int id;
  unsigned slice;
  dsk_cinfo cinfo;
};

std::mutex handles_mutex;
std::map<int, Handle> handles;

bool is_disk_file(const struct stat& st) {
  return (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && major(st.st_rdev) == MDSIM_DISK_MAJOR;
}

// A number closed by plain close() can come back for another file, so the entry counts only while
// device number and inode still match. The caller gets a copy and works on it without holding the
// mutex.
bool find_handle(int fd, Handle& out) {
  std::lock_guard<std::mutex> guard(handles_mutex);
  auto it = handles.find(fd);
  if (it == handles.end()) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !is_disk_file(st) || st.st_rdev != it->second.rdev || st.st_ino != it->second.ino) {
    handles.erase(it);
    return false;
  }
  out = it->second;
  return true;
}

// Taking the array by reference keeps its size known to sizeof; longer text is cut to DSK_NAMELEN
// - 1 characters plus the NUL.
void copy_name(char (&field)[DSK_NAMELEN], const std::string& text) {
  std::snprintf(field, sizeof field, "%s", text.c_str());
}

// Controller information from the physical path the special file resolves
// to: ".../<controller>@<cnum>/<driver>@<unit>,<lun>:<letter>[,raw]".
dsk_cinfo cinfo_of(int pfd, int id, unsigned slice) {
  dsk_cinfo ci{};
  // These defaults are what the caller gets from each early return below, when the path can't be
  // read or lacks the expected shape.
  copy_name(ci.ci_cname, "simhba");
  copy_name(ci.ci_dname, DISKSIM_DRIVER);
  ci.ci_unit = static_cast<uint32_t>(id);
  ci.ci_partition = slice;
  ci.ci_maxtransfer = 256;
  char buf[1024];
  std::string link = "/proc/self/fd/" + std::to_string(pfd);
  // readlink adds no NUL, so the string is built from the returned length.
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return ci;
  std::string path(buf, static_cast<size_t>(n));
  size_t node_at = path.rfind('/');
  if (node_at == std::string::npos || node_at == 0) return ci;
  size_t parent_at = path.rfind('/', node_at - 1);
  if (parent_at == std::string::npos) return ci;
  // For "/devices/simhba@1/sd@3,0:a,raw" the parent is "simhba@1" and the node "sd@3,0:a,raw",
  // which gives controller simhba number 1 and driver sd unit 3.
  std::string parent = path.substr(parent_at + 1, node_at - parent_at - 1);
  std::string node = path.substr(node_at + 1);
  size_t pat = parent.rfind('@'), nat = node.find('@');
  if (pat == std::string::npos || nat == std::string::npos) return ci;
  copy_name(ci.ci_cname, parent.substr(0, pat));
  copy_name(ci.ci_dname, node.substr(0, nat));
  ci.ci_cnum = static_cast<uint32_t>(std::strtoul(parent.c_str() + pat + 1, nullptr, 10));
  // strtoul stops at the comma, so the lun and slice letter need no cutting off. A "w" target such
  // as "w5000,0:a" gives 0x5000; longer ones keep their low 32 bits.
  const char* unit = node.c_str() + nat + 1;
  // A world-wide-name target is written in hexadecimal after a "w".
  ci.ci_unit = *unit == 'w' ? static_cast<uint32_t>(std::strtoul(unit + 1, nullptr, 16))
                            : static_cast<uint32_t>(std::strtoul(unit, nullptr, 10));
  return ci;
}

int fail_errno(int err) {
  errno = err;
  return -1;
}

// The disk's description, with the I/O fault and other hosts' reservations
// turned into an errno for requests that touch the medium.
int medium_check(const Handle& h, disksim::Disk& d) {
  // A missing disk becomes ENXIO, an unreadable or damaged description EIO. In both cases d keeps
  // its defaults, so callers may still look at d.fail.
  if (int rc = disksim::read_disk(h.id, d)) return rc == ENOENT ? ENXIO : EIO;
  if (d.fail == disksim::Fail::Io) return EIO;
  if (!d.reserved_by.empty() && d.reserved_by != disksim::this_node()) return EIO;
  return 0;
}

// Byte range of the handle's slice, from the label on the disk. The label
// reader refuses a label with a slice past the disk's end, so the range
// never leaves the disk.
int slice_range(const Handle& h, const disksim::Disk& d, uint64_t& first, uint64_t& length) {
  dsk_vtoc vt;
  dsk_geom g;
  // A label fault and an invalid label look the same to slice I/O. The label is read again for
  // each request, so no cached range has to be dropped after a label write.
  if (d.fail == disksim::Fail::Label || disksim::read_label_block(h.image_fd, d.blocks, vt, g) != 0) return EIO;
  // A slice the label doesn't count is empty, not an error: reads then return 0 and writes of at
  // least one byte ENOSPC.
  if (h.slice >= vt.v_nparts) {
    first = length = 0;
    return 0;
  }
  // Widening before the multiplication matters, as 512 times a 32-bit block number overflows 32
  // bits from block 8388608 on. Start 2048 and size 4096 give first 1048576 and length 2097152.
  first = uint64_t{vt.v_part[h.slice].p_start} * 512;
  length = uint64_t{vt.v_part[h.slice].p_size} * 512;
  return 0;
}

}  // namespace

extern "C" int dsk_open(const char* path, int oflag) {
  if (path == nullptr) return fail_errno(EFAULT);
  int fd = open(path, oflag, 0666);
  // ENXIO is what open reports for a device node without a driver. Successes and other errors go
  // back as they are, so ordinary files work through this call too.
  if (fd >= 0 || errno != ENXIO) return fd;
  // O_PATH gives a real descriptor number for the node without opening the device; fstat and the
  // /proc link work on it, but plain read and write don't.
  int pfd = open(path, O_PATH | O_CLOEXEC | (oflag & O_NOFOLLOW));
  if (pfd < 0) return fail_errno(ENXIO);
  struct stat st;
  if (fstat(pfd, &st) != 0 || !is_disk_file(st)) {
    close(pfd);
    return fail_errno(ENXIO);
  }
  // With the DID bit cleared, the minor number is id * DSK_NPARTS + slice; disk 3, slice 2 has 3 *
  // DSK_NPARTS + 2.
  unsigned minor_no = minor(st.st_rdev) & ~DISKSIM_DID_MINOR;
  int id = static_cast<int>(minor_no / DSK_NPARTS);
  unsigned slice = minor_no % DSK_NPARTS;
  bool writable = (oflag & O_ACCMODE) != O_RDONLY;
  // The label writer needs the image writable whatever the open mode.
  int image = open(disksim::image_path(id).c_str(), O_RDWR | O_CLOEXEC);
  // A caller that asked for reading can do with a read-only image; a label write on it then fails
  // in pwrite.
  if (image < 0 && !writable && (errno == EACCES || errno == EROFS))
    image = open(disksim::image_path(id).c_str(), O_RDONLY | O_CLOEXEC);
  if (image < 0) {
    close(pfd);
    return fail_errno(ENXIO);  // no such disk behind the device number
  }
  Handle h{st.st_rdev, st.st_ino, image, writable, id, slice, cinfo_of(pfd, id, slice)};
  std::lock_guard<std::mutex> guard(handles_mutex);
  // The kernel has just handed out this number, so an entry still under it is left from a
  // descriptor closed without dsk_close.
  auto old = handles.find(pfd);
  if (old != handles.end()) close(old->second.image_fd);
  handles[pfd] = h;
  return pfd;
}

extern "C" int dsk_ioctl(int fd, unsigned long cmd, void* data) {
  Handle h;
  if (!find_handle(fd, h)) return ioctl(fd, cmd, data);
  if (cmd == DSK_IOC_MHSTATUS) {
    disksim::Disk d;
    if (disksim::read_disk(h.id, d) != 0) return fail_errno(EIO);
    return !d.reserved_by.empty() && d.reserved_by != disksim::this_node() ? 1 : 0;
  }
  // EBUSY, when another node holds the disk on a take, and EACCES, on a release, reach the caller
  // unchanged.
  if (cmd == DSK_IOC_TKOWN || cmd == DSK_IOC_RELEASE) {
    int rc = disksim::exchange_reservation(h.id, disksim::this_node(), cmd == DSK_IOC_TKOWN);
    return rc == 0 ? 0 : fail_errno(rc == ENOENT ? ENXIO : rc);
  }
  if (cmd == DSK_IOC_PREEMPT) {
    int rc = disksim::preempt_reservation(h.id, disksim::this_node(), nullptr);
    return rc == 0 ? 0 : fail_errno(rc == ENOENT ? ENXIO : rc);
  }
  // The commands above ignore data; those below write through it, so the null check stands between
  // them.
  if (data == nullptr) return fail_errno(EFAULT);
  disksim::Disk d;
  switch (cmd) {
    case DSK_IOC_GEOM:
      // The geometry comes from the description, not the label, so it can be had from a disk
      // without a valid label or reserved by another node.
      if (disksim::read_disk(h.id, d) != 0) return fail_errno(EIO);
      if (d.fail == disksim::Fail::Io) return fail_errno(EIO);
      *static_cast<dsk_geom*>(data) = d.geom;
      return 0;
    case DSK_IOC_CINFO:
      *static_cast<dsk_cinfo*>(data) = h.cinfo;
      return 0;
    case DSK_IOC_DEVID: {
      if (disksim::read_disk(h.id, d) != 0) return fail_errno(EIO);
      auto* out = static_cast<dsk_devid*>(data);
      std::snprintf(out->id, sizeof out->id, "%s", d.devid.c_str());
      return 0;
    }
    default: return fail_errno(ENOTTY);
  }
}

extern "C" ssize_t dsk_pread(int fd, void* buf, size_t count, off_t offset) {
  Handle h;
  if (!find_handle(fd, h)) return pread(fd, buf, count, offset);
  if (offset < 0) return fail_errno(EINVAL);
  disksim::Disk d;
  uint64_t first = 0, length = 0;
  if (int rc = medium_check(h, d)) return fail_errno(rc);
  if (int rc = slice_range(h, d, first, length)) return fail_errno(rc);
  uint64_t off = static_cast<uint64_t>(offset);
  if (off >= length) return 0;
  // With a slice of 4096 bytes, offset 3584 and count 1024, n is 512: a short read at the slice's
  // end, then 0 from there on.
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, length - off));
  return pread(h.image_fd, buf, n, static_cast<off_t>(first + off));
}

extern "C" ssize_t dsk_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  Handle h;
  if (!find_handle(fd, h)) return pwrite(fd, buf, count, offset);
  // The image may be open for writing even when the caller asked for reading, so the kernel would
  // not refuse this write.
  if (!h.writable) return fail_errno(EBADF);
  if (offset < 0) return fail_errno(EINVAL);
  disksim::Disk d;
  uint64_t first = 0, length = 0;
  if (int rc = medium_check(h, d)) return fail_errno(rc);
  if (int rc = slice_range(h, d, first, length)) return fail_errno(rc);
  uint64_t off = static_cast<uint64_t>(offset);
  // Tested before the end of the slice, so that an empty write there succeeds instead of giving
  // ENOSPC.
  if (count == 0) return 0;
  if (off >= length) return fail_errno(ENOSPC);
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, length - off));
  return pwrite(h.image_fd, buf, n, static_cast<off_t>(first + off));
}

extern "C" int dsk_fdatasync(int fd) {
  Handle h;
  if (!find_handle(fd, h)) return fdatasync(fd);
  // The caller's descriptor is an O_PATH one, which can't be synced; the written data belongs to
  // the image.
  return fdatasync(h.image_fd);
}

extern "C" int dsk_close(int fd) {
  {
    std::lock_guard<std::mutex> guard(handles_mutex);
    // The entry goes before the number is closed: once closed, another thread's dsk_open could get
    // the same number and lose its new entry here.
    auto it = handles.find(fd);
    if (it != handles.end()) {
      close(it->second.image_fd);
      handles.erase(it);
    }
  }
  return close(fd);
}

extern "C" int dsk_read_vtoc(int fd, dsk_vtoc* vtoc) {
  Handle h;
  if (vtoc == nullptr) {
    errno = EFAULT;
    return DSK_VT_ERROR;
  }
  if (!find_handle(fd, h)) {
    errno = ENOTTY;  // not a disk device
    return DSK_VT_ERROR;
  }
  disksim::Disk d;
  if (int rc = medium_check(h, d)) {
    errno = rc;
    // EIO also stands for a foreign reservation or a damaged description; d.fail singles out the
    // simulated I/O fault.
    return rc == EIO && d.fail == disksim::Fail::Io ? DSK_VT_EIO : DSK_VT_ERROR;
  }
  dsk_geom g;
  if (d.fail == disksim::Fail::Label) return DSK_VT_EINVAL;
  // This fills the caller's structure directly, so its contents count only when the call succeeds.
  int rc = disksim::read_label_block(h.image_fd, d.blocks, *vtoc, g);
  if (rc == EIO) return DSK_VT_EIO;
  if (rc != 0) return DSK_VT_EINVAL;
  // Success returns the slice number the descriptor was opened on, which may be 0.
  return static_cast<int>(h.slice);
}

extern "C" int dsk_write_vtoc(int fd, const dsk_vtoc* vtoc) {
  Handle h;
  if (vtoc == nullptr) {
    errno = EFAULT;
    return DSK_VT_ERROR;
  }
  if (!find_handle(fd, h)) {
    errno = ENOTTY;
    return DSK_VT_ERROR;
  }
  disksim::Disk d;
  if (int rc = medium_check(h, d)) {
    errno = rc;
    return rc == EIO && d.fail == disksim::Fail::Io ? DSK_VT_EIO : DSK_VT_ERROR;
  }
  // Checked before anything is written, so that the label can be read back and slice_range stays
  // within the disk.
  if (vtoc->v_nparts == 0 || !disksim::label_fits(*vtoc, d.blocks)) return DSK_VT_EINVAL;
  // The geometry stays what the disk was made with.
  return disksim::write_label_block(h.image_fd, *vtoc, d.geom) == 0 ? 0 : DSK_VT_EIO;
}
