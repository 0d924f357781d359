// Writes the seed corpora of the node-daemon protocol's targets (see
// make_seeds.cc for the others) into <dir>/mdc_prot/seed-<what> and
// <dir>/npd_records/seed-<what>.
//   make_seeds_mdc DIR
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "mdc_prot.h"

namespace {

std::string out_dir;

void seed(const std::string& target, const std::string& what, const std::string& bytes) {
  std::string dir = out_dir + "/" + target;
  mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/seed-" + what).c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    mdfuzz::fail("cannot write a seed");
}

std::string sel(int n) { return std::string(1, static_cast<char>(n)); }

// ---- node-daemon protocol ----

void node_daemon_seeds() {
  char prog[] = "/usr/sbin/metaset", a1[] = "-s", a2[] = "blue", a3[] = "-t", empty[] = "";
  char e1[] = "PATH=/usr/sbin:/usr/bin", e2[] = "LANG=C";
  char* argv[] = {prog, a1, a2, a3, empty};
  char* envp[] = {e1, e2, empty};
  mdcrpc_proxy_args_t args{{5, argv}, {3, envp}};
  seed("mdc_prot", "proxy", sel(0) + mdfuzz::xdr_encode(xdr_mdcrpc_proxy_args_t, args));
  char host[] = "n2", text[] = "metaset: blue: set is busy\n";
  mdc_bind_res_t ok{{0, 0, host, empty}};
  mdc_bind_res_t failed{{MDC_EEXITCODE, 1, host, text}};
  seed("mdc_prot", "bind-ok", sel(1) + mdfuzz::xdr_encode(xdr_mdc_bind_res_t, ok));
  seed("mdc_prot", "proxy-exit1", sel(1) + mdfuzz::xdr_encode(xdr_mdc_bind_res_t, failed));
  seed("mdc_prot", "err", sel(2) + mdfuzz::xdr_encode(xdr_mdc_err_t, failed.status));
}

// ---- the node daemon's record reader ----

// A call as a client's stub encodes it, with AUTH_SYS credentials of uid
// (root: 0) or, for uid -1, none.
std::string call_record(uint32_t xid, rpcproc_t proc, int uid, const std::string& args) {
  std::string cred;
  char machine[] = "n2";
  gid_t gids[] = {0, 3};
  authunix_parms sys{0, machine, static_cast<uid_t>(uid), 0, 2, gids};
  if (uid >= 0) cred = mdfuzz::xdr_encode(xdr_authunix_parms, sys, MAX_AUTH_BYTES);
  rpc_msg msg{};
  msg.rm_xid = xid;
  msg.rm_direction = CALL;
  msg.rm_call.cb_rpcvers = RPC_MSG_VERSION;
  msg.rm_call.cb_prog = MDC_PROG;
  msg.rm_call.cb_vers = MDC_VERS;
  msg.rm_call.cb_proc = proc;
  msg.rm_call.cb_cred = {uid >= 0 ? AUTH_SYS : AUTH_NONE, cred.data(), static_cast<u_int>(cred.size())};
  msg.rm_call.cb_verf = _null_auth;
  return mdfuzz::xdr_encode(xdr_callmsg, msg) + args;
}

std::string mark(uint32_t len, bool last) {
  uint32_t m = htonl(len | (last ? 0x80000000u : 0));
  return std::string(reinterpret_cast<const char*>(&m), 4);
}

// The record as fragments of about equal size (empty ones where it is
// shorter than their number).
std::string fragments(const std::string& rec, size_t count) {
  std::string out;
  for (size_t k = 0; k < count; ++k) {
    size_t from = k * rec.size() / count, to = (k + 1) * rec.size() / count;
    out += mark(static_cast<uint32_t>(to - from), k + 1 == count) + rec.substr(from, to - from);
  }
  return out;
}

// The target's input for a client that writes the stream in pieces of at
// most piece bytes, on the network id netid picks (0: tcp, 2: none).
std::string writes(int netid, const std::string& stream, size_t piece = 128) {
  std::string in = sel(netid);
  for (size_t at = 0; at < stream.size(); at += piece) {
    std::string part = stream.substr(at, piece);
    in += sel(static_cast<int>(part.size() - 1)) + part;
  }
  return in;
}

// Piece of count (a multiple of 32, below 1 MiB) bytes of value v.
std::string fill(size_t count, char v) {
  size_t n = count / 32;
  return sel(static_cast<int>(0x80 | (n >> 8))) + sel(static_cast<int>(n & 0xff)) + std::string(1, v);
}

void record_reader_seeds() {
  std::string null_call = call_record(1, mdc_null, -1, "");
  seed("npd_records", "null-call", writes(0, fragments(null_call, 1)));
  seed("npd_records", "null-call-50-fragments", writes(0, fragments(null_call, 50), 7));

  char prog[] = "/usr/sbin/metaset", a1[] = "-s", a2[] = "blue", empty[] = "";
  char e1[] = "PATH=/usr/sbin:/usr/bin";
  char* argv[] = {prog, a1, a2, empty};
  char* envp[] = {e1, empty};
  mdcrpc_proxy_args_t args{{4, argv}, {2, envp}};
  std::string proxy = call_record(2, mdc_proxy, 0, mdfuzz::xdr_encode(xdr_mdcrpc_proxy_args_t, args));
  seed("npd_records", "proxy-root", writes(0, fragments(proxy, 3), 16));
  // Calls in one write: root without a network id, then a user.
  seed("npd_records", "bind-devs-root-user",
       writes(2, fragments(call_record(3, mdc_bind_devs, 0, ""), 1) +
                     fragments(call_record(4, mdc_bind_devs, 1000, ""), 1)));

  // A client that announces one byte more than 64 KiB and stops short.
  seed("npd_records", "stalled-64k-plus-1", writes(0, mark((64 << 10) + 1, true)) + fill(64 << 10, 'x'));
  seed("npd_records", "mark-past-1m", writes(0, mark((1 << 20) + 1, true) + null_call));
  seed("npd_records", "empty-record", writes(0, mark(0, true)));

  // At the bounds and one past: zero bytes are empty fragments that are not
  // the last, and a null call ignores what follows its header.
  const std::string tail = fragments(null_call, 1);
  seed("npd_records", "fragments-4096", sel(0) + fill(4088 * 4, 0) + writes(0, std::string(7 * 4, '\0') + tail).substr(1));
  seed("npd_records", "fragments-4097", sel(0) + fill(4088 * 4, 0) + writes(0, std::string(8 * 4, '\0') + tail).substr(1));
  const size_t pad = (1 << 20) - null_call.size();
  seed("npd_records", "record-1m",
       writes(0, mark(static_cast<uint32_t>(null_call.size()), false) + null_call + mark(static_cast<uint32_t>(pad), true)) +
           fill(pad / 32 * 32, 'x') + writes(0, std::string(pad % 32, 'x')).substr(1));
  seed("npd_records", "record-1m-plus-1",
       writes(0, mark(512 << 10, false)) + fill(512 << 10, 'x') + writes(0, mark((512 << 10) + 1, true) + "x").substr(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds_mdc DIR\n");
    return 2;
  }
  out_dir = argv[1];
  node_daemon_seeds();
  record_reader_seeds();
  return 0;
}
