// The wire form of the error record: round trips of every class, refusal
// of classes the form does not know, and malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "meta_base.h"

namespace {

// Encodes into a fixed 8192-byte memory stream, which the test records fit into. The result of the
// XDR routine goes to *ok and not into the return value, so a caller must check it before using
// the bytes.
std::vector<char> encode(md_error_t *ep, bool *ok) {
  std::vector<char> buf(8192);
  XDR xdrs;
  xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  *ok = xdr_md_error_t(&xdrs, ep);
  // The stream position is the number of bytes written; trimming to it makes the vector's size the
  // wire length. It has to be read before the stream is destroyed.
  buf.resize(xdr_getpos(&xdrs));
  xdr_destroy(&xdrs);
  return buf;
}

// The length is separate from the buffer's size so that a test can offer just the front part of a
// record. A failed decode may leave strings already read in *ep, so callers run xdr_free on it
// whatever the result.
bool decode(const std::vector<char> &buf, size_t len, md_error_t *ep) {
  XDR xdrs;
  // xdrmem_create takes a plain char pointer for both directions; decoding does not write to the
  // buffer, so the cast is harmless.
  xdrmem_create(&xdrs, const_cast<char *>(buf.data()), static_cast<u_int>(len), XDR_DECODE);
  bool ok = xdr_md_error_t(&xdrs, ep);
  xdr_destroy(&xdrs);
  return ok;
}

// Absent strings travel as empty ones.
std::string s(const char *p) { return p != nullptr ? p : ""; }

// ASSERT_EQ leaves this function when the classes differ, before fields of the wrong class are
// read. It does not end the calling test.
void expect_same(const md_error_t &a, const md_error_t &b) {
  ASSERT_EQ(a.errclass, b.errclass);
  EXPECT_EQ(mderrnum(&a), mderrnum(&b));
  EXPECT_EQ(s(a.host), s(b.host));
  EXPECT_EQ(s(a.extra), s(b.extra));
  EXPECT_EQ(s(a.name), s(b.name));
  const md_error_info_t &x = a.info, &y = b.info;
  // The class decides which member of info holds meaningful fields. Classes without a case here
  // have nothing to compare beyond the code and the strings checked above.
  switch (a.errclass) {
    case MDEC_DEV: EXPECT_EQ(x.dev_error.dev, y.dev_error.dev); break;
    case MDEC_USE:
      EXPECT_EQ(x.use_error.dev, y.use_error.dev);
      EXPECT_EQ(s(x.use_error.where), s(y.use_error.where));
      break;
    case MDEC_MD: EXPECT_EQ(x.md_error.mnum, y.md_error.mnum); break;
    case MDEC_COMP:
      EXPECT_EQ(x.comp_error.comp.mnum, y.comp_error.comp.mnum);
      EXPECT_EQ(x.comp_error.comp.dev, y.comp_error.comp.dev);
      break;
    case MDEC_HSP: EXPECT_EQ(x.hsp_error.hsp, y.hsp_error.hsp); break;
    case MDEC_HS:
      EXPECT_EQ(x.hs_error.hs.hsp, y.hs_error.hs.hsp);
      EXPECT_EQ(x.hs_error.hs.dev, y.hs_error.hs.dev);
      break;
    case MDEC_MDDB:
      EXPECT_EQ(x.mddb_error.mnum, y.mddb_error.mnum);
      EXPECT_EQ(x.mddb_error.setno, y.mddb_error.setno);
      EXPECT_EQ(x.mddb_error.size, y.mddb_error.size);
      break;
    case MDEC_DS:
      EXPECT_EQ(x.ds_error.setno, y.ds_error.setno);
      EXPECT_EQ(s(x.ds_error.node), s(y.ds_error.node));
      EXPECT_EQ(s(x.ds_error.drive), s(y.ds_error.drive));
      break;
    default: break;
  }
}

// One filled record of every class, with values that tell fields apart.
std::vector<md_error_t> every_class() {
  // Eleven records, one per class from 0 to 10, which makes 11 the first unknown class in the
  // tests below. The tests that use them call mdclrerror on each record when done.
  std::vector<md_error_t> v(11, mdnullerror);
  mderror(&v[0], MDE_TEST_ERROR, "void name");
  mdsyserror(&v[1], -7, nullptr);  // negative: an XDR int, not an unsigned
  // Must be set before the next call, which takes the RPC status from this global.
  rpc_createerr.cf_stat = RPC_UNKNOWNHOST;
  mdrpccreateerror(&v[2], "hostb", "ownerd tkown");
  // A device number with its top bit set, to show that all 32 bits travel.
  mddeverror(&v[3], MDE_DEV_VTOC, 0xfffffffeu, nullptr);
  mduseerror(&v[4], MDE_USE_REPEATED, MD_MAKEDEV(7, 9), nullptr, "c0t0d0s1");  // where absent
  // A code far outside the message table: the wire form carries it unchanged and leaves it to the
  // text to call it unknown.
  mdmderror(&v[5], static_cast<md_md_errno_t>(1000), MD_MKMIN(4, 8191), nullptr);
  mdcomperror(&v[6], MDE_COMP_TOO_SMALL, 11, MD_MAKEDEV(1, 2), nullptr);
  mdhsperror(&v[7], MDE_HSP_BUSY, 0x7c000003u, nullptr);
  mdhserror(&v[8], MDE_HS_CREATE, 12, MD_MAKEDEV(3, 4), nullptr);
  mdmddberror(&v[9], MDE_DB_TOO_SMALL, static_cast<minor_t>(-1), 5, 0xfffffff0u, nullptr);
  mddserror(&v[10], MDE_DS_NOT_ALIAS, 6, "alias", nullptr, "setx");  // drive absent
  // The one record with an extra, so both a present and an absent extra make the trip.
  mderrorextra(&v[10], "dgd add mediator");
  return v;
}

TEST(ErrorXdr, EveryClassRoundTrips) {
  for (md_error_t &e : every_class()) {
    SCOPED_TRACE(e.errclass);
    bool ok = false;
    std::vector<char> wire = encode(&e, &ok);
    ASSERT_TRUE(ok);
    md_error_t back = mdnullerror;
    ASSERT_TRUE(decode(wire, wire.size(), &back));
    expect_same(e, back);
    // Absent strings come back empty, so equal texts show that null and empty are printed alike.
    EXPECT_STREQ(mde_sperror(&back, nullptr), std::string(mde_sperror(&e, nullptr)).c_str());
    // Strings made by decoding are released through the XDR routine in its freeing mode, while the
    // original record is cleared with mdclrerror.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_md_error_t), reinterpret_cast<char *>(&back));
    mdclrerror(&e);
  }
}

// Fixes the byte order and the order of the fields, which a round trip alone would not notice.
// Integers are four bytes, high byte first; strings are a length, the characters and zeros up to a
// multiple of four, so "mynode" takes 4 + 6 + 2 bytes. The record comes to 12 + 12 + 4 + 8 = 36
// bytes.
TEST(ErrorXdr, WireLayoutOfADeviceError) {
  md_error_t e = mdnullerror;
  mddeverror(&e, MDE_DEV_NOT_DISK, 0x01020304u, "c");
  mderrorextra(&e, nullptr);
  bool ok = false;
  std::vector<char> wire = encode(&e, &ok);
  ASSERT_TRUE(ok);
  const unsigned char want[] = {0, 0, 0, 3,  0, 0, 0, 10, 1, 2, 3, 4,              // class, code, dev
                                0, 0, 0, 6,  'm', 'y', 'n', 'o', 'd', 'e', 0, 0,   // host
                                0, 0, 0, 0,                                        // extra: empty
                                0, 0, 0, 1,  'c', 0, 0, 0};                        // name
  // Must stop the test on a mismatch, since memcmp would otherwise read past a shorter buffer.
  ASSERT_EQ(wire.size(), sizeof want);
  EXPECT_EQ(memcmp(wire.data(), want, sizeof want), 0);
  mdclrerror(&e);
}

TEST(ErrorXdr, UnknownClassIsRefused) {
  md_error_t e = mdnullerror;
  e.errclass = static_cast<md_errclass_t>(11);
  // Starts as true so that the false checked below must come from the encoder.
  bool ok = true;
  encode(&e, &ok);
  EXPECT_FALSE(ok);

  const unsigned char wire[] = {0, 0, 0, 11, 0, 0, 0, 0};
  md_error_t back = mdnullerror;
  EXPECT_FALSE(decode(std::vector<char>(wire, wire + sizeof wire), sizeof wire, &back));
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_md_error_t), reinterpret_cast<char *>(&back));
}

TEST(ErrorXdr, RpcStatusOutsideTheEnumerationIsRefused) {
  // Class 2 with status 0x1000, that is 4096. The twelve zero bytes after it serve as three empty
  // strings, leaving the status as the reason for refusal.
  const unsigned char wire[] = {0, 0, 0, 2, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  md_error_t back = mdnullerror;
  EXPECT_FALSE(decode(std::vector<char>(wire, wire + sizeof wire), sizeof wire, &back));
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_md_error_t), reinterpret_cast<char *>(&back));
}

TEST(ErrorXdr, TruncatedRecordsFailAtEveryLength) {
  for (md_error_t &e : every_class()) {
    bool ok = false;
    std::vector<char> wire = encode(&e, &ok);
    ASSERT_TRUE(ok);
    // Runs from an empty input to one byte short of the full record. Even a cut within the padding
    // of the last string must fail.
    for (size_t len = 0; len < wire.size(); len++) {
      md_error_t back = mdnullerror;
      EXPECT_FALSE(decode(wire, len, &back)) << "class " << e.errclass << " length " << len;
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_md_error_t), reinterpret_cast<char *>(&back));
    }
    mdclrerror(&e);
  }
}

TEST(ErrorXdr, GarbageNeverCrashesAndDecodedRecordsPrint) {
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(20261222);
  int decoded = 0;
  for (int round = 0; round < 20000; round++) {
    // Between 4 and 63 bytes, so there is at least room for the class.
    std::vector<char> buf(4 + rng() % 60);
    for (char &c : buf) c = static_cast<char>(rng());
    // Keep the class and string lengths small often enough to get past them.
    if (round % 2 == 0) {
      buf[0] = buf[1] = buf[2] = 0;
      // Gives 0 to 11: the eleven known classes and one unknown.
      buf[3] = static_cast<char>(rng() % 12);
      // Starts after the class and the code. About one word in three becomes a number from 0 to 7,
      // small enough to pass as a string length in so short a buffer.
      for (size_t i = 8; i + 4 <= buf.size(); i += 4)
        if (rng() % 3 == 0) buf[i] = buf[i + 1] = buf[i + 2] = 0, buf[i + 3] = static_cast<char>(rng() % 8);
    }
    md_error_t back = mdnullerror;
    if (decode(buf, buf.size(), &back)) {
      decoded++;
      EXPECT_NE(mde_sperror(&back, nullptr), nullptr);
    }
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_md_error_t), reinterpret_cast<char *>(&back));
  }
  // Without this the test would also pass if no input decoded and no text were ever composed.
  EXPECT_GT(decoded, 0);
}

TEST(ErrorXdr, HugeStringLengthIsRefused) {
  // A name claiming nearly 4 GiB: refused, not allocated.
  const unsigned char wire[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                0xff, 0xff, 0xff, 0xf0, 'a', 'b', 'c', 'd'};
  md_error_t back = mdnullerror;
  EXPECT_FALSE(decode(std::vector<char>(wire, wire + sizeof wire), sizeof wire, &back));
  // A refused string must leave the pointer null, or the xdr_free below would try to release
  // something that was not allocated.
  EXPECT_EQ(back.name, nullptr);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_md_error_t), reinterpret_cast<char *>(&back));
}

TEST(ErrorXdr, StringHoldingANulByteIsRefused) {
  // Host, extra and name: each would be read cut short at the NUL.
  for (int field = 0; field < 3; ++field) {
    // The three strings appended below have correct lengths and the record is complete at 32
    // bytes, so the NUL is the one thing left to refuse.
    std::vector<unsigned char> wire = {0, 0, 0, 0, 0, 0, 0, 1};  // void class, code 1
    for (int i = 0; i < 3; ++i) {
      const unsigned char good[] = {0, 0, 0, 4, 'a', 'b', 'c', 'd'};
      const unsigned char bad[] = {0, 0, 0, 4, 'a', 'b', 0, 'd'};
      const unsigned char *s = i == field ? bad : good;
      size_t at = wire.size();
      wire.resize(at + 8);
      std::memcpy(wire.data() + at, s, 8);
    }
    md_error_t back = mdnullerror;
    EXPECT_FALSE(decode(std::vector<char>(wire.begin(), wire.end()), wire.size(), &back)) << "field " << field;
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_md_error_t), reinterpret_cast<char *>(&back));
  }
}

}  // namespace
