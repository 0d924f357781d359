// The ownership daemon's file of held reservations, as a restarted daemon
// reads it back: a text taken writes back to a text that reads to the same
// table and writes the same again.
#include <string>

#include "fuzz_support.h"
#include "ownerd_held.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ownerd::HeldSets held;
  if (!ownerd::decode_held(std::string(reinterpret_cast<const char*>(data), size), held)) {
    if (!held.empty()) mdfuzz::fail("a refused text left a table");
    return 0;
  }
  std::string once = ownerd::encode_held(held);
  ownerd::HeldSets again;
  if (!ownerd::decode_held(once, again)) mdfuzz::fail("a written table does not read back");
  if (ownerd::encode_held(again) != once) mdfuzz::fail("a table reads back to another one");
  for (const auto& [set, h] : again)
    if (h.drives.size() != held.at(set).drives.size() || h.mode != held.at(set).mode) mdfuzz::fail("a set changed");
  return 0;
}
