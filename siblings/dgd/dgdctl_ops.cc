// dgdctl's changes across hosts: creating a set, adding hosts to it and
// deleting it.
//
// create and addhosts are transactions. Each host is changed in turn, and a
// call that got no answer tells nothing about that host: a daemon killed
// right after its commit has the change, one killed before has not. So the
// end state is read back from every host (waiting for a restarted daemon)
// before success is reported, and on any failure every host is put back
// from what its record says, not from which calls seemed to work. Signals
// are deferred meanwhile and delivered once the hosts agree again.
// delete goes on past a host that fails and counts a host without the set
// as done, so that running it again finishes what a failure left.
#include "dgdctl_ops.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dgdctl_hosts.h"

namespace dgdctl {
namespace {

bool same_time(const md_timeval32_t &a, const md_timeval32_t &b) {
  return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

bool same_nodes(const md_node_nm_arr_t a, const md_node_nm_arr_t b) {
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    if (std::strcmp(a[i], b[i]) != 0) return false;
  return true;
}

bool lists(const md_set_record *sr, const std::string &host) {
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    if (host == sr->sr_nodes[i]) return true;
  return false;
}

std::vector<char *> c_strings(const std::vector<std::string> &v) {
  std::vector<char *> out;
  for (const auto &s : v) out.push_back(const_cast<char *>(s.c_str()));
  return out;
}

std::string joined(const std::vector<std::string> &v) {
  std::string s;
  for (const auto &x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// One transaction's failure: the first host that failed and why.
struct Failure {
  std::string host;
  md_error_t why = mdnullerror;
  bool failed() const { return !host.empty(); }
  void set(const std::string &h, md_error_t *ep) {
    if (failed()) return;
    host = h;
    mdstealerror(&why, ep);
  }
  void set(const std::string &h, const char *text) {
    if (failed()) return;
    host = h;
    mdsyserror(&why, EIO, text);
  }
};

// A deferred signal counts as a failure at the next step.
bool interrupted(Failure &f, const std::string &host) {
  if (!md_got_sig()) return false;
  f.set(host, "interrupted");
  return true;
}

// The end state the transaction must find on host: the set of this
// creation, complete, with these hosts.
bool complete_on(const std::string &host, const char *name, const md_timeval32_t &ctime,
                 const md_node_nm_arr_t nodes, Failure &f) {
  md_error_t e = mdnullerror;
  md_set_record *sr = nullptr;
  Has has = record_of(host, name, &sr, &e);
  if (has == Has::kUnknown) {
    f.set(host, &e);
    return false;
  }
  bool ok = has == Has::kSet && same_time(sr->sr_ctime, ctime) && (sr->sr_flags & SR_STATE_OK) != 0 &&
            same_nodes(sr->sr_nodes, nodes);
  if (sr != nullptr) free_sr(sr);
  if (!ok) f.set(host, has == Has::kNone ? "the set is missing there" : "the set is not complete there");
  return ok;
}

// Removes this creation of the set from host, if the host has it.
bool undo_create(const std::string &host, mdsetname_t *sp, const md_timeval32_t &ctime, Locks &locks) {
  md_error_t e = mdnullerror;
  md_set_record *sr = nullptr;
  Has has = record_of(host, sp->setname, &sr, &e);
  bool ours = has == Has::kSet && same_time(sr->sr_ctime, ctime);
  if (sr != nullptr) free_sr(sr);
  if (has == Has::kUnknown) {
    mde_perror(&e, "cannot read the set on %s", host.c_str());
    return false;
  }
  if (!ours) return true;
  if (with_retry(host, locks, &e, [&](md_error_t *ep) { return clnt_delset(host.c_str(), sp, ep); }) == 0 ||
      mdiserror(&e, MDEC_VOID, MDE_NO_SET))
    return true;
  mde_perror(&e, "cannot remove set %s from %s", sp->setname, host.c_str());
  return false;
}

// Takes the new hosts out of host's record again, if it lists them.
bool undo_addhosts(const std::string &host, mdsetname_t *sp, const md_timeval32_t &ctime,
                   const std::vector<std::string> &added, Locks &locks) {
  md_error_t e = mdnullerror;
  md_set_record *sr = nullptr;
  Has has = record_of(host, sp->setname, &sr, &e);
  std::vector<std::string> listed;
  if (has == Has::kSet && same_time(sr->sr_ctime, ctime))
    for (const auto &a : added)
      if (lists(sr, a)) listed.push_back(a);
  if (sr != nullptr) free_sr(sr);
  if (has == Has::kUnknown) {
    mde_perror(&e, "cannot read the set on %s", host.c_str());
    return false;
  }
  if (listed.empty()) return true;
  std::vector<char *> v = c_strings(listed);
  if (with_retry(host, locks, &e, [&](md_error_t *ep) {
        return clnt_delhosts(host.c_str(), sp, static_cast<int>(v.size()), v.data(), ep);
      }) == 0)
    return true;
  mde_perror(&e, "cannot take %s out of set %s on %s", joined(listed).c_str(), sp->setname, host.c_str());
  return false;
}

// Reports the failure and what the roll-back left.
void report(const char *what, const char *name, Failure &f, const std::vector<std::string> &not_undone) {
  mde_perror(&f.why, "%s of set %s failed on %s", what, name, f.host.c_str());
  mdclrerror(&f.why);
  if (not_undone.empty())
    std::fprintf(stderr, "%s: %s of set %s rolled back on every host\n", myname, what, name);
  else
    std::fprintf(stderr, "%s: %s of set %s not rolled back on %s\n", myname, what, name, joined(not_undone).c_str());
}

// Leaves roll-back mode, delivering a signal that came meanwhile.
void end_rollback_mode() { md_rb_sig_handling_off(md_got_sig(), md_which_sig()); }

// Runs step on each host in turn until one fails or a signal is pending.
template <typename Step>
void on_each(const std::vector<std::string> &hosts, Failure &f, Step step) {
  for (const auto &h : hosts) {
    if (f.failed() || interrupted(f, h)) return;
    md_error_t e = mdnullerror;
    if (step(h, &e) != 0) f.set(h, &e);
  }
}

// One transaction across hosts: in roll-back mode, under the set lock on
// every host, steps; when they fail, undo puts every host back (listing
// those it could not) and the failure is reported. The exit status.
template <typename Steps, typename Undo>
int transaction(const char *what, mdsetname_t *sp, const std::vector<std::string> &hosts, Steps steps, Undo undo) {
  md_rb_sig_handling_on();
  Locks locks(sp, hosts);
  md_error_t e = mdnullerror;
  Failure f;
  if (!locks.lock(&e)) {
    mde_perror(&e, "lock");
  } else {
    steps(f);
    if (!f.failed()) {
      locks.unlock();
      end_rollback_mode();
      return 0;
    }
    // A restarted daemon has lost the lock: take it again everywhere.
    (void)locks.lock(&e);
    mdclrerror(&e);
    std::vector<std::string> not_undone;
    undo(locks, not_undone);
    report(what, sp->setname, f, not_undone);
  }
  locks.unlock();
  end_rollback_mode();
  return 1;
}

}  // namespace

int create(const char *name, set_t setno, const std::vector<std::string> &hosts) {
  md_node_nm_arr_t nodes = {};
  for (size_t i = 0; i < hosts.size(); ++i) std::strcpy(nodes[i], hosts[i].c_str());
  mdsetname_t *sp = metafakesetname(setno, name);
  struct timeval now;
  gettimeofday(&now, nullptr);
  const md_timeval32_t ctime = {static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_usec)};

  auto steps = [&](Failure &f) {
    on_each(hosts, f, [&](const std::string &h, md_error_t *ep) {
      return clnt_createset(h.c_str(), sp, nodes, ctime, 1, ep);
    });
    // Complete on every host: the state goes from adding to ok. The call
    // forgives a host that does not answer; the check after it does not.
    on_each(hosts, f, [&](const std::string &h, md_error_t *ep) {
      metaflushsetname(sp);
      return clnt_upd_sr_flags(h.c_str(), sp, SR_STATE_OK, ep);
    });
    for (size_t i = 0; !f.failed() && i < hosts.size(); ++i) complete_on(hosts[i], name, ctime, nodes, f);
  };
  auto undo = [&](Locks &locks, std::vector<std::string> &not_undone) {
    for (const auto &h : hosts)
      if (!undo_create(h, sp, ctime, locks)) not_undone.push_back(h);
  };
  int rc = transaction("create", sp, hosts, steps, undo);
  if (rc == 0) std::printf("set %s (number %u) created on %zu hosts\n", name, setno, hosts.size());
  return rc;
}

int addhosts(const char *name, const std::vector<std::string> &added) {
  md_error_t e = mdnullerror;
  md_set_record *sr = nullptr;
  if (record_of(mynode(), name, &sr, &e) != Has::kSet) {
    if (mdisok(&e)) mderror(&e, MDE_NO_SET, name);
    mde_perror(&e, "");
    return 1;
  }
  const set_t setno = sr->sr_setno;
  const md_timeval32_t ctime = sr->sr_ctime;
  const u_long genid = sr->sr_genid;
  const bool has_drives = sr->sr_drivechain != nullptr;
  md_node_nm_arr_t nodes;
  std::memcpy(nodes, sr->sr_nodes, sizeof nodes);
  free_sr(sr);
  if (has_drives) {
    std::fprintf(stderr, "%s: set %s has drives; hosts are added only to sets without drives\n", myname, name);
    return 1;
  }
  std::vector<std::string> old_hosts;
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    if (nodes[i][0] != '\0') old_hosts.push_back(nodes[i]);
  // The new hosts take the lowest free sides, in order, as the daemons do.
  for (const auto &a : added) {
    bool known = std::count(added.begin(), added.end(), a) > 1;
    int slot = -1;
    for (int i = 0; i < MD_MAX_SIDES && slot < 0; ++i) {
      known = known || a == nodes[i];
      if (nodes[i][0] == '\0') slot = i;
    }
    if (known || slot < 0 || a.size() >= MD_MAX_NODENAME) {
      std::fprintf(stderr, "%s: %s: %s\n", myname, a.c_str(),
                   known ? "already a host of the set, or given twice" : "no room for it in the set");
      return 1;
    }
    std::strcpy(nodes[slot], a.c_str());
  }
  mdsetname_t *sp = metafakesetname(setno, name);
  std::vector<std::string> all = old_hosts;
  all.insert(all.end(), added.begin(), added.end());
  std::vector<char *> added_v = c_strings(added);

  auto steps = [&](Failure &f) {
    on_each(old_hosts, f, [&](const std::string &h, md_error_t *ep) {
      return clnt_addhosts(h.c_str(), sp, static_cast<int>(added_v.size()), added_v.data(), ep);
    });
    on_each(added, f, [&](const std::string &h, md_error_t *ep) {
      return clnt_createset(h.c_str(), sp, nodes, ctime, genid, ep);
    });
    on_each(added, f, [&](const std::string &h, md_error_t *ep) {
      metaflushsetname(sp);
      return clnt_upd_sr_flags(h.c_str(), sp, SR_STATE_OK, ep);
    });
    for (size_t i = 0; !f.failed() && i < all.size(); ++i) complete_on(all[i], name, ctime, nodes, f);
  };
  auto undo = [&](Locks &locks, std::vector<std::string> &not_undone) {
    for (const auto &h : added)
      if (!undo_create(h, sp, ctime, locks)) not_undone.push_back(h);
    for (const auto &h : old_hosts)
      if (!undo_addhosts(h, sp, ctime, added, locks)) not_undone.push_back(h);
  };
  int rc = transaction("adding hosts", sp, all, steps, undo);
  if (rc == 0) std::printf("set %s: %s added\n", name, joined(added).c_str());
  return rc;
}

int remove(const char *name, const std::vector<std::string> &hosts) {
  // The set's number, from the first host that has the set.
  md_error_t e = mdnullerror;
  set_t setno = 0;
  for (size_t i = 0; setno == 0 && i < hosts.size(); ++i) {
    md_set_record *sr = nullptr;
    Has has = record_of(hosts[i], name, &sr, &e);
    if (has == Has::kSet) setno = sr->sr_setno;
    if (sr != nullptr) free_sr(sr);
    mdclrerror(&e);
  }
  if (setno == 0) {
    std::fprintf(stderr, "%s: set %s: no host given has it, or none answers\n", myname, name);
    return 1;
  }
  mdsetname_t *sp = metafakesetname(setno, name);
  Locks locks(sp, hosts);
  if (!locks.lock(&e)) {
    mde_perror(&e, "lock");
    return 1;
  }
  int rc = 0;
  for (const auto &h : hosts) {
    if (with_retry(h, locks, &e, [&](md_error_t *ep) { return clnt_delset(h.c_str(), sp, ep); }) == 0) continue;
    if (mdiserror(&e, MDEC_VOID, MDE_NO_SET)) {
      std::printf("set %s: already gone from %s\n", name, h.c_str());
      mdclrerror(&e);
      continue;
    }
    mde_perror(&e, "delete on %s", h.c_str());
    mdclrerror(&e);
    rc = 1;
  }
  return rc;
}

}  // namespace dgdctl
