// The framework stand-in's state file, shared by every node of a cluster.
// A state that decodes must encode to a text that decodes to the same state.
#include <string>

#include "fuzz_support.h"
#include <cluster_framework.h>
#include "state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  kxsim::State st;
  if (kxsim::decode_state(text, st) != KX_OK) return 0;
  std::string once = kxsim::encode_state(st);
  kxsim::State again;
  if (kxsim::decode_state(once, again) != KX_OK) mdfuzz::fail("an encoded state does not decode");
  if (kxsim::encode_state(again) != once) mdfuzz::fail("decoding and encoding again changes the state");
  return 0;
}
