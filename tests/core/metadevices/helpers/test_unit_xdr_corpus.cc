// The unit-record fuzz target over its seed corpus: every seed decodes to a
// record that encodes back to the same bytes (the target aborts otherwise),
// and cut or flipped seeds are refused or decoded without harm.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "meta_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> seeds() {
  std::vector<std::vector<uint8_t>> out;
  DIR* d = opendir(UNIT_XDR_CORPUS);
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("seed-", 0) != 0) continue;
    std::ifstream in(std::string(UNIT_XDR_CORPUS) + "/" + n, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  closedir(d);
  return out;
}

bool decodes(const std::vector<uint8_t>& s) {
  std::vector<char> body(s.begin() + 1, s.end());
  XDR x;
  xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
  bool ok = false;
  if (s[0] == 0) {
    md_stripe_t r{};
    ok = xdr_md_stripe_t(&x, &r);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_md_stripe_t), reinterpret_cast<char*>(&r));
  } else if (s[0] == 1) {
    md_hsp_t r{};
    ok = xdr_md_hsp_t(&x, &r);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_md_hsp_t), reinterpret_cast<char*>(&r));
  } else {
    ok = true;  // the other types are checked by the round trip alone
  }
  xdr_destroy(&x);
  return ok;
}

TEST(UnitXdrCorpus, SeedsDecodeAndSurviveCuttingAndFlipping) {
  auto all = seeds();
  ASSERT_GE(all.size(), 5u);
  for (const auto& s : all) {
    ASSERT_FALSE(s.empty());
    EXPECT_TRUE(decodes(s));
    LLVMFuzzerTestOneInput(s.data(), s.size());
    for (size_t len = 1; len < s.size(); len += 3) LLVMFuzzerTestOneInput(s.data(), len);
    for (size_t at = 1; at < s.size(); ++at) {
      std::vector<uint8_t> f = s;
      f[at] ^= 0xff;
      LLVMFuzzerTestOneInput(f.data(), f.size());
    }
  }
}

}  // namespace
