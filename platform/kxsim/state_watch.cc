// One notification instance per process watches the directories of the
// files (by name, so that a file replaced by rename is still covered), and
// the process's mount table is watched beside it, since a mount over one of
// the directories changes what the paths name without touching any file.
// The caller serialises calls.
#include "state_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine_client.h"
#include "kxsim_admin.h"
#include "simdev.h"

namespace kxsim {
namespace {

constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Events about the watch itself rather than a file in the directory.
constexpr uint32_t kLost = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

struct Watched {
  std::string dir, name;
};

const std::vector<Watched>& watched() {
  static const std::vector<Watched> files = [] {
    std::vector<Watched> v;
    for (std::string path : {std::string(KXSIM_NODEID_FILE), std::string(KXSIM_FRAMEWORK_FILE),
                             std::string(MDSIM_CLUSTER_DIR) + "/state"}) {
      auto slash = path.rfind('/');
      v.push_back({path.substr(0, slash ? slash : 1), path.substr(slash + 1)});
    }
    return v;
  }();
  return files;
}

int notify_fd = -1;
int mounts_fd = -1;
bool armed = false;

void disarm() {
  if (notify_fd >= 0) close(notify_fd);
  if (mounts_fd >= 0) close(mounts_fd);
  notify_fd = mounts_fd = -1;
  armed = false;
}

// A child after fork shares the parent's notification queue: reading it
// would take the parent's notifications away. The child starts its own.
void in_child() { disarm(); }

bool relevant(const inotify_event& e) {
  if ((e.mask & kLost) || e.len == 0) return true;
  for (const auto& w : watched())
    if (std::strcmp(e.name, w.name.c_str()) == 0) return true;
  return false;
}

// Reads every pending notification; true when one of them concerns the
// watched files.
bool drain_changed() {
  alignas(inotify_event) char buf[8192];
  bool changed = false;
  for (;;) {
    ssize_t n = read(notify_fd, buf, sizeof buf);
    if (n <= 0) return changed || (n < 0 && errno != EAGAIN);
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      changed = changed || relevant(*e);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

}  // namespace

bool watch_arm() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, in_child); });
  disarm();
  notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_fd < 0) return false;
  for (const auto& w : watched()) {
    if (inotify_add_watch(notify_fd, w.dir.c_str(), kEvents) < 0) {
      disarm();
      return false;
    }
  }
  // Reports a change of the mount table made after it was opened.
  mounts_fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mounts_fd < 0) {
    disarm();
    return false;
  }
  armed = true;
  return true;
}

bool watch_quiet() {
  if (!armed) return false;
  pollfd fds[2] = {{notify_fd, POLLIN, 0}, {mounts_fd, POLLPRI, 0}};
  int n = poll(fds, 2, 0);
  if (n == 0) return true;
  // Closed behind this code's back: the numbers are no longer its own.
  if ((fds[0].revents | fds[1].revents) & POLLNVAL) {
    notify_fd = mounts_fd = -1;
    armed = false;
    return false;
  }
  bool quiet = n > 0 && fds[1].revents == 0 && (fds[0].revents & ~POLLIN) == 0 && !drain_changed();
  if (!quiet) disarm();
  return quiet;
}

}  // namespace kxsim
