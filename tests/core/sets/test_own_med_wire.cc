// Wire form of the ownership and mediator protocols' records, checked byte
// for byte against vectors written out field by field, and the bounds a
// peer's stream cannot pass.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "med_prot.h"
#include "mhd_prot.h"
#include "wire_bytes.h"

namespace {

using dgdtest::Bytes;
using dgdtest::decode;
using dgdtest::encode;
using dgdtest::expect_cuts_refused;
using dgdtest::release;
using dgdtest::Wire;

// Encodes ownership and mediator records and compares the bytes with vectors built by hand in a
// Wire, then decodes such vectors and looks at the fields. Decoded strings and arrays are
// allocated by the decoder, so they go back through release(). Streams that are cut short or pass
// a bound must be refused. The mediator tests share sample_record() and its hand-written form,
// record_wire().
TEST(OwnWire, TakeRequestCarriesSetDrivesTimeoutsModeAndOptions) {
  char d1[] = "/dev/rdsk/c1t0d0", d2[] = "/dev/rdsk/c2t0d0", set[] = "blue";
  char* drives[] = {d1, d2};
  mhd_tkown_args_t a;
  std::memset(&a, 0, sizeof a);
  a.set.setname = set;
  a.set.setdrives.setdrives_len = 2;
  a.set.setdrives.setdrives_val = drives;
  a.timeouts = {1000, {6000, 6000, 30000}};
  a.ff_mode = MHD_FF_PANIC;
  a.options = MHD_PARTIAL_SET | MHD_SERIAL;
  // The 2 before the drives is their count. The four timeouts follow in the order of the struct,
  // then 4 for MHD_FF_PANIC and 3 for the two options together.
  Bytes want = Wire{}.str("blue").u32(2).str(d1).str(d2).u32(1000).u32(6000).u32(6000).u32(30000).u32(4).u32(3).b;
  ASSERT_EQ(encode(xdr_mhd_tkown_args_t, &a), want);
  mhd_tkown_args_t back;
  ASSERT_TRUE(decode(xdr_mhd_tkown_args_t, want, &back));
  EXPECT_STREQ(back.set.setname, "blue");
  ASSERT_EQ(back.set.setdrives.setdrives_len, 2U);
  EXPECT_STREQ(back.set.setdrives.setdrives_val[1], d2);
  EXPECT_EQ(back.timeouts.mh_tk.max_ownership_delay, 30000);
  EXPECT_EQ(back.ff_mode, MHD_FF_PANIC);
  // Only the decoded copy is released: the strings in a are local arrays.
  release(xdr_mhd_tkown_args_t, &back);
  expect_cuts_refused(xdr_mhd_tkown_args_t, want, 4);
}

TEST(OwnWire, StatusAnswerHasOneNumberPerDrive) {
  // The leading zero and empty string are the answer's error, here none. Each drive is then a name
  // and a number; 0xfffffffe read as a signed word is -2, MHD_E_OTHER_RESERVED.
  Bytes want = Wire{}.u32(0).str("").u32(2).str("/dev/rdsk/c1t0d0").u32(0).str("/dev/rdsk/c2t0d0").u32(0xfffffffe).b;
  mhd_status_res_t r;
  ASSERT_TRUE(decode(xdr_mhd_status_res_t, want, &r));
  ASSERT_EQ(r.results.results_len, 2U);
  EXPECT_EQ(r.results.results_val[1].errnum, MHD_E_OTHER_RESERVED);
  EXPECT_EQ(encode(xdr_mhd_status_res_t, &r), want);
  release(xdr_mhd_status_res_t, &r);
}

TEST(OwnWire, ListedDriveCarriesItsIdentity) {
  Wire w;
  w.u32(0).str("").u32(1).str("/dev/rdsk/c2t0d0");
  w.u32(MHD_DID_SERIAL | MHD_DID_CINFO).u32(0).chars("SIMDISK-1", 40);
  // The unit number goes high word first: 0x1 then 0x2 make 0x100000002.
  w.u32(0).u32(2).u32(0).u32(0x1).u32(0x2);  // type, controller, target, a 64-bit unit number
  mhd_list_res_t r;
  ASSERT_TRUE(decode(xdr_mhd_list_res_t, w.b, &r));
  ASSERT_EQ(r.results.mhd_drive_info_list_t_len, 1U);
  const mhd_drive_info_t& d = r.results.mhd_drive_info_list_t_val[0];
  EXPECT_STREQ(d.dif_name, "/dev/rdsk/c2t0d0");
  EXPECT_STREQ(d.dif_id.did_serial, "SIMDISK-1");
  EXPECT_EQ(d.dif_id.did_cinfo.mhc_controller, 2U);
  EXPECT_EQ(d.dif_id.did_cinfo.mhc_lun, 0x100000002ULL);
  EXPECT_EQ(encode(xdr_mhd_list_res_t, &r), w.b);
  release(xdr_mhd_list_res_t, &r);
  expect_cuts_refused(xdr_mhd_list_res_t, w.b, 4);
}

TEST(OwnWire, CountsAndStringsBeyondTheBoundsAreRefused) {
  mhd_list_res_t r;
  // One more than the largest count allowed.
  EXPECT_FALSE(decode(xdr_mhd_list_res_t, Wire{}.u32(0).str("").u32(MHD_MAX_DRIVES + 1).b, &r));
  // A refused decode may already have allocated the strings before the bad field, so it is
  // released as well.
  release(xdr_mhd_list_res_t, &r);
  mhd_error_t e;
  EXPECT_FALSE(decode(xdr_mhd_error_t, Wire{}.u32(0).str(std::string(MHD_MAX_STRLEN + 1, 'x')).b, &e));
  release(xdr_mhd_error_t, &e);
}

// Zeroing makes unused slots and padding equal in a later memcmp. The checksum comes last because
// a field set after it would make the record fail its check.
med_rec_t sample_record() {
  med_rec_t rec;
  std::memset(&rec, 0, sizeof rec);
  rec.med_rec_mag = MED_REC_MAGIC;
  rec.med_rec_rev = MED_REC_REV;
  rec.med_rec_sn = 3;
  std::strcpy(rec.med_rec_snm, "blue");
  std::strcpy(rec.med_rec_nodes[0], "node1");
  std::strcpy(rec.med_rec_nodes[1], "node2");
  rec.med_rec_meds.n_cnt = 1;
  rec.med_rec_meds.n_lst[0].a_cnt = 2;
  std::strcpy(rec.med_rec_meds.n_lst[0].a_nm[0], "m1");
  std::strcpy(rec.med_rec_meds.n_lst[0].a_nm[1], "m1-alt");
  rec.med_rec_data.med_dat_cc = 7;
  meta_med_rec_checksum(&rec);
  return rec;
}

// Only the checksum is taken from rec; the other values are written out and must be kept in step
// with sample_record().
Wire record_wire(const med_rec_t& rec) {
  Wire w;
  w.u32(MED_REC_MAGIC).u32(MED_REC_REV).u32(rec.med_rec_cks).u32(0).u32(3).chars("blue", 51);
  w.chars("node1", 64).chars("node2", 64);
  // Unused slots are still sent at full width: two nodes of eight are named here, and below one
  // mediator host of three, each with room for three names.
  for (int i = 2; i < 8; ++i) w.chars("", 64);
  w.u32(1).u32(2).chars("m1", 64).chars("m1-alt", 64).chars("", 64);
  for (int i = 1; i < 3; ++i) w.u32(0).chars("", 64).chars("", 64).chars("", 64);
  // The count 7 is the fifth of the data record's nine words.
  w.u32(0).u32(0).u32(0).u32(0).u32(7).u32(0).u32(0).u32(0).u32(0);  // data record
  w.u32(0);                                                         // offset
  return w;
}

TEST(MedWire, MediatorRecordGoesFieldByFieldWithItsChecksum) {
  med_rec_t rec = sample_record();
  EXPECT_EQ(meta_med_rec_check(&rec), 0);
  Bytes want = record_wire(rec).b;
  ASSERT_EQ(encode(xdr_med_rec_t, &rec), want);
  med_rec_t back;
  ASSERT_TRUE(decode(xdr_med_rec_t, want, &back));
  EXPECT_EQ(std::memcmp(&back, &rec, sizeof rec), 0);
  expect_cuts_refused(xdr_med_rec_t, want, 64);
  // One changed byte and the checksum no longer holds.
  back.med_rec_nodes[1][0] = 'N';
  EXPECT_NE(meta_med_rec_check(&back), 0);
}

TEST(MedWire, NameThatDoesNotEndInsideItsFieldIsRefused) {
  med_rec_t rec = sample_record();
  Wire w;
  w.u32(MED_REC_MAGIC).u32(MED_REC_REV).u32(rec.med_rec_cks).u32(0).u32(3).chars(std::string(51, 'b'), 51);
  Bytes whole = record_wire(rec).b;
  // The name fills its 51 characters with no terminator. The rest is copied from the good record
  // at the same offset, so the length is right and only the name can cause the refusal.
  w.b.insert(w.b.end(), whole.begin() + static_cast<long>(w.b.size()), whole.end());
  med_rec_t back;
  EXPECT_FALSE(decode(xdr_med_rec_t, w.b, &back));
}

TEST(MedWire, UpdateRequestStartsWithAZeroWordAndTheCaller) {
  med_upd_rec_args_t a;
  std::memset(&a, 0, sizeof a);
  char set[] = "blue", me[] = "node1";
  a.med = {3, set, me};
  a.med_rec = sample_record();
  Bytes head = Wire{}.u32(0).u32(3).str("blue").str("node1").b;
  Bytes got = encode(xdr_med_upd_rec_args_t, &a);
  Bytes rec = record_wire(a.med_rec).b;
  // Checked first, since the slices below need at least head.size() bytes.
  ASSERT_EQ(got.size(), head.size() + rec.size());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(Bytes(got.begin() + static_cast<long>(head.size()), got.end()), rec);
}

TEST(MedWire, DataAnswerCarriesTheErrorThenTheRecord) {
  // 0xfffffff0 is -16 as a signed word, MDE_MED_NO_DATA, and the data record follows even so. Its
  // words are numbered 1 to 9, so a value shows its place: the count is the fifth, the set number
  // the sixth.
  Bytes want = Wire{}.u32(0xfffffff0).str("m1").str("").u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(7).u32(8).u32(9).b;
  med_get_data_res_t r;
  ASSERT_TRUE(decode(xdr_med_get_data_res_t, want, &r));
  EXPECT_EQ(r.med_status.med_errno, MDE_MED_NO_DATA);
  EXPECT_STREQ(r.med_status.med_node, "m1");
  EXPECT_EQ(r.med_data.med_dat_cc, 5);
  EXPECT_EQ(r.med_data.med_dat_sn, 6U);
  EXPECT_EQ(r.med_data.med_dat_id.tv_usec, 8);
  EXPECT_EQ(encode(xdr_med_get_data_res_t, &r), want);
  release(xdr_med_get_data_res_t, &r);
  expect_cuts_refused(xdr_med_get_data_res_t, want, 4);
}

}  // namespace
