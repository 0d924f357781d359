// The mediator daemon's refusals through the library's client on this
// host: records that do not hold, and a damaged file on the daemon's disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "dgd_host.h"
#include "med_prot.h"
#include "meta_base.h"

namespace {

using dgdtest::text;
using ::testing::HasSubstr;

// Runs a mediator daemon on this host, with its files under kDir, and talks to it through the
// clnt_med calls. The fixture addresses it by a slot with the single alias "peer" and speaks for
// set 4, "blue". A test starts from the sound record of record(), spoils it or the stored file,
// and hands the call's return code to refusal(), which turns the error in e_ into a line to
// compare and clears it for the next call.
constexpr const char* kDir = "/tmp/medd";

class MedDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.start(), "");
    ASSERT_EQ(host_.start_program({RPC_MEDIATORD_BIN, "-f", "-d", kDir}, MED_PROG, MED_VERS), "");
    std::memset(&slot_, 0, sizeof slot_);
    slot_.a_cnt = 1;
    std::strcpy(slot_.a_nm[0], "peer");
    sp_ = metafakesetname(4, "blue");
  }
  void TearDown() override { mdclrerror(&e_); }

  // The checksum is computed last, so a field changed afterwards no longer matches it. Zeroing
  // first lets two records be compared with memcmp, padding included.
  med_rec_t record() {
    med_rec_t r;
    std::memset(&r, 0, sizeof r);
    r.med_rec_mag = MED_REC_MAGIC;
    r.med_rec_rev = MED_REC_REV;
    r.med_rec_sn = 4;
    std::strcpy(r.med_rec_snm, "blue");
    std::strcpy(r.med_rec_nodes[0], "peer");
    meta_med_rec_checksum(&r);
    return r;
  }
  // The one line the daemon's refusal became, or "" when it was taken.
  std::string refusal(int rc) {
    if (rc == 0) return "";
    // The text is copied out before mdclrerror clears the error that holds it.
    std::string line = e_.name != nullptr ? e_.name : "(no name)";
    EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_MED_TEXT)) << text(&e_);
    mdclrerror(&e_);
    return line;
  }

  dgdtest::Host host_;
  md_h_t slot_;
  mdsetname_t* sp_ = nullptr;
  md_error_t e_ = mdnullerror;
};

TEST_F(MedDaemon, RecordsThatDoNotHoldAreRefused) {
  const std::string node = std::string(mynode()) + ": ";
  // The number and name cases renew the checksum, so the record is sound in itself and disagrees
  // only with the arguments. Bad magic and revision leave it stale and still get their own texts,
  // so those must be tested before the checksum. The sound record goes last, for the read below.
  struct {
    const char* what;
    std::function<void(med_rec_t&)> spoil;
    std::string line;
  } cases[] = {
      {"another set number", [](med_rec_t& r) { r.med_rec_sn = 5; meta_med_rec_checksum(&r); },
       node + "set number in arguments != set number in data"},
      {"bad magic", [](med_rec_t& r) { r.med_rec_mag = 1; }, node + "mediator database record magic is not valid"},
      {"bad revision", [](med_rec_t& r) { r.med_rec_rev = 2; },
       node + "mediator database record revision is not valid"},
      {"bad checksum", [](med_rec_t& r) { r.med_rec_cks ^= 1; },
       node + "mediator database record checksum is not valid"},
      {"another set name", [](med_rec_t& r) { std::strcpy(r.med_rec_snm, "red"); meta_med_rec_checksum(&r); },
       node + "set number in arguments != set number in data"},
      {"sound", [](med_rec_t&) {}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    med_rec_t r = record();
    c.spoil(r);
    EXPECT_EQ(refusal(clnt_med_upd_rec(&slot_, sp_, &r, &e_)), c.line);
  }
  med_rec_t back;
  ASSERT_EQ(clnt_med_get_rec(&slot_, sp_, &back, &e_), 0) << text(&e_);
  med_rec_t want = record();
  EXPECT_EQ(std::memcmp(&back, &want, sizeof back), 0);
}

TEST_F(MedDaemon, ADamagedFileIsReportedAndReplacedByTheNextUpdate) {
  med_rec_t r = record();
  ASSERT_EQ(clnt_med_upd_rec(&slot_, sp_, &r, &e_), 0) << text(&e_);
  {
    std::fstream f(std::string(kDir) + "/set4", std::ios::in | std::ios::out | std::ios::binary);
    // Opened without truncation, the file keeps its length; only the byte at offset 100 changes.
    f.seekp(100);
    f.put('\x7f');
    ASSERT_TRUE(f.flush());
  }
  med_rec_t back;
  EXPECT_THAT(refusal(clnt_med_get_rec(&slot_, sp_, &back, &e_)),
              HasSubstr("mediator database header checksum is not valid"));
  med_data_t d;
  std::memset(&d, 0, sizeof d);
  d.med_dat_sn = 4;
  d.med_dat_cc = 11;
  ASSERT_EQ(clnt_med_upd_data(&slot_, sp_, &d, &e_), 0) << text(&e_);
  // The damaged entry went; the new one holds only the data.
  EXPECT_THAT(refusal(clnt_med_get_rec(&slot_, sp_, &back, &e_)), HasSubstr("no matching mediator record found"));
  med_data_t got;
  ASSERT_EQ(clnt_med_get_data(&slot_, sp_, &got, &e_), 0) << text(&e_);
  EXPECT_EQ(got.med_dat_cc, 11);
}

}  // namespace
