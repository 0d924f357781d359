// Ownership-daemon requests and replies as they arrive on the wire: the
// first byte picks one of the procedures' argument or result records (the
// seed generator numbers them the same way), the rest is its XDR encoding.
#include "fuzz_support.h"
#include "mhd_prot.h"

using mdfuzz::xdr_round_trip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  switch (data[0] % 7) {
    case 0: xdr_round_trip<mhd_tkown_args_t>(xdr_mhd_tkown_args_t, d, n); break;
    case 1: xdr_round_trip<mhd_relown_args_t>(xdr_mhd_relown_args_t, d, n); break;
    case 2: xdr_round_trip<mhd_status_args_t>(xdr_mhd_status_args_t, d, n); break;
    case 3: xdr_round_trip<mhd_list_args_t>(xdr_mhd_list_args_t, d, n); break;
    case 4: xdr_round_trip<mhd_error_t>(xdr_mhd_error_t, d, n); break;
    case 5: xdr_round_trip<mhd_status_res_t>(xdr_mhd_status_res_t, d, n); break;
    case 6: xdr_round_trip<mhd_list_res_t>(xdr_mhd_list_res_t, d, n); break;
  }
  return 0;
}
