// Reservations under the cluster framework. When the plug-in says the
// framework owns reservations the library sends none; the daemon then acts
// for the framework on this node: at each check it reserves the drives of
// every set whose service has this node as primary, and gives up those of
// a set whose service has moved on, so that a planned switch-over finds
// them free. Drives the old primary still holds are taken from it only
// after a grace period: a live old primary releases them first, and only
// one that is gone or stuck loses them (and is fenced by its failfast).
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <cluster_framework.h>

#include "meta_base.h"
#include "meta_names.h"
#include "meta_sets.h"
#include "ownerd.h"
#include "plxkx_binding.h"

namespace ownerd {
namespace {

constexpr const char *kSetClass = "plx";
// How long a new primary leaves the old one to release the drives.
constexpr auto kGrace = std::chrono::seconds(5);
// A node that keeps the drives of a service it no longer masters writes
// beside the new primary: it goes down.
constexpr mhd_ff_mode_t kMode = MHD_FF_PANIC;
constexpr int kCheckMillis = 1000;

std::map<std::string, Clock::time_point> waiting;  // set -> first refused

bool framework_owns() {
  static int owns = -1;
  if (owns < 0) {
    (void)plxkx_bind_library();
    plxkx_version_t v = {0, 0, 0};
    owns = plxkx_version != nullptr && plxkx_version(&v) == 0 && v.major > 2 ? 1 : 0;
  }
  return owns == 1;
}

struct Service {
  std::string name;
  bool primary_here = false;
};

// The services of the sets and whether this node is each one's primary;
// false when the framework cannot say.
bool services(std::vector<Service> &out) {
  int self = 0;
  char *me = nullptr;
  if (kxconf_get_nodeid(nullptr, &self) != 0 || kxconf_get_nodename(self, &me) != 0) return false;
  std::unique_ptr<char, decltype(&std::free)> own_name(me, &std::free);
  kxconf_ds_t *list = nullptr;
  if (kxconf_get_ds_config(kSetClass, KXCONF_DS_BY_CLASS, &list) != 0) {
    kxconf_free_ds_config(list);
    return false;
  }
  bool ok = true;
  for (kxconf_ds_t *ds = list; ok && ds != nullptr; ds = ds->ds_next) {
    kxstat_ds_t *st = nullptr;
    if (ds->ds_name == nullptr || kxstat_get_ds_status(ds->ds_name, &st) != 0) {
      ok = false;
      break;
    }
    Service s{ds->ds_name};
    if (st->ds_state == KXSTAT_DS_ONLINE)
      for (kxstat_ds_node_t *n = st->ds_nodes; n != nullptr; n = n->dn_next)
        if (n->dn_state == KXSTAT_REPL_PRIMARY && n->dn_name != nullptr && std::strcmp(n->dn_name, me) == 0)
          s.primary_here = true;
    kxstat_free_ds_status(st);
    out.push_back(s);
  }
  kxconf_free_ds_config(list);
  return ok;
}

// The raw names of the set's drives as this node's set daemon knows them;
// false when it cannot say (a set this node is no host of included).
bool drives_of_set(const std::string &set, std::vector<std::string> &out) {
  md_error_t status = mdnullerror;
  // Drives come and go between checks: read them afresh.
  metaflushnames(1);
  mdsetname_t *sp = metasetname(set.c_str(), &status);
  md_drive_desc *dd = sp != nullptr ? metaget_drivedesc(sp, 1, &status) : nullptr;
  bool ok = mdisok(&status);
  for (; ok && dd != nullptr; dd = dd->dd_next)
    if (dd->dd_drive != nullptr && dd->dd_drive->rname != nullptr) out.emplace_back(dd->dd_drive->rname);
  mdclrerror(&status);
  return ok;
}

// Holds the set's drives and no others of it; MHD_E_OTHER_RESERVED while
// another node keeps one.
int hold(const std::string &set, const std::vector<std::string> &drives, bool preempt) {
  std::vector<char *> names;
  for (const std::string &d : drives) names.push_back(const_cast<char *>(d.c_str()));
  mhd_tkown_args_t args;
  std::memset(&args, 0, sizeof args);
  args.set.setname = const_cast<char *>(set.c_str());
  args.set.setdrives.setdrives_len = static_cast<u_int>(names.size());
  args.set.setdrives.setdrives_val = names.data();
  args.timeouts.mh_ff = kCheckMillis;
  args.ff_mode = kMode;
  args.options = MHD_PARTIAL_SET | (preempt ? MHD_PREEMPT : 0);
  mhd_error_t res;
  std::memset(&res, 0, sizeof res);
  if (!drives.empty()) take(args, &res);
  int rc = res.errnum;
  std::free(res.name);
  // Drives that left the set are given up.
  std::set<std::string> wanted(drives.begin(), drives.end());
  std::vector<std::string> gone;
  for (const std::string &d : held_drives(set))
    if (wanted.count(d) == 0) gone.push_back(d);
  if (!gone.empty()) give_up(set, gone);
  return rc;
}

void follow(const Service &s) {
  if (!s.primary_here) {
    waiting.erase(s.name);
    std::vector<std::string> drives = held_drives(s.name);
    if (drives.empty()) return;
    give_up(s.name, drives);
    syslog(LOG_NOTICE, "ownerd: set %s: reservations released, this node is no longer its primary", s.name.c_str());
    return;
  }
  std::vector<std::string> drives;
  if (!drives_of_set(s.name, drives)) return;
  auto w = waiting.find(s.name);
  bool preempt = w != waiting.end() && Clock::now() - w->second >= kGrace;
  bool had = !held_drives(s.name).empty();
  int rc = hold(s.name, drives, preempt);
  if (rc == MHD_E_OTHER_RESERVED) {
    if (w == waiting.end()) waiting[s.name] = Clock::now();
    return;
  }
  waiting.erase(s.name);
  if (rc != 0)
    syslog(LOG_WARNING, "ownerd: set %s: drives not reserved: %s", s.name.c_str(),
           rc == MHD_E_RESERVE_FAILED ? "none could be reached" : std::strerror(rc));
  else if (!had && !drives.empty())
    syslog(LOG_NOTICE, "ownerd: set %s: drives reserved for this node, its primary", s.name.c_str());
}

}  // namespace

void follow_framework() {
  if (!framework_owns()) return;
  std::vector<Service> list;
  // A framework that cannot answer changes nothing held.
  if (!services(list)) return;
  std::set<std::string> known;
  for (const Service &s : list) {
    known.insert(s.name);
    follow(s);
  }
  // Under the framework everything held is the framework's: a set whose
  // service is gone is no longer reserved.
  for (const std::string &set : held_sets())
    if (known.count(set) == 0) give_up(set, held_drives(set));
}

}  // namespace ownerd
