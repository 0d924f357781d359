// The mediator daemon's files as it reads them back from its node's disk:
// a damaged file is refused with a mediator error number; a file that is
// taken encodes to the same bytes again.
#include <string>

#include "fuzz_support.h"
#include "medd_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  medd::Entry e;
  int rc = medd::decode(data, size, e);
  if (rc > 0) mdfuzz::fail("a decode failed with a system error");
  if (rc != 0) return 0;
  std::string again = medd::encode(e);
  if (again.size() != size || again.compare(0, size, reinterpret_cast<const char*>(data), size) != 0)
    mdfuzz::fail("a file that was taken encodes to other bytes");
  if (e.have_rec && meta_med_rec_check(&e.rec) != 0) mdfuzz::fail("a record taken fails its own check");
  return 0;
}
