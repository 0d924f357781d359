// The stand-in driver's mirror module on its own requests: records that do
// not hold together and submirrors that may not be used are refused with
// nothing stored; the requests on submirrors name what they refuse.
#include <functional>

#include "mirror_record.h"
#include "noderoot.h"
#include "unit_fixture.h"

namespace {

using namespace unittest;

// The fixture below makes stripes 10 and 11 in set 0, and the tests build mirror 20 on them with
// records written byte by byte, so that one field at a time can be wrong. Answers are compared as
// strings, "ok" or the named error, and the stored units are read back to show what a request
// changed.
constexpr minor_t kD10 = 10, kD11 = 11, kD20 = 20;

// A mirror record as the library builds it, of the units given.
Bytes mirror_record(minor_t mnum, const std::vector<Comp>& subs, uint32_t blocks) {
  // The zero fill matters: a submirror slot that holds no unit has to be zero throughout, and a
  // stray key in one is enough to have the record refused.
  Bytes rec(MD_MIRROR_REC_SIZE, 0);
  uint8_t* p = rec.data();
  // Units fill the slots from 0 up without gaps, so a record of one unit has it in slot 0 and
  // leaves slot 1 free for a test to spoil. The caller must not pass more units than the record
  // has slots.
  for (size_t i = 0; i < subs.size(); ++i) {
    md_be32_put(p, MD_SM_FIELD(i, MD_SM_KEY_OFF), subs[i].key);
    md_be32_put(p, MD_SM_FIELD(i, MD_SM_DEV_OFF), subs[i].dev);
    // A new mirror's submirrors must be running; SMS_ATTACHED here is refused.
    md_be32_put(p, MD_SM_FIELD(i, MD_SM_STATE_OFF), SMS_RUNNING);
  }
  md_be32_put(p, MD_UN_TYPE_OFF, MD_TYPE_MIRROR);
  md_be32_put(p, MD_UN_SELF_ID_OFF, mnum);
  // Has to agree with the number of bytes sent, or the request fails with EINVAL before any mirror
  // error is named.
  md_be32_put(p, MD_UN_SIZE_OFF, MD_MIRROR_REC_SIZE);
  md_be32_put(p, MD_UN_TOTAL_BLOCKS_OFF, blocks);
  md_be32_put(p, MD_UN_ACTUAL_BLOCKS_OFF, blocks);
  // Must equal the number of slots filled: one filled slot with a count of 2 is refused.
  md_be16_put(p, MD_MIRROR_NSUBMIRRORS_OFF, static_cast<uint16_t>(subs.size()));
  md_be16_put(p, MD_MIRROR_PASS_OFF, 1);
  return rec;
}

class MirrorRequests : public ::testing::Test {
 protected:
  // The two sizes differ on purpose: with 2000 blocks in d10 and 1000 in d11, a mirror of 1500
  // blocks fits the first but not the second, and one of 1000 fits both.
  void SetUp() override {
    a = new_slice(0, "c1t0d0");
    b = new_slice(0, "c1t1d0");
    ASSERT_EQ(create(kD10, stripe_record(kD10, {{32, 2000, {comp_of(a)}}})), "ok");
    ASSERT_EQ(create(kD11, stripe_record(kD11, {{32, 1000, {comp_of(b)}}})), "ok");
    d10 = comp_of_unit(kD10);
    d11 = comp_of_unit(kD11);
  }
  // Sends a request about one submirror of mirror 20, which need not exist or have that submirror;
  // the answer comes back as a string.
  std::string sub(unsigned long cmd, dev_md_t dev) {
    auto blk = block<md_i_sub_t>(MD_MIRROR, 0);
    blk.mnum = kD20;
    blk.submirror = dev;
    return send(cmd, blk, blk.mde);
  }
  Slice a, b;
  Comp d10{}, d11{};
};

TEST_F(MirrorRequests, RecordsThatDoNotHoldTogetherAreRefusedAndNotStored) {
  // Every case starts from a record that would be accepted and breaks one rule, so the answer
  // belongs to that rule. "short" also rewrites the size field to match the cut length, leaving
  // the length itself as what is wrong, while "un_size" keeps the length and changes the field.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
    std::string answer;
  } cases[] = {
      {"short", [](Bytes& r) { r.resize(MD_MIRROR_REC_SIZE - 8); md_be32_put(r.data(), MD_UN_SIZE_OFF, r.size()); },
       answer(MDEC_SYS, EINVAL)},
      {"un_size", [](Bytes& r) { md_be32_put(r.data(), MD_UN_SIZE_OFF, 600); }, answer(MDEC_SYS, EINVAL)},
      {"type", [](Bytes& r) { md_be32_put(r.data(), MD_UN_TYPE_OFF, MD_TYPE_STRIPE); }, md_answer(MDE_MD_BAD_MIRROR)},
      {"read option", [](Bytes& r) { md_be32_put(r.data(), MD_MIRROR_RD_OPT_OFF, 3); }, md_answer(MDE_MD_BAD_MIRROR)},
      {"write option", [](Bytes& r) { md_be32_put(r.data(), MD_MIRROR_WR_OPT_OFF, 2); }, md_answer(MDE_MD_BAD_MIRROR)},
      {"pass", [](Bytes& r) { md_be16_put(r.data(), MD_MIRROR_PASS_OFF, 10); }, md_answer(MDE_MD_BAD_MIRROR)},
      {"count", [](Bytes& r) { md_be16_put(r.data(), MD_MIRROR_NSUBMIRRORS_OFF, 2); }, md_answer(MDE_MD_BAD_MIRROR)},
      {"not running", [](Bytes& r) { md_be32_put(r.data(), MD_SM_FIELD(0, MD_SM_STATE_OFF), SMS_ATTACHED); },
       md_answer(MDE_MD_BAD_MIRROR)},
      {"a slice", [](Bytes& r) { md_be32_put(r.data(), MD_SM_FIELD(0, MD_SM_DEV_OFF), MD_MAKEDEV(MDSIM_DISK_MAJOR, 0)); },
       md_answer(MDE_MD_BAD_MIRROR)},
      {"litter in a free slot", [](Bytes& r) { md_be32_put(r.data(), MD_SM_FIELD(3, MD_SM_KEY_OFF), 7); },
       md_answer(MDE_MD_BAD_MIRROR)},
      {"twice", [this](Bytes& r) {
         // Slot 1 is filled completely and the count raised to 2, so that the repeated unit is the
         // one thing wrong.
         md_be32_put(r.data(), MD_SM_FIELD(1, MD_SM_KEY_OFF), d10.key);
         md_be32_put(r.data(), MD_SM_FIELD(1, MD_SM_DEV_OFF), d10.dev);
         md_be32_put(r.data(), MD_SM_FIELD(1, MD_SM_STATE_OFF), SMS_RUNNING);
         md_be16_put(r.data(), MD_MIRROR_NSUBMIRRORS_OFF, 2);
       }, md_answer(MDE_MD_BAD_MIRROR)},
      {"size", [](Bytes& r) { md_be32_put(r.data(), MD_UN_TOTAL_BLOCKS_OFF, 0); }, md_answer(MDE_MD_BAD_MIRROR)},
      {"self", [](Bytes& r) { md_be32_put(r.data(), MD_UN_SELF_ID_OFF, 21); }, md_answer(MDE_MD_BAD_UNIT)},
  };
  for (Case& c : cases) {
    Bytes rec = mirror_record(kD20, {d10}, 1000);
    c.spoil(rec);
    EXPECT_EQ(create(kD20, rec, MD_MIRROR), c.answer) << c.what;
  }
  // Checked after all the refusals: no mirror was stored, and d10 was not left claimed by one that
  // failed.
  EXPECT_TRUE(list(0, MD_MIRROR).empty());
  EXPECT_EQ(be32(get(kD10), MD_UN_PARENT_OFF), MD_NO_PARENT);
}

TEST_F(MirrorRequests, SubmirrorsMustBeFreeUnitsNamedInTheSetAndLargeEnough) {
  // The device is still d10's and just the key is wrong, which gives a name space error and not a
  // unit error.
  Comp unnamed = d10;
  unnamed.key = 999;
  // No unit 30 was created, so this component names a device without a unit behind it.
  Comp nothing = comp_of_unit(30);
  EXPECT_EQ(create(kD20, mirror_record(kD20, {unnamed}, 1000), MD_MIRROR), answer(MDEC_DEV, MDE_DEV_NAMESPACE));
  EXPECT_EQ(create(kD20, mirror_record(kD20, {nothing}, 1000), MD_MIRROR), md_answer(MDE_MD_BAD_UNIT));
  EXPECT_EQ(create(kD20, mirror_record(kD20, {d10, d11}, 1500), MD_MIRROR), md_answer(MDE_MD_SUBMIRROR_SMALL));
  // The same pair refused at 1500 blocks is taken at 1000, exactly the size of the smaller
  // submirror.
  ASSERT_EQ(create(kD20, mirror_record(kD20, {d10, d11}, 1000), MD_MIRROR), "ok");
  Bytes rec = get(kD20, MD_MIRROR);
  ASSERT_EQ(rec.size(), size_t{MD_MIRROR_REC_SIZE});
  // The record was sent with zeros in this field and in the next one checked, so these values were
  // filled in by the driver.
  EXPECT_EQ(be32(rec, MD_UN_CAPABILITIES_OFF), MD_CAN_PARENT | MD_CAN_SP);
  EXPECT_GT(be32(rec, MD_MIRROR_RR_BLKSIZE_OFF), 0u);
  EXPECT_EQ(be32(get(kD11), MD_UN_PARENT_OFF), kD20);
  // Used by one mirror, a submirror is no other's.
  EXPECT_EQ(create(21, mirror_record(21, {d10}, 1000), MD_MIRROR), md_answer(MDE_MD_IN_USE));
  EXPECT_EQ(clear(kD10), md_answer(MDE_MD_IN_USE));
  // Requests on a submirror the mirror does not have, and of the wrong module.
  EXPECT_EQ(sub(MD_IOC_OFFLINE_SUB, MD_MAKEDEV(MDSIM_MD_MAJOR, 12)), md_answer(MDE_MD_NO_SUBMIRROR));
  // The mirror's minor under the stripe module's name: the answer is a plain errno, not an error
  // in the block.
  auto blk = block<md_i_sub_t>(MD_STRIPE, 0);
  blk.mnum = kD20;
  EXPECT_EQ(send(MD_IOC_OFFLINE_SUB, blk, blk.mde), "errno " + std::to_string(ENOTTY));
  // With d11 offline, d10 is the last submirror that can be read, so it may be neither taken
  // offline nor detached, although d11 still belongs to the mirror.
  EXPECT_EQ(sub(MD_IOC_OFFLINE_SUB, d11.dev), "ok");
  EXPECT_EQ(sub(MD_IOC_OFFLINE_SUB, d10.dev), md_answer(MDE_MD_NO_READABLE));
  EXPECT_EQ(sub(MD_IOC_DETACH_SUB, d10.dev), md_answer(MDE_MD_LAST_SUBMIRROR_DETACH));
  // Cleared, the mirror gives its submirrors back.
  EXPECT_EQ(clear(kD20, false, MD_MIRROR), "ok");
  EXPECT_EQ(be32(get(kD10), MD_UN_PARENT_OFF), MD_NO_PARENT);
  EXPECT_EQ(be32(get(kD11), MD_UN_PARENT_OFF), MD_NO_PARENT);
}

TEST(MirrorRecords, AKeptRecordMayHoldAnyKnownStateAndNothingElse) {
  Bytes rec(MD_MIRROR_REC_SIZE, 0);
  md_be32_put(rec.data(), MD_UN_TYPE_OFF, MD_TYPE_MIRROR);
  md_be32_put(rec.data(), MD_UN_SIZE_OFF, MD_MIRROR_REC_SIZE);
  md_be32_put(rec.data(), MD_UN_TOTAL_BLOCKS_OFF, 100);
  md_be32_put(rec.data(), MD_UN_ACTUAL_BLOCKS_OFF, 100);
  // The one used slot is number 2, with 0 and 1 empty and the count field left at zero; decoding
  // as a kept record accepts this and finds one submirror.
  md_be32_put(rec.data(), MD_SM_FIELD(2, MD_SM_KEY_OFF), 5);
  md_be32_put(rec.data(), MD_SM_FIELD(2, MD_SM_DEV_OFF), MD_MAKEDEV(MDSIM_MD_MAJOR, 10));
  md_be32_put(rec.data(), MD_SM_FIELD(2, MD_SM_STATE_OFF), SMS_OFFLINE | SMS_COMP_ERRED);
  mddrv::MirrorLayout l;
  EXPECT_EQ(mddrv::decode_mirror(rec.data(), rec.size(), false, l), mddrv::MirrorFault::None);
  EXPECT_EQ(l.used(), 1u);
  // The same bytes fail once the third argument asks for the stricter rules of a new record.
  EXPECT_EQ(mddrv::decode_mirror(rec.data(), rec.size(), true, l), mddrv::MirrorFault::Slot);
  md_be32_put(rec.data(), MD_SM_FIELD(2, MD_SM_STATE_OFF), 0x80);
  EXPECT_EQ(mddrv::decode_mirror(rec.data(), rec.size(), false, l), mddrv::MirrorFault::Slot);
  // The length is judged before a byte is read, so a null pointer with length 0 gets an answer.
  EXPECT_EQ(mddrv::decode_mirror(nullptr, 0, false, l), mddrv::MirrorFault::Length);
}

}  // namespace
