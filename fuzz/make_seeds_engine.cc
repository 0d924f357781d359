// Writes the seed corpora of the engine-backed framework's targets
// (kxcpgd_wire, kxcpgd_table) with the code that writes those messages and
// files, into <dir>/<target>/seed-<what>.
//   make_seeds_engine DIR
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "engine_wire.h"
#include "fuzz_support.h"
#include "state.h"

namespace wire = kxsim::wire;

namespace {

// Taken from the command line as given. This program does not switch to a private root, so a
// relative path keeps its meaning.
std::string out_dir;

// Creates the target's directory if needed and writes one file, replacing an older one. A failed
// mkdir surfaces at fopen, and a late write error at fclose.
void seed(const std::string& target, const std::string& what, const std::string& bytes) {
  std::string dir = out_dir + "/" + target;
  mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/seed-" + what).c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    mdfuzz::fail("cannot write a seed");
}

// The encoded cluster state that serves as payload in most of the messages and in the table. Node
// 3 differs from the others in its flag, and the last two text fields of the nodes are empty.
std::string state_text() {
  kxsim::State st;
  st.exists = true;
  st.cluster = "c";
  for (int id = 1; id <= 3; ++id) st.nodes.push_back({id, "n" + std::to_string(id), id != 3, "", ""});
  kxsim::Service s;
  s.cls = "plx";
  s.name = "blue";
  s.nodes = {1, 2};
  s.props = {{"diskgroup", "blue"}};
  s.online = true;
  s.primary = 1;
  st.services.push_back(s);
  st.dids.push_back({"d1", {{1, "/dev/rdsk/c1t0d0"}}});
  return kxsim::encode_state(st);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds_engine DIR\n");
    return 2;
  }
  out_dir = argv[1];
  std::string st = state_text();
  // Puts the selector in front of a message. Built by count, so selector 0 is kept as a byte; the
  // numbers 0 to 6 must match the target's order of message kinds.
  auto pick = [](char which, const std::string& payload) { return std::string(1, which) + payload; };
  seed("kxcpgd_wire", "frame", pick(0, wire::frame(wire::kRead, "")));
  seed("kxcpgd_wire", "view", pick(1, wire::encode_view({0, 4, 1, true, true, st})));
  seed("kxcpgd_wire", "change", pick(2, wire::encode_change({4, st})));
  seed("kxcpgd_wire", "result", pick(3, wire::encode_result(8)));
  seed("kxcpgd_wire", "cast", pick(4, wire::encode_cast({1, 0, st})));
  seed("kxcpgd_wire", "sync", pick(5, wire::encode_sync({{1, 2}, 9, st})));
  seed("kxcpgd_wire", "applied", pick(6, wire::encode_applied({2, 4711, 9})));
  // The table seeds carry no selector, as the file's bytes are the whole input.
  seed("kxcpgd_table", "three-nodes", wire::encode_table(12, st));
  seed("kxcpgd_table", "empty", wire::encode_table(0, kxsim::encode_state(kxsim::State{})));
  return 0;
}
