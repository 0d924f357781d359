// Device binding on other nodes over kept handles, without a thread per
// node: the calls go out one after another, the caller does its own work
// meanwhile, and the replies are read as they come. The call is the one the
// stub makes; only the waiting differs. Anything unexpected drops the
// handle, and the caller binds that node the ordinary way.
#include "plx_bind_sent.h"

#include <poll.h>
#include <rpc/rpc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "mdc_prot.h"
#include "plx_reply_record.h"

namespace plx {
namespace {

template <typename F>
xdrproc_t xdrproc(F* fn) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(fn));
}

constexpr auto kReplyTimeout = std::chrono::seconds(25);

// Reads what arrived; true once the reply is complete (or broken, which
// leaves failed set).
bool take_input(SentBind& s) {
  char buf[4096];
  ssize_t n = read(s.fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  ReplyRead r = n > 0 ? take_reply_bytes(s.input, buf, static_cast<size_t>(n)) : ReplyRead::kBroken;
  if (r == ReplyRead::kMore) return false;
  s.failed = r == ReplyRead::kBroken;
  s.complete = r == ReplyRead::kComplete;
  return true;
}

// Decodes the complete reply into the record; false when it is not the
// accepted reply to this call.
bool decode(SentBind& s) {
  mdc_bind_res_t res{};
  opaque_auth verf{};
  bool ok = decode_bind_reply(s.input, s.xid, &res, &verf) && AUTH_VALIDATE(s.handle.cl->cl_auth, &verf);
  if (verf.oa_base) xdr_free(xdrproc(xdr_opaque_auth), reinterpret_cast<char*>(&verf));
  if (ok) store_bind_reply(s.record, &res);
  else xdr_free(xdrproc(xdr_mdc_bind_res_t), reinterpret_cast<char*>(&res));
  return ok;
}

}  // namespace

bool send_bind(const char* host, mdc_err_t* record, SentBind& s) {
  s = SentBind{};
  s.record = record;
  if (!take_kept_handle(host, s.handle)) return false;
  // A zero time-out sends the call and returns without waiting.
  mdc_bind_res_t unused{};
  timeval zero{0, 0};
  clnt_stat st = clnt_call(s.handle.cl, mdc_bind_devs, xdrproc(xdr_void), nullptr, xdrproc(xdr_mdc_bind_res_t),
                           reinterpret_cast<caddr_t>(&unused), zero);
  s.fd = s.handle.fd;
  if (st != RPC_TIMEDOUT || !clnt_control(s.handle.cl, CLGET_XID, reinterpret_cast<char*>(&s.xid)) || s.fd < 0) {
    drop_handle(s.handle);
    return false;
  }
  return true;
}

void collect_binds(std::vector<SentBind*>& sent) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kReplyTimeout;
  std::vector<pollfd> fds;
  std::vector<SentBind*> waiting = sent;
  while (!waiting.empty()) {
    fds.clear();
    for (SentBind* s : waiting) fds.push_back({s->fd, POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    int n = poll(fds.data(), fds.size(), static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    std::vector<SentBind*> still;
    for (size_t i = 0; i < waiting.size(); ++i) {
      SentBind* s = waiting[i];
      if (!fds[i].revents || !take_input(*s)) {
        still.push_back(s);
        continue;
      }
      if (s->complete && !s->failed && decode(*s)) {
        s->done = true;
        keep_handle(s->handle);
      } else {
        drop_handle(s->handle);
      }
    }
    waiting.swap(still);
  }
  // No reply in time: the connection is given up.
  for (SentBind* s : waiting) drop_handle(s->handle);
}

}  // namespace plx
