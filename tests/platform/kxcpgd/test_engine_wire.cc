// The engine-backed framework's messages: what is encoded decodes to the
// same, and every cut or lie in a message is refused.
#include <gtest/gtest.h>

#include "engine_wire.h"

namespace {

namespace wire = kxsim::wire;

// The lambdas hide each message's own type behind one signature, so a single loop can put every
// encoding through the same checks; the fields are compared afterwards, one type at a time.
TEST(EngineWire, EveryMessageRoundTripsAndNoShorterPrefixDecodes) {
  // The version needs more than 32 bits, so a field cut to that width would not come back equal.
  // The two flags differ, so swapping them would show as well.
  wire::View v{3, 1ull << 40, 5, true, false, "kxsim-state 1\nend\n"};
  // The explicit length keeps the zero byte inside the text; built from the bare literal, the
  // string would end after "x".
  wire::Change c{77, std::string("x\0y", 3)};
  wire::Cast k{9, 10, "state"};
  wire::Sync s{{1, 4, 64}, 12, "text"};
  struct Case {
    const char* what;
    std::string bytes;
    std::function<bool(const std::string&)> decodes;
  } cases[] = {
      {"view", wire::encode_view(v), [](const std::string& p) { wire::View x; return wire::decode_view(p, x); }},
      {"change", wire::encode_change(c), [](const std::string& p) { wire::Change x; return wire::decode_change(p, x); }},
      {"cast", wire::encode_cast(k), [](const std::string& p) { wire::Cast x; return wire::decode_cast(p, x); }},
      {"sync", wire::encode_sync(s), [](const std::string& p) { wire::Sync x; return wire::decode_sync(p, x); }},
      {"result", wire::encode_result(-2), [](const std::string& p) { int x; return wire::decode_result(p, x); }},
      {"applied", wire::encode_applied({2, 99, 1ull << 33}),
       [](const std::string& p) { wire::Applied x; return wire::decode_applied(p, x); }},
  };
  for (const auto& cs : cases) {
    EXPECT_TRUE(cs.decodes(cs.bytes)) << cs.what;
    // Starting at 0 includes the empty message, and the last cut lacks just one byte, so a decoder
    // must check the length before every field.
    for (size_t n = 0; n < cs.bytes.size(); ++n) EXPECT_FALSE(cs.decodes(cs.bytes.substr(0, n))) << cs.what << " " << n;
    EXPECT_FALSE(cs.decodes(cs.bytes + "!")) << cs.what << ": trailing byte";
  }
  wire::View v2;
  ASSERT_TRUE(wire::decode_view(wire::encode_view(v), v2));
  EXPECT_EQ(v2.status, 3);
  EXPECT_EQ(v2.version, 1ull << 40);
  EXPECT_EQ(v2.self, 5);
  EXPECT_TRUE(v2.member);
  EXPECT_FALSE(v2.quorate);
  EXPECT_EQ(v2.state, v.state);
  wire::Sync s2;
  ASSERT_TRUE(wire::decode_sync(wire::encode_sync(s), s2));
  EXPECT_EQ(s2.members, s.members);
  wire::Change c2;
  ASSERT_TRUE(wire::decode_change(wire::encode_change(c), c2));
  EXPECT_EQ(c2.state, c.state);
}

TEST(EngineWire, LiesInCountsFlagsAndFramesAreRefused) {
  wire::Sync s;
  // A member count far beyond the bytes that follow.
  EXPECT_FALSE(wire::decode_sync(std::string("\xff\xff\xff\xff", 4) + std::string(20, '\0'), s));
  // Members out of order, or twice.
  EXPECT_FALSE(wire::decode_sync(wire::encode_sync({{3, 2}, 1, ""}), s));
  EXPECT_FALSE(wire::decode_sync(wire::encode_sync({{2, 2}, 1, ""}), s));
  // A flag other than 0 or 1.
  std::string view = wire::encode_view({0, 1, 1, true, true, ""});
  // The fields before the flag change its offset: a 4-byte status, an 8-byte version and a 4-byte
  // self put a 4-byte member flag at 16 to 19, low byte last.
  view[19] = 2;
  wire::View v;
  EXPECT_FALSE(wire::decode_view(view, v));
  // A text length beyond the payload.
  std::string change = wire::encode_change({1, "abc"});
  // An 8-byte request puts the text length at bytes 8 to 11, low byte last. Raising it from 3 to 4
  // claims one byte more than "abc" has.
  change[11] = 4;
  wire::Change c;
  EXPECT_FALSE(wire::decode_change(change, c));

  uint32_t kind = 0;
  std::string payload;
  std::string f = wire::frame(wire::kCast, "abc");
  EXPECT_TRUE(wire::parse_frame(f, kind, payload));
  EXPECT_EQ(kind, uint32_t{wire::kCast});
  EXPECT_EQ(payload, "abc");
  EXPECT_FALSE(wire::parse_frame(f + "d", kind, payload));
  // With a 12-byte header and a 3-byte payload the whole frame is 15 bytes; 13 keeps the header
  // intact but only one byte of payload.
  EXPECT_FALSE(wire::parse_frame(f.substr(0, 13), kind, payload));
  std::string bad = f;
  bad[0] ^= 1;
  EXPECT_FALSE(wire::parse_frame(bad, kind, payload));
  // Only the 12 header bytes exist here, so the refusal has to come from the header alone, before
  // any payload is read.
  unsigned char huge[12] = {0x4b, 0x58, 0x43, 0x50, 0, 0, 0, 6, 0x7f, 0xff, 0xff, 0xff};
  uint32_t len;
  EXPECT_FALSE(wire::parse_header(huge, kind, len));
}

TEST(EngineWire, TableFileHeader) {
  uint64_t version = 0;
  std::string state;
  ASSERT_TRUE(wire::decode_table(wire::encode_table(42, "body\n"), version, state));
  EXPECT_EQ(version, 42u);
  EXPECT_EQ(state, "body\n");
  // In turn: nothing at all, no version digits, a letter after the digits, another format number,
  // a version above the 64-bit maximum of 18446744073709551615, and a header without its newline.
  for (const char* bad : {"", "kxcpgd-table 1 \nx", "kxcpgd-table 1 4x\n", "kxcpgd-table 2 4\n",
                          "kxcpgd-table 1 99999999999999999999\n", "kxcpgd-table 1 7"})
    EXPECT_FALSE(wire::decode_table(bad, version, state)) << bad;
}

}  // namespace
