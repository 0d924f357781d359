// The reservations this node holds, kept alive by re-reading them: a drive
// another node now holds is lost, and its set's failfast mode says what
// happens then. A drive nobody holds any more is reserved again.
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include <disk_services.h>

#include "ownerd.h"
#include "ownerd_held.h"

namespace ownerd {
namespace {

constexpr int kMinCheckMillis = 100;

HeldSets held;  // by set name
bool held_loaded = false;

// What a restarted daemon took over from the one before it.
void take_over() {
  if (held_loaded) return;
  held_loaded = true;
  if (int rc = load_held(held)) syslog(LOG_WARNING, "ownerd: %s: %s", kHeldFile, std::strerror(rc));
}

void remember() {
  if (int rc = save_held(held)) syslog(LOG_ERR, "ownerd: %s: %s", kHeldFile, std::strerror(rc));
}

class Drive {
 public:
  explicit Drive(const std::string &name) : fd_(open_drive(name)), err_(fd_ < 0 ? errno : 0) {}
  ~Drive() {
    if (fd_ >= 0) dsk_close(fd_);
  }
  Drive(const Drive &) = delete;
  Drive &operator=(const Drive &) = delete;
  // 0, or the errno of the open or of the request.
  int request(unsigned long cmd) {
    if (fd_ < 0) return err_;
    return dsk_ioctl(fd_, cmd, nullptr) < 0 ? errno : 0;
  }
  // 1 when another node holds the disk, 0 when not, else -errno.
  int other_holds() {
    if (fd_ < 0) return -err_;
    int rc = dsk_ioctl(fd_, DSK_IOC_MHSTATUS, nullptr);
    return rc < 0 ? -errno : rc;
  }

 private:
  int fd_;
  int err_;
};

int reserve(const std::string &name) {
  int rc = Drive(name).request(DSK_IOC_TKOWN);
  return rc == EBUSY ? MHD_E_OTHER_RESERVED : rc;
}

// Takes a drive another node holds from it; that node finds it lost at
// its next renewal.
int seize(const std::string &set, const std::string &name) {
  int rc = reserve(name);
  if (rc != MHD_E_OTHER_RESERVED) return rc;
  rc = Drive(name).request(DSK_IOC_PREEMPT);
  if (rc == 0) syslog(LOG_NOTICE, "ownerd: %s (set %s) taken from the node that held it", name.c_str(), set.c_str());
  return rc;
}

void give_back(const std::string &name) { (void)Drive(name).request(DSK_IOC_RELEASE); }

void answer(mhd_error_t *res, int errnum, const std::string &name) {
  res->errnum = errnum;
  res->name = errnum != 0 ? strdup(name.c_str()) : nullptr;
}

std::vector<std::string> drives_of(const mhd_set_t &set) {
  std::vector<std::string> v;
  for (u_int i = 0; i < set.setdrives.setdrives_len; ++i)
    if (set.setdrives.setdrives_val[i] != nullptr) v.emplace_back(set.setdrives.setdrives_val[i]);
  return v;
}

const char *mode_name(mhd_ff_mode_t m) {
  static const char *const kNames[] = {"none", "driver", "debug", "halt", "panic"};
  return m >= MHD_FF_NONE && m <= MHD_FF_PANIC ? kNames[m] : "driver";
}

// A machine whose reservation is gone must stop writing at once: in halt
// and panic mode the node goes down as a crashed machine does, every
// process killed together without a chance to write anything more.
[[noreturn]] void node_down(const std::string &set, const std::string &drive, mhd_ff_mode_t mode) {
  syslog(LOG_CRIT, "ownerd: reservation of %s (set %s) lost: failfast %s", drive.c_str(), set.c_str(),
         mode_name(mode));
  closelog();
  (void)kill(-1, SIGKILL);
  _exit(1);
}

void lost(const std::string &set, const std::string &drive, mhd_ff_mode_t mode) {
  switch (mode) {
    case MHD_FF_HALT:
    case MHD_FF_PANIC:
      node_down(set, drive, mode);
    case MHD_FF_DEBUG:
      syslog(LOG_DEBUG, "ownerd: reservation of %s (set %s) lost", drive.c_str(), set.c_str());
      break;
    default:
      // The disk itself refuses this node's I/O from now on.
      syslog(LOG_WARNING, "ownerd: reservation of %s (set %s) lost: failfast %s", drive.c_str(), set.c_str(),
             mode_name(mode));
      break;
  }
}

}  // namespace

void take(const mhd_tkown_args_t &args, mhd_error_t *res) {
  take_over();
  std::string set = args.set.setname != nullptr ? args.set.setname : "";
  bool partial = (args.options & MHD_PARTIAL_SET) != 0;
  bool preempt = (args.options & MHD_PREEMPT) != 0;
  std::vector<std::string> taken;
  int first_err = 0;
  std::string first_name;
  bool other = false;
  std::string other_name;
  for (const std::string &d : drives_of(args.set)) {
    int rc = preempt ? seize(set, d) : reserve(d);
    if (rc == 0) {
      taken.push_back(d);
    } else if (rc == MHD_E_OTHER_RESERVED) {
      if (!other) other_name = d;
      other = true;
    } else if (first_err == 0) {
      first_err = rc;
      first_name = d;
    }
  }
  // Another node's reservation always refuses; a drive that cannot be
  // reached is passed over for a partial set as long as one is reserved.
  int result = 0;
  std::string name;
  if (other) {
    result = MHD_E_OTHER_RESERVED;
    name = other_name;
  } else if (first_err != 0 && !(partial && !taken.empty())) {
    result = taken.empty() && partial ? MHD_E_RESERVE_FAILED : first_err;
    name = first_name;
  }
  if (result != 0) {
    Held *h = held.count(set) != 0 ? &held[set] : nullptr;
    for (const std::string &d : taken)
      if (h == nullptr || h->drives.count(d) == 0) give_back(d);
    answer(res, result, name);
    return;
  }
  Held &h = held[set];
  h.drives.insert(taken.begin(), taken.end());
  h.mode = args.ff_mode;
  h.check_millis = std::max(kMinCheckMillis, args.timeouts.mh_ff);
  remember();
  answer(res, 0, "");
}

void release(const mhd_relown_args_t &args, mhd_error_t *res) {
  take_over();
  std::string set = args.set.setname != nullptr ? args.set.setname : "";
  auto it = held.find(set);
  int first_err = 0;
  std::string first_name;
  for (const std::string &d : drives_of(args.set)) {
    if (it != held.end()) it->second.drives.erase(d);
    int rc = Drive(d).request(DSK_IOC_RELEASE);
    // Another node's reservation is not this node's to give up.
    if (rc != 0 && rc != EACCES && first_err == 0) {
      first_err = rc;
      first_name = d;
    }
  }
  if (it != held.end() && it->second.drives.empty()) held.erase(it);
  remember();
  answer(res, first_err, first_name);
}

std::vector<DriveAnswer> status(const mhd_set_t &set) {
  std::vector<DriveAnswer> out;
  for (const std::string &d : drives_of(set)) {
    int rc = Drive(d).other_holds();
    out.push_back({d, rc == 1 ? MHD_E_OTHER_RESERVED : (rc < 0 ? -rc : 0)});
  }
  return out;
}

std::vector<std::string> held_sets() {
  take_over();
  std::vector<std::string> v;
  for (const auto &[set, h] : held) v.push_back(set);
  return v;
}

std::vector<std::string> held_drives(const std::string &set) {
  take_over();
  auto it = held.find(set);
  if (it == held.end()) return {};
  return {it->second.drives.begin(), it->second.drives.end()};
}

void give_up(const std::string &set, const std::vector<std::string> &drives) {
  std::vector<char *> names;
  for (const std::string &d : drives) names.push_back(const_cast<char *>(d.c_str()));
  mhd_relown_args_t args;
  std::memset(&args, 0, sizeof args);
  args.set.setname = const_cast<char *>(set.c_str());
  args.set.setdrives.setdrives_len = static_cast<u_int>(names.size());
  args.set.setdrives.setdrives_val = names.data();
  mhd_error_t res;
  std::memset(&res, 0, sizeof res);
  release(args, &res);
  std::free(res.name);
}

Clock::duration renew() {
  take_over();
  // Before the renewal: a set released here cannot be found lost.
  follow_framework();
  bool changed = false;
  int next = 1000;
  for (auto it = held.begin(); it != held.end();) {
    Held &h = it->second;
    next = std::min(next, h.check_millis);
    for (auto d = h.drives.begin(); d != h.drives.end();) {
      int rc = reserve(*d);
      if (rc == MHD_E_OTHER_RESERVED) {
        lost(it->first, *d, h.mode);
        d = h.drives.erase(d);
        changed = true;
      } else {
        ++d;
      }
    }
    it = h.drives.empty() ? held.erase(it) : std::next(it);
  }
  if (changed) remember();
  return std::chrono::milliseconds(next);
}

}  // namespace ownerd
