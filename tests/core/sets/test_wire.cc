// Wire form of the set daemon protocol's records, checked byte for byte
// against vectors written out here field by field.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "dgd_prot.h"
#include "wire_bytes.h"

extern "C" bool_t xdr_mdcinfo_t(XDR* xdrs, mdcinfo_t* objp);

namespace {

using dgdtest::Bytes;
using dgdtest::Wire;

using dgdtest::decode;
using dgdtest::encode;
using dgdtest::expect_cuts_refused;
using dgdtest::release;

TEST(Wire, FourLetterSetNameIs51Units) {
  md_set_nm_t name = "blue";
  std::vector<char> buf(512);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  ASSERT_TRUE(xdr_md_set_nm_t(&x, name));
  ASSERT_EQ(xdr_getpos(&x), 204u);
  Bytes got(buf.begin(), buf.begin() + 204);
  Bytes want = {0, 0, 0, 'b', 0, 0, 0, 'l', 0, 0, 0, 'u', 0, 0, 0, 'e'};
  want.resize(204, 0);
  EXPECT_EQ(got, want);
  xdr_destroy(&x);
}

TEST(Wire, SetKey) {
  md_setkey_t key = {const_cast<char*>("n1"), 3, const_cast<char*>("blue"), {5, 6}};
  Bytes want = {0, 0, 0, 2, 'n', '1', 0, 0,       // sk_host
                0, 0, 0, 3,                       // sk_setno
                0, 0, 0, 4, 'b', 'l', 'u', 'e',   // sk_setname
                0, 0, 0, 5, 0, 0, 0, 6};          // sk_key
  EXPECT_EQ(encode(xdr_md_setkey_t, &key), want);

  md_setkey_t back;
  ASSERT_TRUE(decode(xdr_md_setkey_t, want, &back));
  EXPECT_STREQ(back.sk_host, "n1");
  EXPECT_STREQ(back.sk_setname, "blue");
  EXPECT_EQ(back.sk_setno, 3u);
  EXPECT_EQ(back.sk_key.tv_usec, 6);
  release(xdr_md_setkey_t, &back);

  // A key without names goes out with empty strings.
  md_setkey_t bare = {nullptr, 1, nullptr, {0, 0}};
  EXPECT_EQ(encode(xdr_md_setkey_t, &bare), Wire().u32(0).u32(1).u32(0).u32(0).u32(0).b);
}

TEST(Wire, SetNameRecordCarriesNameAndNumberOnly) {
  mdsetname_t sp = {const_cast<char*>("blue"), 3, reinterpret_cast<md_set_desc*>(0x1234), 17};
  EXPECT_EQ(encode(xdr_mdsetname_t, &sp), Wire().str("blue").u32(3).b);
}

md_drive_record drive(mddb_recid_t id, mddb_recid_t next, mdkey_t key) {
  md_drive_record dr;
  std::memset(&dr, 0, sizeof dr);
  dr.dr_revision = 1;
  dr.dr_flags = DR_STATE_OK;
  dr.dr_selfid = id;
  dr.dr_ctime = {1000, 2000};
  dr.dr_genid = 7;
  dr.dr_nextrec = next;
  dr.dr_dbcnt = 2;
  dr.dr_dbsize = 1034;
  dr.dr_key = key;
  return dr;
}

// The stream of one drive record as the protocol lays it out, with the rest
// of the chain at the position of dr_next.
void drive_wire(Wire& w, const md_drive_record& dr, bool more) {
  w.u32(dr.dr_revision).u32(dr.dr_flags).u32(static_cast<uint32_t>(dr.dr_selfid));
  w.u32(static_cast<uint32_t>(dr.dr_ctime.tv_sec)).u32(static_cast<uint32_t>(dr.dr_ctime.tv_usec));
  w.u32(static_cast<uint32_t>(dr.dr_genid));
  w.u32(more ? 1 : 0);
}

void drive_tail(Wire& w, const md_drive_record& dr) {
  w.u32(static_cast<uint32_t>(dr.dr_nextrec)).u32(static_cast<uint32_t>(dr.dr_dbcnt));
  w.u32(static_cast<uint32_t>(dr.dr_dbsize)).u32(dr.dr_key);
}

TEST(Wire, SetRecordWithTwoDriveChain) {
  md_drive_record d2 = drive(12, 0, 40);
  md_drive_record d1 = drive(11, 12, 39);
  d1.dr_next = &d2;

  md_set_record sr;
  std::memset(&sr, 0, sizeof sr);
  sr.sr_revision = 2;
  sr.sr_flags = SR_STATE_OK;
  sr.sr_selfid = 10;
  sr.sr_next = &sr;  // the cache link never travels
  sr.sr_setno = 1;
  std::strcpy(sr.sr_setname, "blue");
  sr.sr_ctime = {1000, 2000};
  sr.sr_genid = 9;
  std::strcpy(sr.sr_nodes[0], "node1");
  std::strcpy(sr.sr_nodes[2], "node3");
  sr.sr_drivechain = &d1;
  sr.sr_driverec = 11;
  sr.sr_mhiargs = {1000, {6000, 6000, 30000}};
  sr.sr_med.n_cnt = 1;
  sr.sr_med.n_lst[0].a_cnt = 1;
  std::strcpy(sr.sr_med.n_lst[0].a_nm[0], "med1");

  Wire w;
  w.u32(2).u32(SR_STATE_OK).u32(10).u32(1).chars("blue", 51).u32(1000).u32(2000).u32(9);
  w.chars("node1", 64).chars("", 64).chars("node3", 64);
  for (int i = 3; i < 8; ++i) w.chars("", 64);
  w.u32(1);  // the chain is there
  drive_wire(w, d1, true);
  drive_wire(w, d2, false);
  drive_tail(w, d2);
  drive_tail(w, d1);
  w.u32(11).u32(1000).u32(6000).u32(6000).u32(30000);
  w.u32(1).u32(1).chars("med1", 64).chars("", 64).chars("", 64);
  for (int h = 1; h < 3; ++h) w.u32(0).chars("", 64).chars("", 64).chars("", 64);

  Bytes got = encode(xdr_md_set_record, &sr);
  ASSERT_EQ(got.size(), w.b.size());
  EXPECT_EQ(got, w.b);

  md_set_record back;
  ASSERT_TRUE(decode(xdr_md_set_record, w.b, &back));
  EXPECT_EQ(back.sr_next, nullptr);
  EXPECT_STREQ(back.sr_setname, "blue");
  EXPECT_STREQ(back.sr_nodes[2], "node3");
  ASSERT_NE(back.sr_drivechain, nullptr);
  EXPECT_EQ(back.sr_drivechain->dr_key, 39u);
  ASSERT_NE(back.sr_drivechain->dr_next, nullptr);
  EXPECT_EQ(back.sr_drivechain->dr_next->dr_selfid, 12);
  EXPECT_EQ(back.sr_drivechain->dr_next->dr_next, nullptr);
  EXPECT_STREQ(back.sr_med.n_lst[0].a_nm[0], "med1");
  release(xdr_md_set_record, &back);

  expect_cuts_refused(xdr_md_set_record, w.b, 36);
}

TEST(Wire, HostListLongerThanAPeerMaySendIsRefused) {
  Wire w;
  w.u32(0).u32(0);  // no key, no set
  w.u32(MDRPC_MAX_HOSTS + 1);
  for (int i = 0; i <= MDRPC_MAX_HOSTS; ++i) w.str("h");
  mdrpc_host_args args;
  EXPECT_FALSE(decode(xdr_mdrpc_host_args, w.b, &args));
  release(xdr_mdrpc_host_args, &args);

  Wire ok;
  ok.u32(0).u32(1).str("blue").u32(1).u32(2).str("a").str("b");
  ASSERT_TRUE(decode(xdr_mdrpc_host_args, ok.b, &args));
  ASSERT_EQ(args.hosts.hosts_len, 2u);
  EXPECT_STREQ(args.hosts.hosts_val[1], "b");
  EXPECT_STREQ(args.sp->setname, "blue");
  release(xdr_mdrpc_host_args, &args);
}

TEST(Wire, HostNameHoldingANulByteIsRefused) {
  Wire w;
  w.u32(0).u32(1).str("blue").u32(1).u32(1).str(std::string("a\0b", 3));
  mdrpc_host_args args;
  EXPECT_FALSE(decode(xdr_mdrpc_host_args, w.b, &args));
  release(xdr_mdrpc_host_args, &args);
}

// A drive name record whose side-name chain is n long, as a peer would
// send it in a request for device information.
Bytes devinfo_with_side_names(size_t n) {
  Wire w;
  w.u32(0).u32(0).u32(1);  // no key, no set, a drive name
  w.str("c1t0d0").str("/dev/rdsk/c1t0d0").u32(MDNM_DISK).u32(0);
  for (int i = 0; i < 6; ++i) w.u32(0);  // geometry
  w.chars("", 16).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).chars("", 16).u32(0).u32(0);  // controller
  w.u32(0).u32(0);  // no type name, no partitions
  for (int i = 0; i < 16 * 5; ++i) w.u32(0);
  w.u32(0);  // no slices
  // Each element's next pointer comes first, its fields after the rest.
  for (size_t i = 0; i < n; ++i) w.u32(1);
  w.u32(0);
  for (size_t i = 0; i < n; ++i) w.u32(static_cast<uint32_t>(i)).u32(7).str("simdisk").str("c1t0d0s7");
  w.u32(0).str("");  // side names key, module name
  return w.b;
}

TEST(Wire, PeersChainOfSideNamesDecodesWithoutRunningOutOfStack) {
  // A few hundred thousand side names (about 6 MB) would take as many
  // nested calls if the chain were decoded by recursion.
  constexpr size_t kNames = 300000;
  mdrpc_devinfo_args args;
  ASSERT_TRUE(decode(xdr_mdrpc_devinfo_args, devinfo_with_side_names(kNames), &args));
  size_t len = 0;
  for (mdsidenames_t* s = args.drivenamep->side_names; s != nullptr; s = s->next) ++len;
  EXPECT_EQ(len, kNames);
  EXPECT_STREQ(args.drivenamep->side_names->cname, "c1t0d0s7");
  release(xdr_mdrpc_devinfo_args, &args);
}

TEST(Wire, TimeoutResultHasStatusFirst) {
  mhd_mhiargs_t mhi = {1, {2, 3, 4}};
  mdrpc_gtimeout_res res;
  std::memset(&res, 0, sizeof res);
  res.mhiargsp = &mhi;
  Bytes got = encode(xdr_mdrpc_gtimeout_res, &res);
  // A clear status: class 0, code 0, then host, extra and name as empty strings.
  Wire w;
  w.u32(0).u32(0).u32(0).u32(0).u32(0).u32(1).u32(1).u32(2).u32(3).u32(4);
  EXPECT_EQ(got, w.b);
}

// A server transport whose request arguments come from a byte stream.
XDR* request_stream = nullptr;
bool_t stream_getargs(SVCXPRT*, xdrproc_t proc, void* argp) { return (*proc)(request_stream, argp); }

TEST(Wire, RequestThatFailsPartWayIsFreedWhereItIsDecoded) {
  std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>> ops{};
  ops.xp_getargs = stream_getargs;
  SVCXPRT xprt{};
  xprt.xp_ops = &ops;
  Wire w;
  w.u32(1).str("n1").u32(3).str("blue").u32(5).u32(6);  // cl_sk
  w.u32(1).str("blue").u32(3);                          // sp
  Bytes whole = w.chars("", MD_MAX_SIDES * MD_MAX_NODENAME).u32(7).u32(8).u32(9).b;
  Bytes cut(whole.begin(), whole.begin() + 64);  // ends inside the node names
  auto proc = reinterpret_cast<xdrproc_t>(xdr_mdrpc_createset_args);

  struct Case {
    const Bytes* in;
    bool decodes;
  } cases[] = {{&whole, true}, {&cut, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decodes ? "whole" : "cut");
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(c.in->data())), static_cast<u_int>(c.in->size()),
                  XDR_DECODE);
    request_stream = &x;
    mdrpc_createset_args args;
    std::memset(&args, 0, sizeof args);
    EXPECT_EQ(md_svc_getargs(&xprt, proc, &args), c.decodes ? TRUE : FALSE);
    if (c.decodes) {
      ASSERT_NE(args.sp, nullptr);
      EXPECT_STREQ(args.sp->setname, "blue");
      EXPECT_EQ(args.genid, 9u);
      release(xdr_mdrpc_createset_args, &args);
    } else {
      // The key and the set name decoded before the cut are gone again.
      EXPECT_EQ(args.cl_sk, nullptr);
      EXPECT_EQ(args.sp, nullptr);
    }
    xdr_destroy(&x);
  }
  request_stream = nullptr;
}

// A list whose next-pointer comes first carries all its presence flags
// first and then the elements' members, the last element's first.
TEST(Wire, NextFirstListCarriesItsFlagsFirstAndItsElementsLastToFirst) {
  mdsidenames_t c = {nullptr, 2, 30, const_cast<char*>("md"), const_cast<char*>("c2")};
  mdsidenames_t b = {&c, 1, 20, const_cast<char*>("md"), nullptr};
  mdsidenames_t a = {&b, 0, 10, const_cast<char*>("sd"), const_cast<char*>("c0")};
  Wire w;
  w.u32(1).u32(1).u32(0);
  w.u32(2).u32(30).str("md").str("c2");
  w.u32(1).u32(20).str("md").str("");
  w.u32(0).u32(10).str("sd").str("c0");
  EXPECT_EQ(encode(xdr_mdsidenames_t, &a), w.b);

  mdsidenames_t back;
  ASSERT_TRUE(decode(xdr_mdsidenames_t, w.b, &back));
  ASSERT_NE(back.next, nullptr);
  ASSERT_NE(back.next->next, nullptr);
  EXPECT_EQ(back.next->next->next, nullptr);
  EXPECT_STREQ(back.cname, "c0");
  EXPECT_EQ(back.next->mnum, 20u);
  EXPECT_STREQ(back.next->next->cname, "c2");
  release(xdr_mdsidenames_t, &back);

  expect_cuts_refused(xdr_mdsidenames_t, w.b, 4);
}

// Chains far longer than the stack could hold as nested calls: a peer
// chooses the length.
constexpr int kLongChain = 200000;

template <typename T>
void long_chain_round_trip(bool_t (*proc)(XDR*, T*), T* T::*next, size_t wire_per_element,
                           void (*fill)(T&, int), int (*index_of)(const T&)) {
  std::vector<T> chain(kLongChain);
  for (int i = 0; i < kLongChain; ++i) {
    std::memset(static_cast<void*>(&chain[i]), 0, sizeof(T));
    fill(chain[i], i);
    chain[i].*next = i + 1 < kLongChain ? &chain[i + 1] : nullptr;
  }
  Bytes wire = encode(proc, &chain[0], kLongChain * wire_per_element + 64);
  ASSERT_EQ(wire.size(), kLongChain * wire_per_element);

  T back;
  ASSERT_TRUE(decode(proc, wire, &back));
  int n = 0;
  for (const T* p = &back; p != nullptr; p = p->*next, ++n)
    if (index_of(*p) != n) {
      ADD_FAILURE() << "element " << n << " holds " << index_of(*p);
      break;
    }
  EXPECT_EQ(n, kLongChain);
  release(proc, &back);

  // Cut short in the tails: refused, and the elements decoded are freed.
  Bytes cut(wire.begin(), wire.end() - 4);
  T partial;
  EXPECT_FALSE(decode(proc, cut, &partial));
  release(proc, &partial);
}

TEST(Wire, LongChainsAreCodedWithoutNestingACallPerElement) {
  {
    SCOPED_TRACE("drive records");
    long_chain_round_trip<md_drive_record>(
        xdr_md_drive_record, &md_drive_record::dr_next, 44,
        [](md_drive_record& d, int i) { d.dr_key = static_cast<mdkey_t>(i); },
        [](const md_drive_record& d) { return static_cast<int>(d.dr_key); });
  }
  {
    SCOPED_TRACE("side names");
    long_chain_round_trip<mdsidenames_t>(
        xdr_mdsidenames_t, &mdsidenames_t::next, 20, [](mdsidenames_t& s, int i) { s.mnum = static_cast<minor_t>(i); },
        [](const mdsidenames_t& s) { return static_cast<int>(s.mnum); });
  }
  {
    SCOPED_TRACE("drive descriptors");
    long_chain_round_trip<md_drive_desc>(
        xdr_md_drive_desc, &md_drive_desc::dd_next, 32, [](md_drive_desc& d, int i) { d.dd_dbcnt = i; },
        [](const md_drive_desc& d) { return d.dd_dbcnt; });
  }
}

// A fixed name from the wire must end inside its field; one that runs to
// the end of it is refused, and the refusal says which name.
TEST(Wire, NamesThatDoNotEndInsideTheirFieldAreRefused) {
  struct Case {
    const char* what;
    Bytes in;
    bool (*decodes)(const Bytes&);
    bool ok;
    const char* refusal;
  };
  auto set_name = [](const Bytes& in) {
    md_set_nm_t name;
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(in.data())), static_cast<u_int>(in.size()),
                  XDR_DECODE);
    bool ok = xdr_md_set_nm_t(&x, name);
    xdr_destroy(&x);
    return ok && std::strlen(name) == 50;
  };
  auto set_record = [](const Bytes& in) {
    md_set_record sr;
    bool ok = decode(xdr_md_set_record, in, &sr);
    release(xdr_md_set_record, &sr);
    return ok;
  };
  auto cinfo = [](const Bytes& in) {
    mdcinfo_t ci;
    return decode(xdr_mdcinfo_t, in, &ci);
  };
  auto record = [](const std::string& slot3) {
    Wire w;
    w.u32(2).u32(0).u32(10).u32(1).chars("blue", 51).u32(0).u32(0).u32(0);
    for (int i = 0; i < 8; ++i) w.chars(i == 3 ? slot3 : "", 64);
    w.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
    w.u32(0);
    for (int h = 0; h < 3; ++h) w.u32(0).chars("", 64).chars("", 64).chars("", 64);
    return w.b;
  };
  auto controller = [](const std::string& cname) {
    Wire w;
    w.chars(cname, 16).u32(0).u32(1).u32(0).u32(0).u32(0).u32(0).chars("sd", 16).u32(0).u32(1 << 20);
    return w.b;
  };
  Case cases[] = {
      {"set name of 50 characters", Wire().chars(std::string(50, 'a'), 51).b, set_name, true, nullptr},
      {"set name of 51 characters", Wire().chars(std::string(51, 'a'), 51).b, set_name, false, "set name"},
      {"host name of 63 characters", record(std::string(63, 'h')), set_record, true, nullptr},
      {"host name of 64 characters", record(std::string(64, 'h')), set_record, false, "host name"},
      {"controller name of 15 characters", controller(std::string(15, 'c')), cinfo, true, nullptr},
      {"controller name of 16 characters", controller(std::string(16, 'c')), cinfo, false, "controller name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)md_xdr_take_refusal();
    EXPECT_EQ(c.decodes(c.in), c.ok);
    const char* why = md_xdr_take_refusal();
    if (c.refusal == nullptr) {
      EXPECT_EQ(why, nullptr);
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_NE(std::strstr(why, c.refusal), nullptr) << why;
    }
  }
}

}  // namespace
