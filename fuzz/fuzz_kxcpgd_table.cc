// The table daemon's file, which it reads at start: a table that loads
// gives a view that decodes; one that does not is set aside and the table
// starts empty.
#include <unistd.h>

#include <string>

#include <cluster_framework.h>

#include "engine_wire.h"
#include "fuzz_support.h"
#include "table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "/tmp/kxcpgd-table";
  mdfuzz::put_file(path, data, size);
  std::vector<kxsim::Node> nodes;
  for (int i = 1; i <= 3; ++i) nodes.push_back({i, "n" + std::to_string(i), false, "", ""});
  kxcpgd::Table t(nodes, "c", 1, path);
  std::string why;
  bool loaded = t.load(why);
  if (!loaded && t.version() != 0) mdfuzz::fail("a refused table file left a version");
  kxsim::State st;
  if (kxsim::decode_state(t.view().state, st) != KX_OK) mdfuzz::fail("the loaded table's view does not decode");
  unlink(path.c_str());
  unlink((path + ".damaged").c_str());
  return 0;
}
