// Client handles of the set daemon, cached per host. A set operation makes
// several calls to every host of a set within seconds; a handle is reused
// for 20 seconds after it was made, which bounds how long a handle to a
// restarted daemon can go stale.
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dgd_prot.h"
#include "meta_base.h"
#include "rpc_connect.h"

namespace {

constexpr long kReuseSeconds = 20;
constexpr int kGrowBy = 10;
// Longest wait for the daemon's address and connection when a handle is made.
constexpr long kCreateSeconds = 10;

struct handle_entry {
  char *host;              // owned
  struct timeval created;  // when the handle was made
  CLIENT *clntp;           // or none
};

// NULL-terminated table of entries, with room for capacity of them.
handle_entry **handle_cache = nullptr;
int entries = 0;
int capacity = 0;

void destroy_handle(CLIENT *clntp) {
  if (clntp->cl_auth != nullptr) auth_destroy(clntp->cl_auth);
  clnt_destroy(clntp);
}

handle_entry *append_entry(const char *host) {
  if (entries == capacity) {
    capacity += kGrowBy;
    handle_cache = static_cast<handle_entry **>(Realloc(handle_cache, (capacity + 1) * sizeof(handle_entry *)));
    std::fill(handle_cache + entries, handle_cache + capacity + 1, nullptr);
  }
  auto *e = static_cast<handle_entry *>(Zalloc(sizeof(handle_entry)));
  e->host = Strdup(host);
  handle_cache[entries++] = e;
  return e;
}

// The first entry of host without a handle, else a new one.
handle_entry *free_entry(const char *host) {
  for (int i = 0; i < entries; ++i)
    if (handle_cache[i]->clntp == nullptr && std::strcmp(handle_cache[i]->host, host) == 0) return handle_cache[i];
  return append_entry(host);
}

int set_timeout(CLIENT *clntp, const char *host, long seconds, md_error_t *ep) {
  struct timeval tv = {seconds, 0};
  if (!clnt_control(clntp, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv)))
    return mdrpcerror(ep, clntp, host, "dgd client set timeout");
  return 0;
}

}  // namespace

extern "C" {

CLIENT *metarpcopen(const char *hostname, long time_out, md_error_t *ep) {
  mdclrerror(ep);
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) {
    mdsyserror(ep, errno, "gettimeofday()");
    return nullptr;
  }
  for (int i = 0; i < entries; ++i) {
    handle_entry *e = handle_cache[i];
    if (e->clntp == nullptr || std::strcmp(e->host, hostname) != 0) continue;
    if (now.tv_sec - e->created.tv_sec <= kReuseSeconds) {
      if (set_timeout(e->clntp, hostname, time_out, ep) != 0) return nullptr;
      return e->clntp;
    }
    destroy_handle(e->clntp);
    e->clntp = nullptr;
  }
  struct timeval create_tv = {std::min(time_out, kCreateSeconds), 0};
  CLIENT *clntp = rpcconn_create(hostname, MDRPC_PROG, MDRPC_VERS, &create_tv);
  if (clntp == nullptr) {
    // The daemon would only refuse a call from an ordinary port: say why.
    if (rpcconn_out_of_reserved_ports()) {
      mdsyserror(ep, EADDRINUSE, hostname);
      mderrorextra(ep, "dgd client create: no reserved port is free");
    } else {
      mdrpccreateerror(ep, hostname, "dgd client create");
    }
    free_entry(hostname);
    return nullptr;
  }
  if (clntp->cl_auth != nullptr) auth_destroy(clntp->cl_auth);
  clntp->cl_auth = authunix_create_default();
  // What a daemon answers is decoded into this process's memory.
  (void)rpcconn_bound_replies(clntp, MDRPC_MAX_REPLY);
  handle_entry *e = free_entry(hostname);
  e->clntp = clntp;
  e->created = now;
  if (set_timeout(clntp, hostname, time_out, ep) != 0) return nullptr;
  return clntp;
}

void metarpcclose(CLIENT * /* clntp */) {
  // Handles live in the cache until metarpccloseall.
}

void metarpc_drop(CLIENT *clntp) {
  for (int i = 0; i < entries; ++i) {
    if (handle_cache[i]->clntp != clntp) continue;
    destroy_handle(clntp);
    handle_cache[i]->clntp = nullptr;
    return;
  }
}

void metarpccloseall(void) {
  for (int i = 0; i < entries; ++i) {
    if (handle_cache[i]->clntp != nullptr) destroy_handle(handle_cache[i]->clntp);
    Free(handle_cache[i]->host);
    Free(handle_cache[i]);
  }
  Free(handle_cache);
  handle_cache = nullptr;
  entries = 0;
  capacity = 0;
}

int metarpc_cache_entries(metarpc_cache_entry_t *out, int max, int *slotsp) {
  for (int i = 0; i < entries && i < max; ++i) {
    out[i].host = handle_cache[i]->host;
    out[i].created = handle_cache[i]->created;
    out[i].clntp = handle_cache[i]->clntp;
  }
  if (slotsp != nullptr) *slotsp = capacity;
  return entries;
}

}  // extern "C"
