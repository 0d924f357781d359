// The hosts of one dgdctl command: locking them, reading their record of a
// set, and waiting for a daemon that stopped answering in mid-command (its
// supervisor restarts it; the restarted daemon has lost the set lock).
#pragma once

#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_sets.h"

namespace dgdctl {

// What a host's daemon says about a set.
enum class Has { kNone, kSet, kUnknown };

// True for a failure of the call itself (no answer), after which the
// outcome on that host is not known.
bool no_answer(const md_error_t *ep);

// Waits until host's daemon answers again, up to a bound; true when it does.
bool wait_for(const std::string &host);

// Host's record of the set named name. kSet fills *sr (release it with
// free_sr); kUnknown (with ep filled) when the host does not answer even
// after waiting for it, or cannot read its records.
Has record_of(const std::string &host, const char *name, md_set_record **sr, md_error_t *ep);

// The set lock on every host of a command, under one key. A host that
// cannot be reached does not stop the locking (its calls fail later).
class Locks {
 public:
  Locks(mdsetname_t *sp, std::vector<std::string> hosts) : sp_(sp), hosts_(std::move(hosts)) {}
  ~Locks() { unlock(); }
  Locks(const Locks &) = delete;
  Locks &operator=(const Locks &) = delete;

  // false with ep filled when a host refuses (another holds the lock).
  bool lock(md_error_t *ep);
  // Takes the lock again on one host, as a restarted daemon needs.
  bool relock(const std::string &host, md_error_t *ep);
  void unlock();

 private:
  mdsetname_t *sp_;
  std::vector<std::string> hosts_;
  bool held_ = false;
};

// The daemon answers but holds no lock: it was restarted since it was locked.
bool lost_lock(const md_error_t *ep);

// Runs call on host; when the daemon did not answer (waiting for it) or has
// lost the lock, takes the lock there again and runs call once more. The
// second answer stands.
template <typename Call>
int with_retry(const std::string &host, Locks &locks, md_error_t *ep, Call call) {
  if (call(ep) == 0) return 0;
  if (!lost_lock(ep) && !(no_answer(ep) && wait_for(host))) return -1;
  md_error_t e = mdnullerror;
  if (!locks.relock(host, &e)) {
    mdclrerror(ep);
    mdstealerror(ep, &e);
    return -1;
  }
  mdclrerror(ep);
  return call(ep);
}

}  // namespace dgdctl
