// Record marking and decoding of a binding's reply read by the plug-in.
#include "plx_reply_record.h"

#include <arpa/inet.h>

#include <cstring>

namespace plx {
namespace {

constexpr uint32_t kLastFragment = 0x80000000u;

template <typename F>
xdrproc_t xdrproc(F* fn) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(fn));
}

// An enumeration as decoded: whatever number the peer sent, which need not
// be one of its values, so it is read as a number.
template <typename E>
int number_of(const E& e) {
  static_assert(sizeof(E) == sizeof(int));
  int v;
  std::memcpy(&v, &e, sizeof v);
  return v;
}

}  // namespace

ReplyRead take_reply_bytes(std::string& input, const char* data, size_t n) {
  // Nothing is kept beyond the bound, marks included: a reply cut into a
  // great many fragments is refused too.
  if (n > 2 * kMaxBindReply || input.size() > 2 * kMaxBindReply - n) return ReplyRead::kBroken;
  input.append(data, n);
  size_t at = 0, body = 0;
  for (;;) {
    if (input.size() - at < 4) return ReplyRead::kMore;
    uint32_t mark;
    std::memcpy(&mark, input.data() + at, 4);
    mark = ntohl(mark);
    size_t len = mark & ~kLastFragment;
    if (len > kMaxBindReply - body) return ReplyRead::kBroken;
    if (input.size() - at - 4 < len) return ReplyRead::kMore;
    body += len;
    at += 4 + len;
    if (mark & kLastFragment) break;
  }
  if (at != input.size()) return ReplyRead::kBroken;
  // Drops the marks, fragment by fragment.
  std::string joined;
  joined.reserve(body);
  for (size_t p = 0; p < at;) {
    uint32_t mark;
    std::memcpy(&mark, input.data() + p, 4);
    size_t len = ntohl(mark) & ~kLastFragment;
    joined.append(input, p + 4, len);
    p += 4 + len;
  }
  input.swap(joined);
  return ReplyRead::kComplete;
}

bool decode_bind_reply(std::string& body, uint32_t xid, mdc_bind_res_t* res, opaque_auth* verf) {
  rpc_msg msg{};
  msg.acpted_rply.ar_verf = _null_auth;
  msg.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(res);
  msg.acpted_rply.ar_results.proc = xdrproc(xdr_mdc_bind_res_t);
  XDR x;
  xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
  bool ok = xdr_replymsg(&x, &msg) && msg.rm_xid == xid && number_of(msg.rm_direction) == REPLY &&
            number_of(msg.rm_reply.rp_stat) == MSG_ACCEPTED && number_of(msg.acpted_rply.ar_stat) == SUCCESS;
  xdr_destroy(&x);
  // The verifier shares its place with a refusal's fields: only an accepted
  // reply has one to hand out (and to free).
  *verf = number_of(msg.rm_reply.rp_stat) == MSG_ACCEPTED ? msg.acpted_rply.ar_verf : _null_auth;
  return ok;
}

}  // namespace plx
