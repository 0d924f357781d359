// The plug-in's client of the node daemon: proxied commands and device
// binding on another node. The per-node binding threads use these functions
// at the same time, so they keep no shared state.
#include <libintl.h>
#include <rpc/rpc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mdc_errors.h"
#include "plx_internal.h"
#include "rpc_connect.h"

extern "C" char* mynode(void);

namespace {

struct Client {
  char* host;
  CLIENT* cl;
};

// Creating a client asks the binder and connects; neither may hang on a
// node that does not answer.
constexpr timeval kCreateTimeout{25, 0};
constexpr timeval kProxyTimeout{3600, 0};

bool open_client(const char* host, Client& c) {
  if (!host || !*host) host = mynode();
  CLIENT* cl = rpcconn_create(host, MDC_PROG, MDC_VERS, &kCreateTimeout);
  if (!cl) {
    if (rpc_createerr.cf_stat != RPC_PROGNOTREGISTERED) clnt_pcreateerror(host);
    return false;
  }
  AUTH* auth = authunix_create_default();
  char* copy = strdup(host);
  if (!auth || !copy) {
    if (auth) auth_destroy(auth);
    free(copy);
    clnt_destroy(cl);
    return false;
  }
  if (cl->cl_auth) auth_destroy(cl->cl_auth);
  cl->cl_auth = auth;
  c = {copy, cl};
  return true;
}

void close_client(Client& c) {
  free(c.host);
  if (c.cl->cl_auth) auth_destroy(c.cl->cl_auth);
  c.cl->cl_auth = nullptr;
  clnt_destroy(c.cl);
  c = {nullptr, nullptr};
}

void set_failure(mdc_err_t* rec, const char* host, const char* msgid) {
  plx::clear_record(rec);
  rec->err_number = MDC_ERPC;
  rec->host = strdup(host ? host : "");
  rec->text = strdup(dgettext(MDC_TEXT_DOMAIN, msgid));
}

// Moves a decoded reply into the caller's record and frees the reply.
void store_reply(mdc_err_t* rec, mdc_bind_res_t* reply) {
  plx::clear_record(rec);
  rec->err_number = reply->status.err_number;
  rec->exit_status = reply->status.exit_status;
  rec->host = strdup(reply->status.host ? reply->status.host : "NO ENTRY");
  rec->text = strdup(reply->status.text ? reply->status.text : "NO ENTRY");
  xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(xdr_mdc_bind_res_t)),
           reinterpret_cast<char*>(reply));
}

}  // namespace

namespace plx {

void clear_record(mdc_err_t* rec) {
  free(rec->host);
  free(rec->text);
  std::memset(rec, 0, sizeof *rec);
}

}  // namespace plx

extern "C" {

int _plxkx_clnt_proxy_cmd(int argc, char** argv, int envc, char** env, const char* host, mdc_err_t* record) {
  plx::clear_record(record);
  Client c;
  if (argc < 1 || envc < 0 || !open_client(host, c)) {
    set_failure(record, host, "rpc failure");
    return 1;
  }
  // The remote command may run for up to an hour; the call waits for it.
  timeval timeout = kProxyTimeout;
  if (!clnt_control(c.cl, CLSET_TIMEOUT, reinterpret_cast<char*>(&timeout)))
    set_failure(record, c.host, "nodeproxyd client set timeout");
  mdcrpc_proxy_args_t args{};
  args.args.args_len = static_cast<u_int>(argc);
  args.args.args_val = argv;
  args.env.env_len = static_cast<u_int>(envc);
  args.env.env_val = env;
  mdc_bind_res_t reply{};
  if (mdc_proxy_1(&args, &reply, c.cl) != RPC_SUCCESS) {
    set_failure(record, c.host, "rpc failure");
  } else {
    store_reply(record, &reply);
  }
  // Closed on failure too: a handle per failed call would leak a socket.
  close_client(c);
  return 0;
}

PLX_EXPORT int _plxkx_clnt_bind_devs(const char* host, mdc_err_t* record) {
  plx::clear_record(record);
  Client c;
  if (!open_client(host, c)) return 1;
  mdc_bind_res_t reply{};
  if (mdc_bind_devs_1(nullptr, &reply, c.cl) != RPC_SUCCESS) {
    set_failure(record, c.host, "rpc failure");
  } else {
    store_reply(record, &reply);
  }
  close_client(c);
  return 0;
}

}  // extern "C"
