// Helpers shared by the fuzz targets.
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "fileio.h"
#include "noderoot.h"

namespace mdfuzz {

void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

void enter_private_node() {
  mdsim::NodeOptions opts;
  opts.syslog = false;  // the receiver would be a second thread
  char* cwd = getcwd(nullptr, 0);
  if (mdsim::enter_node(opts) != 0) fail("cannot enter a node root (the fuzz targets need root)");
  // Inputs and corpus directories named relative to where the target was
  // started are found there again (the node starts in its root).
  if (cwd != nullptr && chdir(cwd) != 0) fail("cannot return to the starting directory");
  free(cwd);
}

void put_file(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create a file in the node root");
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) fail("cannot write a file in the node root");
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void put_file(const std::string& path, const std::string& text) {
  put_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string get_file(const std::string& path) {
  std::string text;
  if (mdsim::read_file_bounded(path, 64u << 20, text) != 0) fail("cannot read back a file in the node root");
  return text;
}

}  // namespace mdfuzz
