// Expected wire streams of the set daemon protocol, written out field by
// field: big-endian 4-byte units, character vectors one unit per character.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dgdtest {

using Bytes = std::vector<uint8_t>;

struct Wire {
  Bytes b;
  Wire& u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  // A fixed character vector: every character one 4-byte unit.
  Wire& chars(const std::string& s, size_t n) {
    for (size_t i = 0; i < n; ++i) u32(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
  }
  Wire& str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    for (char c : s) b.push_back(static_cast<uint8_t>(c));
    while (b.size() % 4 != 0) b.push_back(0);
    return *this;
  }
};

}  // namespace dgdtest
