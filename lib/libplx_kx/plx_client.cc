// The plug-in's client of the node daemon: proxied commands and device
// binding on another node. The per-node binding threads use these functions
// at the same time; the only state they share is the handle cache, which
// lends each handle to one of them at a time (plx_handles.cc).
#include <libintl.h>
#include <rpc/rpc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mdc_errors.h"
#include "plx_internal.h"

namespace {

constexpr timeval kProxyTimeout{3600, 0};
// The stubs' own time-out; set on every call, since a kept handle may come
// from a proxied command's hour.
constexpr timeval kCallTimeout{25, 0};

bool set_timeout(CLIENT* cl, timeval tv) { return clnt_control(cl, CLSET_TIMEOUT, reinterpret_cast<char*>(&tv)); }

void set_failure(mdc_err_t* rec, const char* host, const char* msgid) {
  plx::clear_record(rec);
  rec->err_number = MDC_ERPC;
  rec->host = strdup(host ? host : "");
  rec->text = strdup(dgettext(MDC_TEXT_DOMAIN, msgid));
}

}  // namespace

namespace plx {

void store_bind_reply(mdc_err_t* rec, mdc_bind_res_t* reply) {
  plx::clear_record(rec);
  rec->err_number = reply->status.err_number;
  rec->exit_status = reply->status.exit_status;
  rec->host = strdup(reply->status.host ? reply->status.host : "NO ENTRY");
  rec->text = strdup(reply->status.text ? reply->status.text : "NO ENTRY");
  xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(xdr_mdc_bind_res_t)),
           reinterpret_cast<char*>(reply));
}

void clear_record(mdc_err_t* rec) {
  free(rec->host);
  free(rec->text);
  std::memset(rec, 0, sizeof *rec);
}

}  // namespace plx

extern "C" {

int _plxkx_clnt_proxy_cmd(int argc, char** argv, int envc, char** env, const char* host, mdc_err_t* record) {
  plx::clear_record(record);
  plx::NodeHandle h;
  if (argc < 1 || envc < 0 || !plx::take_handle(host, h)) {
    set_failure(record, host, "rpc failure");
    return 1;
  }
  mdcrpc_proxy_args_t args{};
  args.args.args_len = static_cast<u_int>(argc);
  args.args.args_val = argv;
  args.env.env_len = static_cast<u_int>(envc);
  args.env.env_val = env;
  for (;;) {
    // The remote command may run for up to an hour; the call waits for it.
    if (!set_timeout(h.cl, kProxyTimeout)) set_failure(record, h.host, "nodeproxyd client set timeout");
    mdc_bind_res_t reply{};
    clnt_stat st = mdc_proxy_1(&args, &reply, h.cl);
    if (st == RPC_SUCCESS) {
      plx::store_bind_reply(record, &reply);
      plx::keep_handle(h);
      return 0;
    }
    // A kept connection that failed before the request was out is tried
    // once more on a new one; after that the command may have run, and is
    // never sent twice.
    bool again = h.reused && st == RPC_CANTSEND;
    std::string name = h.host;
    plx::drop_handle(h);
    if (!again || !plx::take_handle(name.c_str(), h)) {
      set_failure(record, name.c_str(), "rpc failure");
      return 0;
    }
  }
}

PLX_EXPORT int _plxkx_clnt_bind_devs(const char* host, mdc_err_t* record) {
  plx::clear_record(record);
  plx::NodeHandle h;
  if (!plx::take_handle(host, h)) return 1;
  for (;;) {
    mdc_bind_res_t reply{};
    clnt_stat st = set_timeout(h.cl, kCallTimeout) ? mdc_bind_devs_1(nullptr, &reply, h.cl) : RPC_CANTSEND;
    if (st == RPC_SUCCESS) {
      plx::store_bind_reply(record, &reply);
      plx::keep_handle(h);
      return 0;
    }
    // Binding twice does no harm: a kept connection that failed is
    // replaced once, through the binder, before the node counts as failed.
    bool again = h.reused;
    std::string name = h.host;
    plx::drop_handle(h);
    if (!again || !plx::take_handle(name.c_str(), h)) {
      set_failure(record, name.c_str(), "rpc failure");
      return 0;
    }
  }
}

}  // extern "C"
