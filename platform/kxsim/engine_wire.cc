// Encoding and decoding of the engine-backed framework's messages.
#include "engine_wire.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kxsim::wire {

namespace {

// Turns the framework's messages into bytes and back, with binary numbers sent high byte first.
// The encoders append fields to a string through put32, put64 and put_text; the matching decoder
// reads the same fields in the same order through a Reader and ends with done(), so leftover bytes
// are refused. frame puts the header before a payload, and parse_header and parse_frame check it.
// The table functions use a text header instead of a frame. A decoder that fails may already have
// filled some of its output, so use that only after it returns true.
void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}

// The length goes first, so the text may hold any byte, zeros included: "ab" becomes 00 00 00 02
// 61 62.
void put_text(std::string& out, const std::string& s) {
  put32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads fields off a payload; every read fails once one has run past the end.
class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}
  bool u32(uint32_t& v) {
    // at_ never goes past s_.size(), so this subtraction cannot wrap around.
    if (s_.size() - at_ < 4) return fail();
    v = 0;
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
    // would set all the higher bits.
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s_[at_++]);
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t hi, lo;
    if (!u32(hi) || !u32(lo)) return false;
    v = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
  }
  bool i32(int& v) {
    uint32_t u;
    if (!u32(u)) return false;
    // Goes through int32_t so that a negative number comes back as sent: -1 travels as ff ff ff
    // ff.
    v = static_cast<int>(static_cast<int32_t>(u));
    return true;
  }
  bool flag(bool& v) {
    uint32_t u;
    if (!u32(u) || u > 1) return fail();
    v = u == 1;
    return true;
  }
  bool text(std::string& v) {
    uint32_t n;
    // The length is checked before anything is copied: with 6 bytes left, a claim of 7 fails and v
    // keeps its old value.
    if (!u32(n) || s_.size() - at_ < n) return fail();
    v.assign(s_, at_, n);
    at_ += n;
    return true;
  }
  // Everything read, nothing left over.
  bool done() const { return ok_ && at_ == s_.size(); }

 private:
  // Moving to the end makes later field reads fail too. ok_ is needed besides, because at_ ==
  // s_.size() alone would make done() take a failed read for a complete one.
  bool fail() {
    ok_ = false;
    at_ = s_.size();
    return false;
  }
  const std::string& s_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string frame(uint32_t kind, const std::string& payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  put32(out, kMagic);
  put32(out, kind);
  put32(out, static_cast<uint32_t>(payload.size()));
  out += payload;
  return out;
}

// h must hold kHeaderSize bytes. When the length is over kMaxPayload, kind and length are set
// although the result is false.
bool parse_header(const unsigned char* h, uint32_t& kind, uint32_t& length) {
  auto at = [&](int i) { return static_cast<uint32_t>(h[i]) << 24 | h[i + 1] << 16 | h[i + 2] << 8 | h[i + 3]; };
  if (at(0) != kMagic) return false;
  kind = at(4);
  length = at(8);
  return length <= kMaxPayload;
}

bool parse_frame(const std::string& bytes, uint32_t& kind, std::string& payload) {
  uint32_t length;
  // The size test comes first because parse_header reads 12 bytes without checking. The length
  // must match exactly: a frame of 20 bytes needs a length of 8.
  if (bytes.size() < kHeaderSize ||
      !parse_header(reinterpret_cast<const unsigned char*>(bytes.data()), kind, length) ||
      bytes.size() - kHeaderSize != length)
    return false;
  payload.assign(bytes, kHeaderSize, length);
  return true;
}

std::string encode_view(const View& v) {
  std::string out;
  put32(out, static_cast<uint32_t>(v.status));
  put64(out, v.version);
  put32(out, static_cast<uint32_t>(v.self));
  put32(out, v.member ? 1 : 0);
  put32(out, v.quorate ? 1 : 0);
  put_text(out, v.state);
  return out;
}

bool decode_view(const std::string& payload, View& v) {
  Reader r(payload);
  return r.i32(v.status) && r.u64(v.version) && r.i32(v.self) && r.flag(v.member) && r.flag(v.quorate) &&
         r.text(v.state) && r.done();
}

std::string encode_change(const Change& c) {
  std::string out;
  put64(out, c.base);
  put_text(out, c.state);
  return out;
}

bool decode_change(const std::string& payload, Change& c) {
  Reader r(payload);
  return r.u64(c.base) && r.text(c.state) && r.done();
}

std::string encode_result(int status) {
  std::string out;
  put32(out, static_cast<uint32_t>(status));
  return out;
}

bool decode_result(const std::string& payload, int& status) {
  Reader r(payload);
  return r.i32(status) && r.done();
}

std::string encode_cast(const Cast& c) {
  std::string out;
  put64(out, c.request);
  put64(out, c.base);
  put_text(out, c.state);
  return out;
}

bool decode_cast(const std::string& payload, Cast& c) {
  Reader r(payload);
  return r.u64(c.request) && r.u64(c.base) && r.text(c.state) && r.done();
}

std::string encode_applied(const Applied& a) {
  std::string out;
  put32(out, a.node);
  put32(out, a.pid);
  put64(out, a.request);
  return out;
}

bool decode_applied(const std::string& payload, Applied& a) {
  Reader r(payload);
  return r.u32(a.node) && r.u32(a.pid) && r.u64(a.request) && r.done();
}

// The members must be strictly ascending: decode_sync refuses a repeated id or one out of order,
// and nothing is checked here.
std::string encode_sync(const Sync& s) {
  std::string out;
  put32(out, static_cast<uint32_t>(s.members.size()));
  for (uint32_t m : s.members) put32(out, m);
  put64(out, s.version);
  put_text(out, s.state);
  return out;
}

bool decode_sync(const std::string& payload, Sync& s) {
  Reader r(payload);
  uint32_t n;
  // A member id takes four bytes: a count beyond what is left is a lie, and
  // must not size the vector.
  if (!r.u32(n) || n > payload.size() / 4) return false;
  s.members.clear();
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t m;
    if (!r.u32(m)) return false;
    if (!s.members.empty() && m <= s.members.back()) return false;
    s.members.push_back(m);
  }
  return r.u64(s.version) && r.text(s.state) && r.done();
}

namespace {
const char kTableHeader[] = "kxcpgd-table 1 ";
}

std::string encode_table(uint64_t version, const std::string& state) {
  std::string out = kTableHeader;
  out += std::to_string(version);
  out += '\n';
  out += state;
  return out;
}

bool decode_table(const std::string& text, uint64_t& version, std::string& state) {
  const std::string head = kTableHeader;
  if (text.compare(0, head.size(), head) != 0) return false;
  size_t nl = text.find('\n', head.size());
  // At least one digit and at most 20, the length of the largest 64-bit number,
  // 18446744073709551615. Twenty digits can still be too large, which strtoull reports through
  // errno.
  if (nl == std::string::npos || nl == head.size() || nl - head.size() > 20) return false;
  std::string digits = text.substr(head.size(), nl - head.size());
  // strtoull by itself would accept leading spaces and a sign, so only digits may reach it.
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  errno = 0;
  unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
  if (errno) return false;
  version = v;
  state = text.substr(nl + 1);
  return true;
}

}  // namespace kxsim::wire
