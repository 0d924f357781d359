// The stand-in driver's node-wide state: small files under MDDRV_STATE_DIR,
// each starting with a header line "mddrv <kind> <version>" so that each part
// of the state can change its format on its own. Changes are made under an
// exclusive flock of the directory's lock file and land by rename, so a
// process killed half-way leaves the previous state behind.
//
// The state stands for the driver's kernel memory: it is the node's until
// the node boots again (boot.h). Taking a StateLock first boots the driver
// when the node has booted since the state was built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mddrv {

// Holds the driver lock for one read or one change of the state.
class StateLock {
 public:
  // exclusive: for a change (creates the state directory when missing).
  explicit StateLock(bool exclusive);
  // The same without the boot check, for the boot itself.
  struct Booting {};
  StateLock(bool exclusive, Booting);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // 0 when held (or, for a reader, when no state was ever written), else errno.
  int error() const { return error_; }

 private:
  void acquire(bool exclusive);

  int fd_ = -1;
  int error_ = 0;
};

// One state file split into its body lines (the header checked and removed).
// Returns 0, ENOENT when the file does not exist, EIO when its header is not
// "mddrv <kind> <version>", or another errno.
int read_state(const std::string& kind, int version, std::vector<std::string>& lines);

// Replaces a state file atomically with the header and the lines.
// The caller holds an exclusive StateLock. Returns 0 or errno.
int write_state(const std::string& kind, int version, const std::vector<std::string>& lines);

// What identifies one version of a state file: every write replaces the
// file, so a file with the same identity holds the same text.
struct StateId {
  unsigned long dev = 0, ino = 0, size = 0;
  long mtime_sec = 0, mtime_nsec = 0;
  bool exists = false;
  bool operator==(const StateId&) const = default;
};
// The identity of a state file now, under the caller's StateLock. 0 or errno.
int state_identity(const std::string& kind, StateId& out);

// One version of a state file, held open so that no later version can have
// its identity (an inode that is open is not reused). For copies of what a
// process parsed of the file; used under the caller's StateLock.
class StateVersion {
 public:
  StateVersion() = default;
  StateVersion(const StateVersion&) = delete;
  StateVersion& operator=(const StateVersion&) = delete;
  ~StateVersion() { drop(); }
  // Takes the file's current version; false when there is none.
  bool take(const std::string& kind);
  // Whether the file still is the version taken.
  bool current(const std::string& kind) const;
  void drop();

 private:
  int fd_ = -1;
  StateId id_;
};

// Removes a state file (absent is fine). Returns 0 or errno.
int remove_state(const std::string& kind);

// Removes every state file but the lock file: what a boot forgets. The
// caller holds an exclusive StateLock. 0 or errno.
int remove_all_state();

// Bytes as lower-case hexadecimal in state lines, and back: false for an
// odd length, a character that is not a digit, or more than max bytes.
std::string to_hex(const std::vector<uint8_t>& data);
bool from_hex(const std::string& text, size_t max, std::vector<uint8_t>& out);

// Splits a line at runs of blanks.
std::vector<std::string> split_words(const std::string& line);

// Parses an unsigned number (decimal or 0x hex) that must fit in max.
bool parse_number(const std::string& word, unsigned long max, unsigned long& out);

}  // namespace mddrv
