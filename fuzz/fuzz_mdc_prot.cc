// Node-daemon requests and replies as they arrive on the wire: the first
// byte picks the record, the rest is its XDR encoding.
#include "fuzz_support.h"
#include "mdc_prot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  size_t len = size - 1;
  switch (data[0] % 3) {
    case 0: mdfuzz::xdr_round_trip<mdcrpc_proxy_args_t>(xdr_mdcrpc_proxy_args_t, body, len); break;
    case 1: mdfuzz::xdr_round_trip<mdc_bind_res_t>(xdr_mdc_bind_res_t, body, len); break;
    case 2: mdfuzz::xdr_round_trip<mdc_err_t>(xdr_mdc_err_t, body, len); break;
  }
  return 0;
}
