/*
 * Moves whole files between disk and a string, with errno values as results. Replacement fills a
 * temporary file through write_all and reaches the rename only if each earlier step succeeded.
 */
#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mdsim {

int read_file_bounded(const std::string& path, size_t max, std::string& text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  text.clear();
  char buf[4096];
  int rc = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after appending, so on EFBIG text holds the bytes read so far, more than max;
    // exactly max bytes pass.
    if (text.size() > max) {
      rc = EFBIG;
      break;
    }
  }
  close(fd);
  return rc;
}

namespace {

int write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write may take fewer bytes than asked, so the next one resumes at done.
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int replace_file(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // The mode given to open is cut by the umask and ignored for an existing file, hence fchmod.
  int rc = fchmod(fd, mode) == 0 ? write_all(fd, text) : errno;
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  if (close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
  if (rc != 0) {
    unlink(tmp.c_str());
    return rc;
  }
  // The rename itself is durable only once the directory is.
  auto slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/", "/x/a" gives "/x".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

}  // namespace mdsim
