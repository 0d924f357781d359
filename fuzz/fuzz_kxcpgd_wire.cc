// The engine-backed framework's messages: what the table daemon reads from
// the library's socket and from the other nodes' daemons, and what the
// library reads back. The first byte picks the decoder; the rest is the
// message. What decodes encodes to the same bytes, and a decoded change or
// table from another node is applied to a table as the daemon applies it.
#include <string>

#include <cluster_framework.h>

#include "engine_wire.h"
#include "fuzz_support.h"
#include "table.h"

namespace wire = kxsim::wire;

namespace {

kxcpgd::Table& table() {
  static kxcpgd::Table* t = [] {
    std::vector<kxsim::Node> nodes;
    for (int i = 1; i <= 3; ++i) nodes.push_back({i, "n" + std::to_string(i), false, "", ""});
    auto* made = new kxcpgd::Table(nodes, "c", 1, "");
    made->membership({1, 2});
    return made;
  }();
  return *t;
}

void check_view(const kxcpgd::Table& t) {
  kxsim::State st;
  if (kxsim::decode_state(t.view().state, st) != KX_OK) mdfuzz::fail("the table's own view does not decode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string p(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      uint32_t kind;
      std::string payload;
      if (wire::parse_frame(p, kind, payload) && wire::frame(kind, payload) != p)
        mdfuzz::fail("a frame encodes otherwise");
      break;
    }
    case 1: {
      wire::View v;
      if (wire::decode_view(p, v) && wire::encode_view(v) != p) mdfuzz::fail("a view encodes otherwise");
      break;
    }
    case 2: {
      wire::Change c;
      if (wire::decode_change(p, c) && wire::encode_change(c) != p) mdfuzz::fail("a change encodes otherwise");
      break;
    }
    case 3: {
      int status;
      if (wire::decode_result(p, status) && wire::encode_result(status) != p) mdfuzz::fail("a result encodes otherwise");
      break;
    }
    case 4: {
      wire::Cast c;
      if (!wire::decode_cast(p, c)) break;
      if (wire::encode_cast(c) != p) mdfuzz::fail("a cast encodes otherwise");
      c.base = table().version();
      table().cast(2, 1, c);
      check_view(table());
      break;
    }
    case 5: {
      wire::Sync s;
      if (!wire::decode_sync(p, s)) break;
      if (wire::encode_sync(s) != p) mdfuzz::fail("a sync encodes otherwise");
      // A new round, answered by the input for both members.
      if (auto own = table().membership({1, 2})) {
        table().sync(1, *own);
        s.members = {1, 2};
        table().sync(2, s);
      }
      if (table().syncing()) mdfuzz::fail("a round with every member's table is still open");
      check_view(table());
      break;
    }
    case 6: {
      wire::Applied a;
      if (wire::decode_applied(p, a) && wire::encode_applied(a) != p) mdfuzz::fail("an applied note encodes otherwise");
      break;
    }
  }
  return 0;
}
