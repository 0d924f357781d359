// Set-daemon requests and replies as they arrive on the wire: the first
// byte picks one of the procedures' argument or result records (the seed
// generator numbers them the same way), the rest is its XDR encoding.
#include "dgd_prot.h"
#include "fuzz_support.h"

using mdfuzz::xdr_round_trip;

// Each run handles one record of one type, so a wire message that carries several records is not
// exercised as a sequence here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and without this return data[0] and size - 1 would both
  // go out of range. A single byte passes and gives the chosen record an empty encoding, n being
  // 0.
  if (size == 0) return 0;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  // The remainder maps any byte to a case, so no default is needed: 30 % 24 is 6, the drives
  // arguments. A further record needs a new case, a larger divisor and the same number in the seed
  // generator; changing the divisor also remaps existing inputs, as 24 now selects case 0.
  switch (data[0] % 24) {
    case 0: xdr_round_trip<mdrpc_null_args>(xdr_mdrpc_null_args, d, n); break;
    case 1: xdr_round_trip<mdrpc_sp_args>(xdr_mdrpc_sp_args, d, n); break;
    case 2: xdr_round_trip<mdrpc_host_args>(xdr_mdrpc_host_args, d, n); break;
    case 3: xdr_round_trip<mdrpc_createset_args>(xdr_mdrpc_createset_args, d, n); break;
    case 4: xdr_round_trip<mdrpc_getset_args>(xdr_mdrpc_getset_args, d, n); break;
    case 5: xdr_round_trip<mdrpc_setno_args>(xdr_mdrpc_setno_args, d, n); break;
    case 6: xdr_round_trip<mdrpc_drives_args>(xdr_mdrpc_drives_args, d, n); break;
    case 7: xdr_round_trip<mdrpc_devinfo_args>(xdr_mdrpc_devinfo_args, d, n); break;
    case 8: xdr_round_trip<mdrpc_drvused_args>(xdr_mdrpc_drvused_args, d, n); break;
    case 9: xdr_round_trip<mdrpc_drv_sidenm_args>(xdr_mdrpc_drv_sidenm_args, d, n); break;
    case 10: xdr_round_trip<mdrpc_stimeout_args>(xdr_mdrpc_stimeout_args, d, n); break;
    case 11: xdr_round_trip<mdrpc_upd_dr_flags_args>(xdr_mdrpc_upd_dr_flags_args, d, n); break;
    case 12: xdr_round_trip<mdrpc_upd_sr_flags_args>(xdr_mdrpc_upd_sr_flags_args, d, n); break;
    case 13: xdr_round_trip<mdrpc_updmeds_args>(xdr_mdrpc_updmeds_args, d, n); break;
    // The error record is also tried by itself, without a result record around it.
    case 14: xdr_round_trip<md_error_t>(xdr_md_error_t, d, n); break;
    case 15: xdr_round_trip<mdrpc_generic_res>(xdr_mdrpc_generic_res, d, n); break;
    case 16: xdr_round_trip<mdrpc_bool_res>(xdr_mdrpc_bool_res, d, n); break;
    case 17: xdr_round_trip<mdrpc_hostname_res>(xdr_mdrpc_hostname_res, d, n); break;
    case 18: xdr_round_trip<mdrpc_getset_res>(xdr_mdrpc_getset_res, d, n); break;
    case 19: xdr_round_trip<mdrpc_devinfo_res>(xdr_mdrpc_devinfo_res, d, n); break;
    case 20: xdr_round_trip<mdrpc_gtimeout_res>(xdr_mdrpc_gtimeout_res, d, n); break;
    case 21: xdr_round_trip<mdrpc_setlock_res>(xdr_mdrpc_setlock_res, d, n); break;
    // This pair follows the results, so the case numbers do not split cleanly into arguments and
    // results.
    case 22: xdr_round_trip<mdrpc_devname_args>(xdr_mdrpc_devname_args, d, n); break;
    case 23: xdr_round_trip<mdrpc_devname_res>(xdr_mdrpc_devname_res, d, n); break;
  }
  // Zero lets libFuzzer keep the input in its corpus.
  return 0;
}
