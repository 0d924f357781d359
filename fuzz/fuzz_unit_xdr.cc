// Fuzz target: unit records in their exchange form, as a peer sends them.
// The first byte picks the record type; a decoded record must encode and
// decode to itself; interlace texts are parsed from the same input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "meta_units.h"

namespace {

template <typename T>
std::vector<char> encode(bool_t (*fn)(XDR*, T*), T* obj, size_t limit) {
  std::vector<char> out(limit);
  XDR x;
  xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
  if (!fn(&x, obj)) std::abort();  // a decoded record always encodes
  out.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

template <typename T>
bool decode(bool_t (*fn)(XDR*, T*), std::vector<char> in, T* obj) {
  std::memset(obj, 0, sizeof *obj);
  XDR x;
  xdrmem_create(&x, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
  bool ok = fn(&x, obj);
  xdr_destroy(&x);
  return ok;
}

// Decoding is not one to one (any non-zero pointer flag is "present", a
// string ends at its first NUL), so the check is that the canonical form
// a decode gives encodes, decodes and encodes to itself.
template <typename T>
void round_trip(bool_t (*fn)(XDR*, T*), const uint8_t* data, size_t size) {
  T obj;
  bool ok = decode(fn, std::vector<char>(data, data + size), &obj);
  if (ok) {
    std::vector<char> once = encode(fn, &obj, size + 64);
    T again;
    if (!decode(fn, once, &again)) std::abort();
    if (encode(fn, &again, once.size() + 64) != once) std::abort();
    xdr_free(reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char*>(&again));
  }
  xdr_free(reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char*>(&obj));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  size_t n = size - 1;
  switch (data[0] % 8) {
    case 0:
      round_trip(xdr_md_stripe_t, body, n);
      break;
    case 1:
      round_trip(xdr_md_hsp_t, body, n);
      break;
    case 2:
      round_trip(xdr_md_mirror_t, body, n);
      break;
    case 3:
      round_trip(xdr_md_raid_t, body, n);
      break;
    case 4:
      round_trip(xdr_md_trans_t, body, n);
      break;
    case 5:
      round_trip(xdr_md_sp_t, body, n);
      break;
    case 6:
      round_trip(xdr_md_shared_t, body, n);
      break;
    default: {
      std::string text(reinterpret_cast<const char*>(body), n);
      md_error_t e = mdnullerror;
      int32_t v = 0;
      parse_interlace("d0", text.c_str(), &v, &e);
      mdclrerror(&e);
      break;
    }
  }
  return 0;
}
