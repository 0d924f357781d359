// Helpers shared by the fuzz targets: a private node root for the readers
// of fixed paths, whole-file writes, and the XDR round trip that every wire
// decoder goes through.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace mdfuzz {

// Makes the fuzz process the first process of a fresh simulated node, so
// that the readers find their fixed paths (/etc/lvm, /var/lib/mdsim, /dev/md)
// in a private tree and nothing reaches the host's files. Aborts when that
// is not possible (the fuzz targets need root, like the tests).
void enter_private_node();

// Replaces path's contents with the bytes; aborts on failure, which would
// only mean that the private node is broken.
void put_file(const std::string& path, const uint8_t* data, size_t size);
void put_file(const std::string& path, const std::string& text);
std::string get_file(const std::string& path);

// Gives every line of a location file that looks like "name minor block
// checksum" the checksum its first three fields call for, so that the
// fuzzer gets past the checksum to what the readers do with the values.
// Other lines are left as they are.
std::string seal_location_lines(const std::string& text);

// A fault of the code under test that the sanitizers cannot see.
[[noreturn]] void fail(const char* what);

// One XDR record type: its routine, used through the type it was written for.
template <typename T>
using XdrRoutine = bool_t (*)(XDR*, T*);

// Decodes a record from the bytes. A failed decode frees what was decoded
// part-way, as the daemons' dispatchers do. A record that decodes must
// encode again, and decoding that encoding must give a record that encodes
// to the same bytes: the encoder and the decoder agree on the record's form.
template <typename T>
void xdr_round_trip(XdrRoutine<T> routine, const uint8_t* data, size_t size) {
  auto free_record = [&](T& rec) {
    XDR x;
    x.x_op = XDR_FREE;
    routine(&x, &rec);
  };
  auto encode = [&](T& rec, std::vector<char>& out) {
    // A record never encodes longer than the bytes it was decoded from.
    out.assign(size + 8, 0);
    XDR x;
    xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    if (!routine(&x, &rec)) fail("a decoded record does not encode");
    out.resize(xdr_getpos(&x));
    xdr_destroy(&x);
  };

  T first;
  std::memset(&first, 0, sizeof first);
  XDR in;
  xdrmem_create(&in, const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<u_int>(size), XDR_DECODE);
  bool_t ok = routine(&in, &first);
  u_int consumed = xdr_getpos(&in);
  xdr_destroy(&in);
  if (!ok) {
    free_record(first);
    return;
  }
  std::vector<char> once, twice;
  encode(first, once);
  free_record(first);
  if (once.size() != consumed) fail("a record encodes to another length than it was decoded from");

  T second;
  std::memset(&second, 0, sizeof second);
  xdrmem_create(&in, once.data(), static_cast<u_int>(once.size()), XDR_DECODE);
  ok = routine(&in, &second);
  xdr_destroy(&in);
  if (!ok) {
    free_record(second);
    fail("an encoded record does not decode");
  }
  encode(second, twice);
  free_record(second);
  if (once != twice) fail("decoding and encoding again changes the record");
}

// Encodes a record for a seed file.
template <typename T>
std::string xdr_encode(XdrRoutine<T> routine, T& rec, size_t max = 1 << 20) {
  std::vector<char> out(max);
  XDR x;
  xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
  if (!routine(&x, &rec)) fail("a seed record does not encode");
  out.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return std::string(out.begin(), out.end());
}

}  // namespace mdfuzz
