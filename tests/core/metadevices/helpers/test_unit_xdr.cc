// The exchange form of unit records: a stripe and a pool survive a round
// trip with their names, and a damaged or hostile buffer is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "meta_units.h"

namespace {

// Encodes unit records into memory, decodes them again and compares the fields. Records to be
// encoded are built from local variables and own nothing, whereas decoding allocates the names and
// arrays it fills in, so each decoded record must go through release, even after a failed decode.
// The same three templates serve stripes, pools and mirrors by taking the XDR routine as an
// argument. Damaged input is made by shortening a good encoding or by writing a false count by
// hand.
mdname_t make_name(const char* cname, dev_md_t dev, md_daddr_t start) {
  mdname_t n{};
  n.cname = const_cast<char*>(cname);
  n.bname = const_cast<char*>("");
  n.rname = const_cast<char*>("");
  n.devicesname = const_cast<char*>("");
  n.dev = dev;
  n.end_blk = -1;
  n.start_blk = start;
  return n;
}

template <typename T>
std::vector<char> encode(bool_t (*fn)(XDR*, T*), T* obj) {
  // A fixed size with room to spare: the memory stream cannot grow, and a record that did not fit
  // would make fn fail.
  std::vector<char> buf(8192);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  EXPECT_TRUE(fn(&x, obj));
  // Cuts the buffer to the bytes actually written, so that two encodings can be compared and
  // shortened exactly.
  buf.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return buf;
}

template <typename T>
bool decode(bool_t (*fn)(XDR*, T*), std::vector<char> buf, T* out) {
  // XDR routines allocate where they meet a null pointer and write through any other, so the
  // target must start zeroed. It also lets release work on a record that was only partly decoded.
  std::memset(out, 0, sizeof *out);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
  bool ok = fn(&x, out);
  xdr_destroy(&x);
  return ok;
}

template <typename T>
void release(bool_t (*fn)(XDR*, T*), T* obj) {
  // Runs the same routine in its freeing mode, which gives back what decoding allocated inside the
  // object but not the object itself.
  xdr_free(reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char*>(obj));
}

TEST(UnitXdr, AStripeRoundTripsWithRowsComponentsAndPool) {
  mdname_t unit = make_name("d10", 0x1000a, -1);
  mdname_t c0 = make_name("c1t0d0s0", 0x20, 16), c1 = make_name("c1t1d0s0", 0x28, 0), hs = make_name("c2t0d0s0", 0x30, 16);
  mdhspname_t pool{const_cast<char*>("hsp001"), 1, nullptr};
  // The values differ from one component to the next, so a swapped or skipped field shows up. One
  // component has a spare and the others a null pointer, which covers both forms of an optional
  // name.
  md_comp_t comps0[2] = {{&c0, nullptr, CS_OKAY, 0, {100, 1}}, {&c1, &hs, CS_MAINTENANCE, 7, {200, 2}}};
  md_comp_t comps1[1] = {{&c1, nullptr, CS_LAST_ERRED, 3, {300, 3}}};
  md_row_t rows[2] = {{32, 0, {2, comps0}}, {16, 99, {1, comps1}}};
  md_stripe_t s{};
  s.common = {&unit, MD_TYPE_STRIPE, 0x10000, MD_CAN_PARENT, MD_NO_PARENT, 4096, 0xabcd};
  s.hsp_name = &pool;
  s.rows = {2, rows};

  std::vector<char> wire = encode(xdr_md_stripe_t, &s);
  md_stripe_t d;
  ASSERT_TRUE(decode(xdr_md_stripe_t, wire, &d));
  EXPECT_STREQ(d.common.name->cname, "d10");
  EXPECT_EQ(d.common.type, MD_TYPE_STRIPE);
  EXPECT_EQ(d.common.state, 0x10000u);
  EXPECT_EQ(d.common.parent, MD_NO_PARENT);
  EXPECT_EQ(d.common.size, 4096);
  EXPECT_EQ(d.common.user_flags, 0xabcdu);
  ASSERT_NE(d.hsp_name, nullptr);
  EXPECT_STREQ(d.hsp_name->hspname, "hsp001");
  ASSERT_EQ(d.rows.rows_len, 2u);
  EXPECT_EQ(d.rows.rows_val[0].interlace, 32);
  EXPECT_EQ(d.rows.rows_val[1].row_size, 99);
  ASSERT_EQ(d.rows.rows_val[0].comps.comps_len, 2u);
  md_comp_t& m = d.rows.rows_val[0].comps.comps_val[1];
  EXPECT_STREQ(m.comp_name->cname, "c1t1d0s0");
  ASSERT_NE(m.hs_name, nullptr);
  EXPECT_STREQ(m.hs_name->cname, "c2t0d0s0");
  EXPECT_EQ(m.hs_name->start_blk, 16);
  EXPECT_EQ(m.state, CS_MAINTENANCE);
  EXPECT_EQ(m.last_err_count, 7u);
  EXPECT_EQ(m.timestamp.tv_sec, 200);
  EXPECT_EQ(m.timestamp.tv_usec, 2);
  // An absent name must come back as null and not as an empty record.
  EXPECT_EQ(d.rows.rows_val[0].comps.comps_val[0].hs_name, nullptr);
  // The decoded record encodes to the same bytes.
  EXPECT_EQ(encode(xdr_md_stripe_t, &d), wire);
  release(xdr_md_stripe_t, &d);
}

TEST(UnitXdr, APoolRoundTripsAndEveryShortenedBufferIsRefused) {
  mdname_t a = make_name("c3t0d0s1", 0x40, 0), b = make_name("c3t1d0s1", 0x48, 0);
  // The number has a bit set high up as well as in its low part, so the test would notice a value
  // cut to fewer bits.
  mdhspname_t pool{const_cast<char*>("blue/hsp002"), 2u | (1u << 26), nullptr};
  md_hs_t spares[2] = {{&a, HSS_AVAILABLE, 2048, {1, 0}}, {&b, HSS_INUSE, 4096, {2, 0}}};
  md_hsp_t h{&pool, 1, {2, spares}};
  std::vector<char> wire = encode(xdr_md_hsp_t, &h);
  md_hsp_t d;
  ASSERT_TRUE(decode(xdr_md_hsp_t, wire, &d));
  EXPECT_STREQ(d.hsp_name->hspname, "blue/hsp002");
  EXPECT_EQ(d.hsp_name->hsp, 2u | (1u << 26));
  EXPECT_EQ(d.refcount, 1u);
  ASSERT_EQ(d.hotspares.hotspares_len, 2u);
  EXPECT_EQ(d.hotspares.hotspares_val[1].state, HSS_INUSE);
  EXPECT_EQ(d.hotspares.hotspares_val[1].size, 4096);
  EXPECT_STREQ(d.hotspares.hotspares_val[1].hs_name->cname, "c3t1d0s1");
  release(xdr_md_hsp_t, &d);
  // XDR data comes in units of four bytes, so the cuts fall between units, from an empty buffer to
  // one that lacks just the last unit.
  for (size_t len = 0; len < wire.size(); len += 4) {
    std::vector<char> cut(wire.begin(), wire.begin() + static_cast<long>(len));
    md_hsp_t p;
    EXPECT_FALSE(decode(xdr_md_hsp_t, cut, &p)) << len;
    // Decoding may have allocated the pool name or some spares before it ran out of data, so a
    // refused record is released too.
    release(xdr_md_hsp_t, &p);
  }
}

TEST(UnitXdr, ACountFarBeyondAnyUnitIsRefusedBeforeAllocating) {
  // A pool without a name and claiming 2^31 spares.
  std::vector<char> wire(12, 0);
  // Numbers are stored with the high byte first. Bytes 0 to 3 say that no name follows, byte 7 is
  // the low end of the reference count, and byte 8 is the high end of the spare count.
  wire[7] = 1;                       // refcount 1
  wire[8] = static_cast<char>(0x80);  // count 0x80000000
  md_hsp_t p;
  EXPECT_FALSE(decode(xdr_md_hsp_t, wire, &p));
  release(xdr_md_hsp_t, &p);
}

TEST(UnitXdr, TheMirrorCarriesExactlyFourSubmirrors) {
  mdname_t unit = make_name("d20", 0x10014, -1), sub = make_name("d21", 0x10015, -1);
  md_mirror_t m{};
  m.common.name = &unit;
  m.common.type = MD_TYPE_MIRROR;
  m.read_option = MM_RD_GEOMETRIC;
  // A negative number checks that the sign survives the trip.
  m.pass_num = -3;
  // Just the third slot is filled, so the decoded record must keep its position and leave the
  // slots before it empty.
  m.submirrors[2].sub_name = &sub;
  m.submirrors[2].state = 0x1;
  std::vector<char> wire = encode(xdr_md_mirror_t, &m);
  md_mirror_t d;
  ASSERT_TRUE(decode(xdr_md_mirror_t, wire, &d));
  EXPECT_EQ(d.read_option, MM_RD_GEOMETRIC);
  EXPECT_EQ(d.pass_num, -3);
  EXPECT_EQ(d.submirrors[0].sub_name, nullptr);
  ASSERT_NE(d.submirrors[2].sub_name, nullptr);
  EXPECT_STREQ(d.submirrors[2].sub_name->cname, "d21");
  release(xdr_md_mirror_t, &d);
}

}  // namespace
