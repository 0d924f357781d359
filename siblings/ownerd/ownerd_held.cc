// The held reservations' file (ownerd_held.h): a header line, then per set
// "set NAME MODE MILLIS" and its "drive NAME" lines, names in hexadecimal so
// that no name can break a line.
#include "ownerd_held.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

namespace ownerd {
namespace {

// Turns the table of held reservations into text and back, and moves that text to and from
// kHeldFile. save_held writes what encode_held produces; load_held reads the file within a size
// limit and passes it to decode_held, which accepts the whole text or leaves the table empty.
// Names go through hex and unhex, so splitting a line at blanks yields exactly its fields.
constexpr const char *kHeader = "ownerd held 1";
constexpr size_t kMaxFile = 4 << 20;
constexpr size_t kMaxName = 4096;

std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  // An empty name would vanish when the line is split into words, so "-", which is no hex digit,
  // stands for it.
  return out.empty() ? "-" : out;
}

bool unhex(const std::string &h, std::string &out) {
  out.clear();
  if (h == "-") return true;
  if (h.size() % 2 != 0 || h.size() > 2 * kMaxName) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    // Two digits make one byte: "6331" gives 6*16+3 = 99, 'c', then 3*16+1 = 49, '1'.
    int v = 0;
    for (char c : {h[i], h[i + 1]}) {
      int d = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
      if (d < 0) return false;
      v = v * 16 + d;
    }
    // A zero byte would cut the name short wherever it is used as a C string.
    if (v == 0) return false;
    out += static_cast<char>(v);
  }
  return true;
}

bool number(const std::string &w, long lo, long hi, long &out) {
  // The length limit keeps v within a 64-bit long before the range is checked.
  if (w.empty() || w.size() > 10) return false;
  long v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

std::string encode_held(const HeldSets &held) {
  std::string out = std::string(kHeader) + "\n";
  for (const auto &[set, h] : held) {
    out += "set " + hex(set) + " " + std::to_string(static_cast<int>(h.mode)) + " " + std::to_string(h.check_millis) + "\n";
    for (const std::string &d : h.drives) out += "drive " + hex(d) + "\n";
  }
  return out;
}

bool decode_held(const std::string &text, HeldSets &held) {
  held.clear();
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return false;
  // Drive lines belong to the latest set line; one that comes before any set is refused. Later
  // insertions into a std::map leave this pointer valid.
  Held *cur = nullptr;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    std::string name;
    long mode = 0, millis = 0;
    if (w.size() == 4 && w[0] == "set" && unhex(w[1], name) && number(w[2], MHD_FF_NONE, MHD_FF_PANIC, mode) &&
        number(w[3], 1, 86400000, millis) && held.count(name) == 0) {
      cur = &held[name];
      cur->mode = static_cast<mhd_ff_mode_t>(mode);
      cur->check_millis = static_cast<int>(millis);
    } else if (w.size() == 2 && w[0] == "drive" && cur != nullptr && unhex(w[1], name) && !name.empty()) {
      cur->drives.insert(name);
    } else {
      held.clear();
      return false;
    }
  }
  return true;
}

int save_held(const HeldSets &held) {
  std::string tmp = std::string(kHeldFile) + ".XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return errno;
  std::string text = encode_held(held);
  int err = 0;
  for (size_t done = 0; done < text.size() && err == 0;) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write leaves err and done as they were, so the loop tries the same bytes
    // again.
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename gives it the real name.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), kHeldFile) != 0) err = errno;
  if (err != 0) unlink(tmp.c_str());
  return err;
}

int load_held(HeldSets &held) {
  held.clear();
  int fd = open(kHeldFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  std::string text;
  char buf[8192];
  int err = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each block, so text never exceeds the limit by more than one buffer.
    if (text.size() > kMaxFile) {
      err = EFBIG;
      break;
    }
  }
  close(fd);
  if (err != 0) return err;
  return decode_held(text, held) ? 0 : EINVAL;
}

}  // namespace ownerd
