// Mediator-daemon requests and replies as they arrive on the wire: the
// first byte picks one of the procedures' argument or result records (the
// seed generator numbers them the same way), the rest is its XDR encoding.
#include "fuzz_support.h"
#include "med_prot.h"

using mdfuzz::xdr_round_trip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  switch (data[0] % 7) {
    case 0: xdr_round_trip<med_args_t>(xdr_med_args_t, d, n); break;
    case 1: xdr_round_trip<med_upd_data_args_t>(xdr_med_upd_data_args_t, d, n); break;
    case 2: xdr_round_trip<med_upd_rec_args_t>(xdr_med_upd_rec_args_t, d, n); break;
    case 3: xdr_round_trip<med_err_t>(xdr_med_err_t, d, n); break;
    case 4: xdr_round_trip<med_get_data_res_t>(xdr_med_get_data_res_t, d, n); break;
    case 5: xdr_round_trip<med_get_rec_res_t>(xdr_med_get_rec_res_t, d, n); break;
    case 6: xdr_round_trip<med_hnm_res_t>(xdr_med_hnm_res_t, d, n); break;
  }
  return 0;
}
