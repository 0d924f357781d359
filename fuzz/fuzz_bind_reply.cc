// The reply to a binding call that the plug-in reads from a node daemon's
// connection itself: the input, cut into the pieces a read would return,
// goes through the record reader, and a complete record through the reply
// decoder. A plain model of record marking over the whole input must agree
// with the reader on when the record is complete, what its body is, and
// when the bound is broken.
//
// Input: byte 0 is the length of each piece (0 counts as 1), bytes 1-4 the
// transaction id the reply must carry, the rest the bytes from the wire.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "mdc_prot.h"
#include "plx_reply_record.h"

namespace {

using plx::ReplyRead;

// What the reader must conclude from the first n bytes of the stream.
ReplyRead model(const std::string& stream, size_t n, std::string& body) {
  body.clear();
  size_t at = 0;
  for (;;) {
    if (n - at < 4) return ReplyRead::kMore;
    uint32_t mark;
    std::memcpy(&mark, stream.data() + at, 4);
    mark = ntohl(mark);
    size_t len = mark & 0x7fffffffu;
    if (body.size() + len > plx::kMaxBindReply) return ReplyRead::kBroken;
    if (n - at - 4 < len) return ReplyRead::kMore;
    body.append(stream, at + 4, len);
    at += 4 + len;
    if (mark & 0x80000000u) return at == n ? ReplyRead::kComplete : ReplyRead::kBroken;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const size_t piece = data[0] ? data[0] : 1;
  uint32_t xid;
  std::memcpy(&xid, data + 1, 4);
  const std::string stream(reinterpret_cast<const char*>(data + 5), size - 5);

  std::string input, expected;
  ReplyRead r = ReplyRead::kMore;
  size_t taken = 0;
  while (r == ReplyRead::kMore && taken < stream.size()) {
    size_t n = std::min(piece, stream.size() - taken);
    r = plx::take_reply_bytes(input, stream.data() + taken, n);
    taken += n;
    ReplyRead want = model(stream, taken, expected);
    // The reader refuses more marks than the model, never less: its bound
    // counts them in.
    if (r != want && !(r == ReplyRead::kBroken && want == ReplyRead::kMore))
      mdfuzz::fail("the reader and the model disagree about a reply record");
    if (r == ReplyRead::kComplete && input != expected) mdfuzz::fail("a complete reply has another body than its fragments");
  }
  if (r != ReplyRead::kComplete) return 0;

  mdc_bind_res_t res{};
  opaque_auth verf{};
  bool ok = plx::decode_bind_reply(input, xid, &res, &verf);
  // Accepted only as a reply (direction 1) to this very call.
  if (ok) {
    uint32_t head[2];
    if (input.size() < sizeof head) mdfuzz::fail("a reply shorter than its header was accepted");
    std::memcpy(head, input.data(), sizeof head);
    if (ntohl(head[0]) != xid || ntohl(head[1]) != 1) mdfuzz::fail("a reply to another call was accepted");
  }
  if (verf.oa_base) xdr_free(reinterpret_cast<xdrproc_t>(xdr_opaque_auth), reinterpret_cast<char*>(&verf));
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdc_bind_res_t), reinterpret_cast<char*>(&res));
  return 0;
}
