// The driver stand-in's trans module on its own: what a create, a log
// attach and a detach are refused for, before anything changes, and what
// the driver keeps of the records it accepts.
#include <functional>

#include "unit_fixture.h"

namespace {

using namespace unittest;

// These tests build big-endian trans records by hand, send them to the driver as create, attach
// and detach requests, and compare the answer strings and the record read back. One builder makes
// a coherent record, and most refusal cases change it in one respect so that the answer can be
// pinned to that change. Units and slices persist between the steps of a test, so the order of
// requests matters: several refusals depend on what an earlier step created.
constexpr minor_t kD10 = 10, kD11 = 11, kD20 = 20;

// A trans record as the library builds it: master m, log l on a slice of
// 22800 blocks from block 0 (none when l is null).
Bytes trans_record(minor_t mnum, const Slice& m, const Slice* l) {
  // The zero fill matters: fields not written below, such as the log head, go out as 0, and so do
  // all the log fields when there is no log.
  Bytes rec(MD_TRANS_REC_SIZE, 0);
  uint8_t* p = rec.data();
  md_be32_put(p, MD_UN_TYPE_OFF, MD_TYPE_TRANS);
  md_be32_put(p, MD_UN_SELF_ID_OFF, mnum);
  md_be32_put(p, MD_UN_SIZE_OFF, MD_TRANS_REC_SIZE);
  md_be32_put(p, MD_UN_TOTAL_BLOCKS_OFF, kSlice0Blocks);
  md_be32_put(p, MD_UN_ACTUAL_BLOCKS_OFF, kSlice0Blocks);
  md_be32_put(p, MD_TRANS_M_KEY_OFF, m.key);
  md_be32_put(p, MD_TRANS_M_DEV_OFF, m.dev());
  if (l == nullptr) {
    md_be32_put(p, MD_TRANS_FLAGS_OFF, TRANS_DETACHED);
    return rec;
  }
  // The log data begins at block 258 and runs to the end of the slice, so 22800 - 258 = 22542
  // blocks. Start plus size equals the area field, and the byte count is 504 per block, 22542 *
  // 504 = 11361168. Change one of these fields and the others must follow.
  uint32_t size = kSlice0Blocks - 258;
  md_be32_put(p, MD_TRANS_L_KEY_OFF, l->key);
  md_be32_put(p, MD_TRANS_L_START_OFF, 2);
  md_be32_put(p, MD_TRANS_L_DATA_START_OFF, 258);
  md_be32_put(p, MD_TRANS_L_SIZE_OFF, size);
  md_be32_put(p, MD_TRANS_L_AREA_OFF, kSlice0Blocks);
  md_be32_put(p, MD_TRANS_L_BYTES_OFF, size * 504);
  md_be32_put(p, MD_TRANS_L_MAXTRANSFER_OFF, 256);
  return rec;
}

// The record is taken by value and the request carries only its address and length, so this copy
// has to live until send returns.
std::string attach(minor_t mnum, Bytes rec) {
  auto b = block<md_i_create_unit_t>(MD_TRANS, MD_MIN2SET(mnum));
  b.mnum = mnum;
  b.mdp = reinterpret_cast<uintptr_t>(rec.data());
  b.size = static_cast<uint32_t>(rec.size());
  return send(MD_IOC_TRANS_ATTACH, b, b.mde);
}

// The module can be overridden so that a test can address a detach to a module other than trans.
std::string detach(minor_t mnum, bool force = false, const char* module = MD_TRANS) {
  auto b = block<md_i_trans_detach_t>(module, MD_MIN2SET(mnum));
  b.mnum = mnum;
  b.force = force ? 1 : 0;
  return send(MD_IOC_TRANS_DETACH, b, b.mde);
}

// Each test gets three slices of set 0 on separate disks: m serves as master, l as log, and o as
// an unrelated slice for a second master, a stripe component or a mismatch.
class TransRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    m = new_slice(0, "c1t0d0");
    l = new_slice(0, "c1t1d0");
    o = new_slice(0, "c1t2d0");
  }
  Slice m, l, o;
};

TEST_F(TransRequests, ACreatedUnitKeepsTheLibrarysFieldsAndTheDriversOwn) {
  Bytes sent = trans_record(kD10, m, &l);
  md_be32_put(sent.data(), MD_TRANS_L_HEAD_OFF, 77);  // the driver's: not taken from the library
  ASSERT_EQ(create(kD10, sent, MD_TRANS), "ok");
  Bytes rec = get(kD10, MD_TRANS);
  ASSERT_EQ(rec.size(), size_t{MD_TRANS_REC_SIZE});
  EXPECT_EQ(md_be32_get(rec.data(), MD_TRANS_L_HEAD_OFF), 0u);
  EXPECT_EQ(md_be32_get(rec.data(), MD_TRANS_FLAGS_OFF), 0u);
  EXPECT_EQ(md_be32_get(rec.data(), MD_UN_PARENT_OFF), MD_NO_PARENT);
  EXPECT_EQ(md_be32_get(rec.data(), MD_UN_CAPABILITIES_OFF), MD_CAN_PARENT | MD_CAN_SUB_MIRROR);
  // Compared with the record that was sent rather than with constants, so the check still holds if
  // the builder's numbers change.
  for (size_t off : {size_t{MD_TRANS_M_KEY_OFF}, size_t{MD_TRANS_L_KEY_OFF}, size_t{MD_TRANS_L_SIZE_OFF},
                     size_t{MD_TRANS_L_BYTES_OFF}, size_t{MD_TRANS_L_MAXTRANSFER_OFF}})
    EXPECT_EQ(md_be32_get(rec.data(), off), md_be32_get(sent.data(), off)) << off;
  EXPECT_EQ(list(0, MD_TRANS), std::vector<minor_t>{kD10});
  // The stripe module must not answer for a unit that belongs to the trans module.
  EXPECT_EQ(get(kD10, MD_STRIPE).size(), 0u);
  // The same log serves a second unit; its master is another slice.
  EXPECT_EQ(create(kD11, trans_record(kD11, o, &l), MD_TRANS), "ok");
  EXPECT_EQ(clear(kD10, false, MD_TRANS), "ok");
  EXPECT_EQ(clear(kD11, false, MD_TRANS), "ok");
  EXPECT_TRUE(list(0, MD_TRANS).empty());
}

TEST_F(TransRequests, CreatesThatDoNotHoldTogetherAreRefusedAndNotStored) {
  // This stripe occupies o before any trans create, which sets up the overlap refusal further
  // down.
  ASSERT_EQ(create(kD20, stripe_record(kD20, {{32, 1024, {comp_of(o)}}})), "ok");
  const std::string sys_einval = answer(MDEC_SYS, EINVAL);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
    std::string want;
  } cases[] = {
      {"short", [](Bytes& r) { r.resize(100); md_be32_put(r.data(), MD_UN_SIZE_OFF, 100); }, sys_einval},
      {"longer than its size", [](Bytes& r) { r.resize(280); }, sys_einval},
      {"stripe type", [](Bytes& r) { md_be32_put(r.data(), MD_UN_TYPE_OFF, MD_TYPE_STRIPE); },
       md_answer(MDE_MD_BAD_TRANS)},
      {"no master", [](Bytes& r) { md_be32_put(r.data(), MD_TRANS_M_KEY_OFF, MD_NOKEY); }, md_answer(MDE_MD_BAD_TRANS)},
      {"log bytes", [](Bytes& r) { md_be32_put(r.data(), MD_TRANS_L_BYTES_OFF, 1); }, md_answer(MDE_MD_BAD_TRANS)},
      {"small log area", [](Bytes& r) { md_be32_put(r.data(), MD_TRANS_L_AREA_OFF, 2047); },
       md_answer(MDE_MD_BAD_TRANS)},
      {"no reserved blocks", [](Bytes& r) { md_be32_put(r.data(), MD_TRANS_L_MAXTRANSFER_OFF, 0); },
       md_answer(MDE_MD_BAD_TRANS)},
      {"other unit number", [](Bytes& r) { md_be32_put(r.data(), MD_UN_SELF_ID_OFF, kD11); },
       md_answer(MDE_MD_BAD_UNIT)},
      {"master not named", [](Bytes& r) { md_be32_put(r.data(), MD_TRANS_M_KEY_OFF, 999); },
       answer(MDEC_DEV, MDE_DEV_NAMESPACE)},
      {"log not named", [](Bytes& r) { md_be32_put(r.data(), MD_TRANS_L_KEY_OFF, 999); },
       answer(MDEC_DEV, MDE_DEV_NAMESPACE)},
      {"master larger than the slice",
       [](Bytes& r) {
         // Both block counts are raised together, so they still agree with each other and only the
         // slice's real size is exceeded.
         md_be32_put(r.data(), MD_UN_TOTAL_BLOCKS_OFF, kSlice0Blocks + 1);
         md_be32_put(r.data(), MD_UN_ACTUAL_BLOCKS_OFF, kSlice0Blocks + 1);
       },
       answer(MDEC_SYS, ENOSPC)},
      {"log past the slice",
       [](Bytes& r) {
         // The log stays coherent: 258 + 22552 = 22810, which is the new area, and the bytes
         // follow at 504 per block. Only the slice's end is passed, by 10 blocks, hence ENOSPC and
         // not MDE_MD_BAD_TRANS.
         md_be32_put(r.data(), MD_TRANS_L_AREA_OFF, kSlice0Blocks + 10);
         md_be32_put(r.data(), MD_TRANS_L_SIZE_OFF, kSlice0Blocks - 248);
         md_be32_put(r.data(), MD_TRANS_L_BYTES_OFF, (kSlice0Blocks - 248) * 504);
       },
       answer(MDEC_SYS, ENOSPC)},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh valid record, so one spoiler cannot leak into the next.
    Bytes rec = trans_record(kD10, m, &l);
    c.spoil(rec);
    EXPECT_EQ(create(kD10, rec, MD_TRANS), c.want) << c.what;
  }
  // The log is the master; the master is a stripe's component.
  EXPECT_EQ(create(kD10, trans_record(kD10, m, &m), MD_TRANS), answer(MDEC_USE, MDE_USE_REPEATED));
  EXPECT_EQ(create(kD10, trans_record(kD10, o, &l), MD_TRANS), answer(MDEC_USE, MDE_USE_OVERLAP));
  EXPECT_TRUE(list(0, MD_TRANS).empty());
  // The same unit number, master and log now succeed, which shows that the refused creates left no
  // claim on them.
  ASSERT_EQ(create(kD10, trans_record(kD10, m, &l), MD_TRANS), "ok");
  EXPECT_EQ(create(kD10, trans_record(kD10, m, &l), MD_TRANS), md_answer(MDE_MD_ALREADY_SETUP));
  // A stripe cannot take the trans unit's master or log, nor a trans unit its log as master.
  EXPECT_EQ(create(kD11, trans_record(kD11, l, nullptr), MD_TRANS), answer(MDEC_USE, MDE_USE_OVERLAP));
}

TEST_F(TransRequests, AttachAndDetachAnswerForTheUnitsLog) {
  ASSERT_EQ(create(kD10, trans_record(kD10, m, nullptr), MD_TRANS), "ok");
  EXPECT_EQ(detach(kD10), md_answer(MDE_MD_LOG_DETACHED));
  // Attach takes the unit's own record with the log fields filled.
  Bytes with = trans_record(kD10, m, &l);
  // The record keeps the detached flag although its log fields are filled; a successful attach is
  // what clears the flag, as checked below.
  md_be32_put(with.data(), MD_TRANS_FLAGS_OFF, TRANS_DETACHED);
  Bytes other_master = with;
  // Only the master's device differs; its key still names m, so a comparison of keys alone would
  // let this through.
  md_be32_put(other_master.data(), MD_TRANS_M_DEV_OFF, o.dev());
  EXPECT_EQ(attach(kD10, other_master), md_answer(MDE_MD_BAD_TRANS));
  Bytes no_log = trans_record(kD10, m, nullptr);
  EXPECT_EQ(attach(kD10, no_log), md_answer(MDE_MD_BAD_TRANS));
  // No unit 11 exists, and that is the answer even though the record inside still carries number
  // 10.
  EXPECT_EQ(attach(kD11, with), md_answer(MDE_MD_NOT_SETUP));
  // The refusals above must have left the unit detached, or this would answer MDE_MD_HAS_LOG.
  ASSERT_EQ(attach(kD10, with), "ok");
  Bytes rec = get(kD10, MD_TRANS);
  EXPECT_EQ(md_be32_get(rec.data(), MD_TRANS_FLAGS_OFF), 0u);
  EXPECT_EQ(md_be32_get(rec.data(), MD_TRANS_L_KEY_OFF), l.key);
  EXPECT_EQ(attach(kD10, with), md_answer(MDE_MD_HAS_LOG));
  // Requests of another module, and of the trans module for a stripe.
  EXPECT_EQ(detach(kD10, false, MD_STRIPE), "errno " + std::to_string(ENOTTY));
  ASSERT_EQ(create(kD20, stripe_record(kD20, {{32, 1024, {comp_of(o)}}})), "ok");
  EXPECT_EQ(detach(kD20), md_answer(MDE_MD_NOT_TRANS));
  ASSERT_EQ(detach(kD10, true), "ok");  // nothing mounted: at once
  rec = get(kD10, MD_TRANS);
  EXPECT_EQ(md_be32_get(rec.data(), MD_TRANS_FLAGS_OFF), TRANS_DETACHED);
  // Detaching resets the log key as well as setting the flag, so the unit no longer names l.
  EXPECT_EQ(md_be32_get(rec.data(), MD_TRANS_L_KEY_OFF), MD_NOKEY);
}

}  // namespace
