// The metadisk driver stand-in's own mediator client: the answers and
// requests it codes, as they arrive on the wire. The first byte picks the
// record, the rest is its XDR encoding.
#include "fuzz_support.h"
#include "medwire.h"

using mdfuzz::xdr_round_trip;
namespace med = mddrv::med;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  switch (data[0] % 4) {
    case 0: xdr_round_trip<med::GetRes>(med::xdr_get_res, d, n); break;
    case 1: xdr_round_trip<med::GetRes>(med::xdr_status, d, n); break;
    case 2: xdr_round_trip<med::UpdArgs>(med::xdr_upd_args, d, n); break;
    case 3: xdr_round_trip<med::Who>(med::xdr_who, d, n); break;
  }
  return 0;
}
