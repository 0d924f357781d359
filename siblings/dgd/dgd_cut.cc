// The daemon's cut points (dgd.h): how tests find out what a daemon killed
// at a given moment of a request leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "dgd.h"

namespace dgd {
namespace {

void cut_if_named(const char *procedure, const char *when) {
  int fd = open(kCutFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return;
  buf[n] = '\0';
  std::string named(buf, std::strcspn(buf, "\n"));
  if (named != std::string(procedure) + " " + when) return;
  unlink(kCutFile);
  syslog(LOG_NOTICE, "cut point %s reached: killing the daemon", named.c_str());
  raise(SIGKILL);
}

}  // namespace

CutPoint::CutPoint(const char *procedure) : procedure_(procedure) { cut_if_named(procedure_, "before"); }

CutPoint::~CutPoint() { cut_if_named(procedure_, "after"); }

}  // namespace dgd
