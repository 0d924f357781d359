// Hosts of a dgdctl command: locks, records, and waiting for a daemon.
#include "dgdctl_hosts.h"

#include <chrono>
#include <thread>

namespace dgdctl {
namespace {

// A supervised daemon is back well within this (its restart delay is at
// most 5 s); a host that is down or cut off is given up after it.
constexpr auto kHostWait = std::chrono::seconds(10);
constexpr auto kProbeEvery = std::chrono::milliseconds(100);

}  // namespace

bool no_answer(const md_error_t *ep) { return ep->errclass == MDEC_RPC; }

bool lost_lock(const md_error_t *ep) { return mdiserror(ep, MDEC_DS, MDE_DS_SET_UNLOCKED); }

bool wait_for(const std::string &host) {
  for (auto until = std::chrono::steady_clock::now() + kHostWait;;) {
    // A cached handle to a daemon that died is useless: connect afresh.
    metarpccloseall();
    md_error_t e = mdnullerror;
    if (clnt_nullproc(host.c_str(), &e) == 0) return true;
    mdclrerror(&e);
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kProbeEvery);
  }
}

Has record_of(const std::string &host, const char *name, md_set_record **sr, md_error_t *ep) {
  *sr = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    mdclrerror(ep);
    if (clnt_getset(host.c_str(), name, 0, sr, ep) == 0) return Has::kSet;
    if (mdiserror(ep, MDEC_VOID, MDE_NO_SET)) {
      mdclrerror(ep);
      return Has::kNone;
    }
    if (!no_answer(ep) || attempt > 0 || !wait_for(host)) break;
  }
  return Has::kUnknown;
}

bool Locks::lock(md_error_t *ep) {
  held_ = true;
  for (const auto &h : hosts_)
    if (clnt_lock_set(h.c_str(), sp_, ep) != 0) return false;
  return true;
}

bool Locks::relock(const std::string &host, md_error_t *ep) { return clnt_lock_set(host.c_str(), sp_, ep) == 0; }

void Locks::unlock() {
  if (!held_) return;
  held_ = false;
  md_error_t e = mdnullerror;
  for (const auto &h : hosts_) {
    if (clnt_unlock_set(h.c_str(), cl_get_setkey(sp_->setno, sp_->setname), &e) != 0) {
      mde_perror(&e, "unlock on %s", h.c_str());
      mdclrerror(&e);
    }
  }
  cl_set_setkey(nullptr);
}

}  // namespace dgdctl
