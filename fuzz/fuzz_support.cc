// Helpers shared by the fuzz targets.
#include "fuzz_support.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fileio.h"
#include "noderoot.h"

namespace mdfuzz {

void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

namespace {

// The directories libFuzzer writes to, from the target's command line: the
// first corpus directory (new inputs) and where the artifacts go. The build
// and source trees are read-only inside a node, so these are bound in
// writable, or what the fuzzer finds would be lost.
std::vector<std::string> output_dirs() {
  std::string cmdline;
  if (mdsim::read_file_bounded("/proc/self/cmdline", 1u << 20, cmdline) != 0) return {};
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> dirs;
  auto add = [&](const std::string& path) {
    char real[PATH_MAX];
    struct stat st;
    if (realpath(path.c_str(), real) != nullptr && stat(real, &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(real);
  };
  bool corpus_seen = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
      std::string f = flag;
      if (a.compare(0, f.size(), f) != 0) continue;
      std::string path = a.substr(f.size());
      bool is_dir_prefix = f == "-artifact_prefix=" && !path.empty() && path.back() == '/';
      size_t slash = path.rfind('/');
      add(is_dir_prefix ? path : slash == std::string::npos ? "." : path.substr(0, slash + 1));
    }
    if (!a.empty() && a[0] != '-' && !corpus_seen) {
      struct stat st;
      if (stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        add(a);
        corpus_seen = true;
      }
    }
  }
  return dirs;
}

}  // namespace

void enter_private_node() {
  mdsim::NodeOptions opts;
  opts.syslog = false;  // the receiver would be a second thread
  for (const auto& d : output_dirs()) opts.binds.emplace_back(d, d);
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
