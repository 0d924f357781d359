// Client handles to the node daemons, kept per host and reused across calls
// within a process: a burst of proxied commands or bindings then costs one
// connection, and one reserved port, per peer instead of one per call.
//
// A handle is taken out of the cache for the length of a call, so that the
// per-node binding threads never share one. It goes back after a call that
// went through and is closed after one that failed; the next handle to that
// host asks the binder afresh, which follows a daemon that was restarted on
// another port. A kept handle is only reused while the daemon cannot have
// dropped it for idleness, and when its connection shows no hang-up.
#include <poll.h>
#include <rpc/rpc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <mutex>
#include <string>
#include <vector>

#include "mdc_errors.h"
#include "plx_internal.h"
#include "rpc_connect.h"

extern "C" char* mynode(void);

namespace plx {
namespace {

using Clock = std::chrono::steady_clock;

// Creating a client asks the binder and connects; neither may hang on a
// node that does not answer.
constexpr timeval kCreateTimeout{25, 0};
// The daemon cuts off a connection idle for 20 seconds; a handle idle for
// less than this is still open there.
constexpr auto kReuseIdle = std::chrono::seconds(10);

struct Kept {
  std::string host;
  CLIENT* cl;
  int fd;
  pid_t pid;  // a child after fork must not talk on its parent's connection
  Clock::time_point used;
};

std::mutex cache_lock;
// Never destroyed: handles still kept at exit stay reachable, and the
// connections end with the process.
std::vector<Kept>& cache = *new std::vector<Kept>;

void destroy(CLIENT* cl) {
  if (cl->cl_auth) auth_destroy(cl->cl_auth);
  cl->cl_auth = nullptr;
  clnt_destroy(cl);
}

// Whether the connection is still as the last call left it: nothing to
// read, no hang-up, no error. Anything else means the daemon closed it.
bool still_open(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) == 0;
}

// The kept handle of host, taken out of the cache, or null.
CLIENT* take_kept(const std::string& host, int& fd) {
  CLIENT* found = nullptr;
  std::vector<CLIENT*> stale;
  {
    std::lock_guard<std::mutex> hold(cache_lock);
    auto now = Clock::now();
    pid_t self = getpid();
    for (auto it = cache.begin(); it != cache.end();) {
      bool mine = it->pid == self;
      if (mine && !found && it->host == host && now - it->used < kReuseIdle) {
        found = it->cl;
        fd = it->fd;
      } else if (mine && (it->host != host || now - it->used < kReuseIdle)) {
        ++it;
        continue;
      } else {
        stale.push_back(it->cl);
      }
      it = cache.erase(it);
    }
  }
  // A handle inherited through fork is only closed here: the parent's
  // connection stays open as long as the parent holds it.
  for (CLIENT* cl : stale) destroy(cl);
  if (found && !still_open(fd)) {
    destroy(found);
    found = nullptr;
  }
  return found;
}

CLIENT* create(const char* host, int& fd) {
  CLIENT* cl = rpcconn_create(host, MDC_PROG, MDC_VERS, &kCreateTimeout);
  if (!cl) {
    if (rpcconn_out_of_reserved_ports())
      std::fprintf(stderr, dgettext(MDC_TEXT_DOMAIN, "%s: no reserved port is free to reach the node daemon\n"),
                   host);
    else if (rpc_createerr.cf_stat != RPC_PROGNOTREGISTERED)
      clnt_pcreateerror(host);
    return nullptr;
  }
  AUTH* auth = authunix_create_default();
  if (!auth || !clnt_control(cl, CLGET_FD, reinterpret_cast<char*>(&fd)) || fd < 0) {
    if (auth) auth_destroy(auth);
    destroy(cl);
    return nullptr;
  }
  if (cl->cl_auth) auth_destroy(cl->cl_auth);
  cl->cl_auth = auth;
  return cl;
}

}  // namespace

bool take_handle(const char* host, NodeHandle& h) {
  h = {};
  if (!host || !*host) host = mynode();
  char* copy = strdup(host);
  if (!copy) return false;
  int fd = -1;
  CLIENT* cl = take_kept(host, fd);
  h.reused = cl != nullptr;
  if (!cl) cl = create(host, fd);
  if (!cl) {
    free(copy);
    return false;
  }
  h.host = copy;
  h.cl = cl;
  h.fd = fd;
  return true;
}

bool take_kept_handle(const char* host, NodeHandle& h) {
  h = {};
  if (!host || !*host) host = mynode();
  int fd = -1;
  CLIENT* cl = take_kept(host, fd);
  if (!cl) return false;
  h.host = strdup(host);
  if (!h.host) {
    destroy(cl);
    return false;
  }
  h.cl = cl;
  h.fd = fd;
  h.reused = true;
  return true;
}

void keep_handle(NodeHandle& h) {
  if (!h.cl) return;
  {
    std::lock_guard<std::mutex> hold(cache_lock);
    cache.push_back({h.host, h.cl, h.fd, getpid(), Clock::now()});
  }
  free(h.host);
  h = {};
}

void drop_handle(NodeHandle& h) {
  if (h.cl) destroy(h.cl);
  free(h.host);
  h = {};
}

}  // namespace plx
