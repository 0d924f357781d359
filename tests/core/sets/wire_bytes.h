// Expected wire streams of the daemon protocols, written out field by
// field: big-endian 4-byte units, character vectors one unit per character;
// and the XDR routines' encoding and decoding of a record, for comparing.
#pragma once

#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <cstring>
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

template <typename T>
Bytes encode(bool_t (*proc)(XDR*, T*), T* obj, size_t room = 64 * 1024) {
  std::vector<char> buf(room);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  EXPECT_TRUE(proc(&x, obj));
  Bytes out(buf.begin(), buf.begin() + xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

template <typename T>
bool decode(bool_t (*proc)(XDR*, T*), const Bytes& in, T* obj) {
  std::memset(static_cast<void*>(obj), 0, sizeof *obj);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(in.data())), static_cast<u_int>(in.size()), XDR_DECODE);
  bool ok = proc(&x, obj);
  xdr_destroy(&x);
  return ok;
}

template <typename T>
void release(bool_t (*proc)(XDR*, T*), T* obj) {
  xdr_free(reinterpret_cast<xdrproc_t>(proc), reinterpret_cast<char*>(obj));
}

// Every cut-short stream (cut every step bytes) is refused, and what was
// decoded of it can be freed.
template <typename T>
void expect_cuts_refused(bool_t (*proc)(XDR*, T*), const Bytes& whole, size_t step) {
  for (size_t len = 0; len < whole.size(); len += step) {
    Bytes part(whole.begin(), whole.begin() + len);
    T partial;
    EXPECT_FALSE(decode(proc, part, &partial)) << len;
    release(proc, &partial);
  }
}

}  // namespace dgdtest
