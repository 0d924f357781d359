// The messages of the engine-backed framework: between the library and the
// node's table daemon (a Unix stream socket, one request and one reply per
// connection), between the table daemons of all nodes (group messages in
// agreed order), and the daemon's table file. Every message is a frame: a
// 12-byte header (magic, kind, payload length, in network order) and the
// payload; every decoder checks each length against what is left and the
// whole against kMaxPayload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kxsim::wire {

inline constexpr uint32_t kMagic = 0x4b584350;
inline constexpr size_t kHeaderSize = 12;
// Far above the table of any cluster we run; a bound on what a peer can make
// us allocate.
inline constexpr size_t kMaxPayload = 4u << 20;

enum Kind : uint32_t {
  kRead = 1,    // library -> daemon: the current view
  kChange = 2,  // library -> daemon: replace the table if still at a version
  kView = 3,    // daemon -> library
  kResult = 4,  // daemon -> library: the status of a change
  kSync = 5,    // daemon -> daemons: a member's table after a join
  kCast = 6,    // daemon -> daemons: a change to apply in agreed order
  kApplied = 7, // daemon -> daemons: this member has applied a change
};

// Status of a change whose base version is no longer current: the caller
// reads again and retries. Never handed to a framework caller.
inline constexpr int kConflict = 100;

std::string frame(uint32_t kind, const std::string& payload);
// The kind and payload length of a 12-byte header; false when the magic is
// wrong or the length is over kMaxPayload.
bool parse_header(const unsigned char* header, uint32_t& kind, uint32_t& length);
// A whole frame of exactly this many bytes.
bool parse_frame(const std::string& bytes, uint32_t& kind, std::string& payload);

// What the daemon tells the library: the table (a state text with the nodes
// of the engine's node list, online as the engine's membership says).
struct View {
  int status = 0;
  uint64_t version = 0;
  int self = 0;          // this node's id
  bool member = false;   // this node's daemon is in the group
  bool quorate = false;  // changes are accepted
  std::string state;
};

struct Change {
  uint64_t base = 0;  // the version the new table was made from
  std::string state;
};

struct Cast {
  uint64_t request = 0;  // the origin's number for its waiting caller
  uint64_t base = 0;
  std::string state;
};

struct Sync {
  std::vector<uint32_t> members;  // the membership this answers, ascending
  uint64_t version = 0;
  std::string state;
};

std::string encode_view(const View& v);
bool decode_view(const std::string& payload, View& v);
std::string encode_change(const Change& c);
bool decode_change(const std::string& payload, Change& c);
std::string encode_result(int status);
bool decode_result(const std::string& payload, int& status);
std::string encode_cast(const Cast& c);
bool decode_cast(const std::string& payload, Cast& c);
// That a member has applied (and stored) the change request of the process
// pid on node; the origin answers its caller once most nodes have.
struct Applied {
  uint32_t node = 0;
  uint32_t pid = 0;
  uint64_t request = 0;
};

std::string encode_applied(const Applied& a);
bool decode_applied(const std::string& payload, Applied& a);
std::string encode_sync(const Sync& s);
bool decode_sync(const std::string& payload, Sync& s);

// The table file: a header line with the version, then the state text.
std::string encode_table(uint64_t version, const std::string& state);
bool decode_table(const std::string& text, uint64_t& version, std::string& state);

}  // namespace kxsim::wire
