// The daemon's cut points (dgd.h): how tests find out what a daemon killed
// at a given moment of a request leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dgd.h"

namespace dgd {
namespace {

// The first line of a hook file, or "" when there is none.
std::string hook_line(const char *file) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return {};
  buf[n] = '\0';
  return std::string(buf, std::strcspn(buf, "\n"));
}

void signal_if_named(const char *procedure) {
  std::string line = hook_line(kSignalFile);
  std::string prefix = std::string(procedure) + " ";
  if (line.compare(0, prefix.size(), prefix) != 0) return;
  long pid = 0, sig = 0;
  if (std::sscanf(line.c_str() + prefix.size(), "%ld %ld", &pid, &sig) != 2 || pid <= 1 || sig <= 0 || sig >= 65) return;
  unlink(kSignalFile);
  syslog(LOG_NOTICE, "signal point %s reached: signal %ld to %ld", procedure, sig, pid);
  kill(static_cast<pid_t>(pid), static_cast<int>(sig));
}

void cut_if_named(const char *procedure, const char *when) {
  std::string named = hook_line(kCutFile);
  if (named.empty()) return;
  if (named != std::string(procedure) + " " + when) return;
  unlink(kCutFile);
  syslog(LOG_NOTICE, "cut point %s reached: killing the daemon", named.c_str());
  raise(SIGKILL);
}

}  // namespace

CutPoint::CutPoint(const char *procedure) : procedure_(procedure) {
  signal_if_named(procedure_);
  cut_if_named(procedure_, "before");
}

bool CutPoint::refused(md_error_t *ep) {
  if (hook_line(kRefuseFile) != procedure_) return false;
  unlink(kRefuseFile);
  syslog(LOG_NOTICE, "refusal point %s reached", procedure_);
  std::string why = std::string("dgd ") + procedure_ + " refused on request";
  mdsyserror(ep, EPERM, why.c_str());
  return true;
}

CutPoint::~CutPoint() { cut_if_named(procedure_, "after"); }

}  // namespace dgd
