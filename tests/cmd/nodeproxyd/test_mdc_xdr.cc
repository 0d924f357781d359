// Wire form of the node daemon protocol, checked against hand-made bytes.
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mdc_errors.h"
#include "mdc_prot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs an XDR filter in encode mode over a fixed 64 KiB buffer and returns only the bytes written,
// as counted by xdr_getpos, which has to be read before the stream is destroyed. A refusal by the
// filter is recorded as a test failure, but the bytes written so far are still returned.
template <typename T>
Bytes encode(bool_t (*fn)(XDR*, T*), T* obj) {
  std::vector<char> buf(1 << 16);
  XDR x;
  xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
  EXPECT_TRUE(fn(&x, obj));
  Bytes out(buf.begin(), buf.begin() + xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

// Takes the bytes by value because xdrmem_create wants a writable pointer. The filter allocates
// the strings and arrays it decodes into obj, so obj must start zeroed and the caller releases it
// with xdr_free, also after a failed decode, which may have filled part of it. Bytes left over
// after the object are not reported.
template <typename T>
bool decode(bool_t (*fn)(XDR*, T*), Bytes bytes, T* obj) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), bytes.size(), XDR_DECODE);
  bool ok = fn(&x, obj);
  xdr_destroy(&x);
  return ok;
}

// Most significant byte first, as XDR orders integers: be32(2) is 00 00 00 02.
Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// An XDR string: length, bytes, zero padding to four.
Bytes str(const std::string& s) {
  Bytes b;
  // Three is the most padding a string can need. The length word is itself four bytes, so padding
  // the whole buffer pads the text: str("n1") is 00 00 00 02, 'n', '1', 00 00, and str("") is just
  // four zero bytes.
  b.reserve(4 + s.size() + 3);
  for (uint8_t byte : be32(s.size())) b.push_back(byte);
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The count includes the closing null pointer of argv and envp, which travels as an empty string,
// so one path gives a count of 2.
TEST(MdcXdr, SinglePathCommandTravelsAsCountTwoWithClosingEmptyString) {
  char path[] = "/usr/sbin/globalize";
  char env0[] = "PATH=/usr/bin";
  char* argv[] = {path, nullptr};
  char* envp[] = {env0, nullptr};
  mdcrpc_proxy_args_t a{};
  a.args.args_len = 2;
  a.args.args_val = argv;
  a.env.env_len = 2;
  a.env.env_val = envp;
  Bytes want = cat({be32(2), str(path), str(""), be32(2), str(env0), str("")});
  EXPECT_EQ(encode(xdr_mdcrpc_proxy_args_t, &a), want);

  // Decoding does not restore the null pointer: the closing entry comes back as an empty string.
  mdcrpc_proxy_args_t back{};
  ASSERT_TRUE(decode(xdr_mdcrpc_proxy_args_t, want, &back));
  ASSERT_EQ(back.args.args_len, 2u);
  EXPECT_STREQ(back.args.args_val[0], path);
  EXPECT_STREQ(back.args.args_val[1], "");
  ASSERT_EQ(back.env.env_len, 2u);
  EXPECT_STREQ(back.env.env_val[0], env0);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdcrpc_proxy_args_t), reinterpret_cast<char*>(&back));
}

// Signed fields travel as two's complement, so -11 is expected as fffffff5 and -1 as ffffffff. The
// bind result adds no bytes of its own around the record.
TEST(MdcXdr, ResultRecordsEncodeFieldByField) {
  struct Case {
    mdc_err_t rec;
    Bytes want;
  };
  char host[] = "n1";
  char text[] = "x";
  Case cases[] = {
      // A null host and text go out as empty strings.
      {{-11, 3, nullptr, nullptr}, cat({be32(0xfffffff5), be32(3), str(""), str("")})},
      {{0, 0, host, text}, cat({be32(0), be32(0), str("n1"), str("x")})},
      {{13, -1, host, nullptr}, cat({be32(13), be32(0xffffffff), str("n1"), str("")})},
  };
  for (auto& c : cases) {
    mdc_bind_res_t res{c.rec};
    EXPECT_EQ(encode(xdr_mdc_bind_res_t, &res), c.want) << c.rec.err_number;
  }
}

TEST(MdcXdr, OversizedFieldsAreRefusedBothWays) {
  // A host longer than its bound cannot be sent ...
  std::string longhost(MDC_MAX_HOSTLEN + 1, 'h');
  // The host is one character over the bound, the shortest length that must fail.
  mdc_err_t rec{0, 0, longhost.data(), nullptr};
  std::vector<char> buf(4096);
  XDR x;
  xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
  EXPECT_FALSE(xdr_mdc_err_t(&x, &rec));
  xdr_destroy(&x);

  // ... nor received.
  mdc_err_t back{};
  EXPECT_FALSE(decode(xdr_mdc_err_t, cat({be32(0), be32(0), str(longhost), str("")}), &back));
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdc_err_t), reinterpret_cast<char*>(&back));

  // An argument count beyond the bound is refused before anything is
  // allocated for it.
  mdcrpc_proxy_args_t a{};
  EXPECT_FALSE(decode(xdr_mdcrpc_proxy_args_t, cat({be32(MDC_MAX_ARGS + 1), str("/bin/true")}), &a));
  // The same object is decoded into again below, and XDR filters allocate only where they find a
  // null pointer, so each attempt is freed before the next.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdcrpc_proxy_args_t), reinterpret_cast<char*>(&a));
  EXPECT_FALSE(decode(xdr_mdcrpc_proxy_args_t, cat({be32(1), be32(MDC_MAX_ARGLEN + 1)}), &a));
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdcrpc_proxy_args_t), reinterpret_cast<char*>(&a));
}

// The explicit length 11 (7 + 1 + 3) keeps the bytes after the NUL, which a plain C string
// conversion would drop.
TEST(MdcXdr, StringHoldingANulByteIsRefused) {
  // "/bin/rm\0-rf" would reach the daemon as "/bin/rm": refused instead, in
  // an argument, in the environment and in a reply's text.
  std::string cut("/bin/rm\0-rf", 11);
  mdcrpc_proxy_args_t a{};
  EXPECT_FALSE(decode(xdr_mdcrpc_proxy_args_t, cat({be32(2), str(cut), str(""), be32(1), str("")}), &a));
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdcrpc_proxy_args_t), reinterpret_cast<char*>(&a));
  EXPECT_FALSE(decode(xdr_mdcrpc_proxy_args_t, cat({be32(2), str("/bin/ls"), str(""), be32(1), str(cut)}), &a));
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdcrpc_proxy_args_t), reinterpret_cast<char*>(&a));
  mdc_err_t back{};
  EXPECT_FALSE(decode(xdr_mdc_err_t, cat({be32(0), be32(0), str("n1"), str(std::string("ok\0", 3))}), &back));
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdc_err_t), reinterpret_cast<char*>(&back));
  // The same strings without the NUL byte decode.
  ASSERT_TRUE(decode(xdr_mdcrpc_proxy_args_t, cat({be32(2), str("/bin/rm-rf"), str(""), be32(1), str("")}), &a));
  EXPECT_STREQ(a.args.args_val[0], "/bin/rm-rf");
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdcrpc_proxy_args_t), reinterpret_cast<char*>(&a));
}

// Numbers outside the table on either side give a null pointer, not a fallback text. INT32_MIN is
// included because it has no positive counterpart in 32 bits, so negating it to form an index
// would overflow.
TEST(MdcErrors, TableCoversZeroToMinusThirteenOnly) {
  EXPECT_STREQ(mdc_errmsg(0), "No Error");
  EXPECT_STREQ(mdc_errmsg(-4), "cannot convert local diskset to global");
  EXPECT_STREQ(mdc_errmsg(-7), "rpc failure");
  EXPECT_STREQ(mdc_errmsg(-13), "remote daemon killed by signal");
  EXPECT_EQ(mdc_errmsg(-14), nullptr);
  EXPECT_EQ(mdc_errmsg(1), nullptr);
  EXPECT_EQ(mdc_errmsg(INT32_MIN), nullptr);
}

}  // namespace
