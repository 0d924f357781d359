// The error record's wire form, as it travels in every reply of the set
// daemon and the other sibling daemons.
#include "fuzz_support.h"
#include "meta_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mdfuzz::xdr_round_trip<md_error_t>(xdr_md_error_t, data, size);
  return 0;
}
