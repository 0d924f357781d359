// The stand-in driver's unit requests on stripes: a record is created,
// handed back with the driver's own fields in the two calls of GET_UNIT,
// listed, grown by a row and cleared; records that do not hold together,
// unit numbers outside the set's range, components used twice and clears
// of units another unit uses are refused and change nothing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mddrv_ctl.h"
#include "noderoot.h"
#include "unit_fixture.h"

namespace {

using namespace unittest;

// Sends each unit request to the driver for small stripes and checks both the answer and what the
// driver holds afterwards. Records are built by stripe_record, sent by create, read back by get
// and removed by clear, while list, module_of and the device files show whether a unit exists.
// Refusals are followed by a look at the old state or by a request that must still succeed. Units
// keep their slices until they are cleared, so the order of the steps within a test matters.
constexpr minor_t kD10 = 10, kD20 = 20;

// Gives the module's name, or the text of the refusal, so one comparison can test for either a
// unit's owner or its absence.
std::string module_of(minor_t mnum) {
  auto b = block<md_i_get_module_t>("", MD_MIN2SET(mnum));
  b.mnum = mnum;
  std::string a = send(MD_IOC_GET_MODULE, b, b.mde);
  return a == "ok" ? std::string(b.md_driver.md_driver) : a;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Gives each test three slices of different disks, named in set 0 but used by no unit yet.
class UnitRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    a = new_slice(0, "c1t0d0");
    b = new_slice(0, "c1t1d0");
    c = new_slice(0, "c1t2d0");
  }
  // A stripe of a and b (interlace 32) concatenated with c.
  Bytes two_rows(minor_t mnum) const {
    // The first row holds 2 * 1024 = 2048 blocks and the second 2000, so the running totals are
    // 2048 and 4048. The refusal cases below are built around these numbers.
    return stripe_record(mnum, {{32, 1024, {comp_of(a), comp_of(b)}}, {32, 2000, {comp_of(c)}}});
  }
  Slice a, b, c;
};

TEST_F(UnitRequests, ACreatedStripeComesBackWithTheDriversFieldsAndGoesWhenCleared) {
  Bytes rec = two_rows(kD10);
  md_be32_put(rec.data(), 0, 0xdeadbeef);  // driver-owned: not the library's to set
  ASSERT_EQ(create(kD10, rec), "ok");
  EXPECT_EQ(module_of(kD10), MD_STRIPE);
  EXPECT_TRUE(exists("/dev/md/dsk/d10"));
  EXPECT_TRUE(exists("/dev/md/rdsk/d10"));

  // First call: the length; a buffer one byte short is refused untouched.
  auto g = block<md_i_get_unit_t>(MD_STRIPE, 0);
  g.mnum = kD10;
  ASSERT_EQ(send(MD_IOC_GET_UNIT, g, g.mde), "ok");
  ASSERT_EQ(g.size, rec.size());
  // The fill of 0x55 shows whether the refused call wrote even a part of the record.
  Bytes shorter(rec.size() - 1, 0x55);
  g.mdp = reinterpret_cast<uintptr_t>(shorter.data());
  g.size = static_cast<uint32_t>(shorter.size());
  EXPECT_EQ(send(MD_IOC_GET_UNIT, g, g.mde), "errno " + std::to_string(EINVAL));
  EXPECT_EQ(shorter, Bytes(rec.size() - 1, 0x55));

  Bytes got = get(kD10);
  ASSERT_EQ(got.size(), rec.size());
  // The 0xdeadbeef sent in this word must not come back: the driver puts its own value there.
  EXPECT_EQ(be32(got, 0), 0u);
  EXPECT_EQ(be32(got, MD_UN_PARENT_OFF), MD_NO_PARENT);
  EXPECT_EQ(be32(got, MD_UN_CAPABILITIES_OFF), MD_CAN_PARENT | MD_CAN_SUB_MIRROR | MD_CAN_SP);
  // Everything the library set is kept as it was sent.
  for (size_t off = MD_UN_TYPE_OFF; off < got.size(); off += 4)
    if (off != MD_UN_CAPABILITIES_OFF && off != MD_UN_PARENT_OFF) {
      // The loop goes word by word, so 16-bit fields are compared in pairs. The two words left out
      // are the driver's and were checked above.
      EXPECT_EQ(be32(got, off), be32(rec, off)) << off;
    }

  // The new component would take blocks 2000 to 2099 of a, while d10 uses 0 to 1023. It is still
  // refused as an overlap, so a slice belongs to one unit as a whole, whatever blocks are asked
  // for.
  ASSERT_EQ(create(kD20, stripe_record(kD20, {{32, 100, {comp_of(a, 2000)}}})), answer(MDEC_USE, MDE_USE_OVERLAP));
  EXPECT_EQ(list(0), std::vector<minor_t>{kD10});
  EXPECT_EQ(list(0, MD_MIRROR), std::vector<minor_t>{});

  // A clear must name the module that owns the unit; the one refused here leaves d10 in place for
  // the clear that follows.
  EXPECT_EQ(clear(kD10, false, MD_MIRROR), md_answer(MDE_MD_NOT_MIRROR));
  ASSERT_EQ(clear(kD10), "ok");
  EXPECT_EQ(module_of(kD10), md_answer(MDE_MD_NOT_SETUP));
  EXPECT_FALSE(exists("/dev/md/dsk/d10"));
  EXPECT_FALSE(exists("/dev/md/rdsk/d10"));
  EXPECT_EQ(clear(kD10), md_answer(MDE_MD_NOT_SETUP));
  // Its components are free again.
  EXPECT_EQ(create(kD20, stripe_record(kD20, {{32, 100, {comp_of(a)}}})), "ok");
}

TEST_F(UnitRequests, RecordsOfEveryShapeAreKeptAsTheLibraryBuiltThem) {
  struct Case {
    const char* what;
    Bytes rec;
  };
  Bytes rounded = stripe_record(kD10, {{32, 1520 * 3 + 7, {comp_of(a)}}});
  // The row ends at 1520 * 3 + 7 = 4567 blocks but the unit offers 4560. A size below the rows'
  // total is legal; one above it is refused in the next test.
  md_be32_put(rounded.data(), MD_UN_TOTAL_BLOCKS_OFF, 1520 * 3);  // whole cylinders
  Bytes labelled = stripe_record(kD10, {{32, 2000, {comp_of(a)}}});
  md_be16_put(labelled.data(), MD_UN_FLAG_OFF, MD_UN_LABELED);
  md_be32_put(labelled.data(), MD_UN_USER_FLAGS_OFF, 0xa5a5);
  const Case cases[] = {
      {"a concatenation of one slice", stripe_record(kD10, {{32, 1000, {comp_of(a)}}})},
      {"a concatenation of three", stripe_record(kD10, {{32, 1000, {comp_of(a)}}, {32, 10, {comp_of(b)}}, {32, 1, {comp_of(c)}}})},
      {"a stripe at the smallest interlace", stripe_record(kD10, {{16, 4800, {comp_of(a, 3), comp_of(b), comp_of(c, 9)}}})},
      {"rows of both kinds", stripe_record(kD10, {{64, 640, {comp_of(a), comp_of(b)}}, {16, 100, {comp_of(c)}}})},
      {"a size rounded to cylinders", rounded},
      {"a labelled unit with user flags", labelled},
  };
  // All cases use the same number and slices, so each has to be cleared before the next can be
  // created.
  for (const Case& k : cases) {
    ASSERT_EQ(create(kD10, k.rec), "ok") << k.what;
    Bytes got = get(kD10);
    ASSERT_EQ(got.size(), k.rec.size()) << k.what;
    // stripe_record leaves these two fields zero and the driver fills them, so they are set back
    // before the whole records are compared.
    md_be32_put(got.data(), MD_UN_CAPABILITIES_OFF, 0);
    md_be32_put(got.data(), MD_UN_PARENT_OFF, 0);
    EXPECT_EQ(got, k.rec) << k.what;
    ASSERT_EQ(clear(kD10), "ok") << k.what;
  }
}

TEST_F(UnitRequests, RecordsThatDoNotHoldTogetherAreRefusedAndNotStored) {
  const std::string bad_stripe = md_answer(MDE_MD_BAD_STRIPE), einval = answer(MDEC_SYS, EINVAL);
  // Offset of the second row, the one that holds c.
  const uint32_t row1 = MD_STRIPE_ROWS_OFF + MD_STRIPE_ROW_SIZE;
  struct Case {
    const char* what;
    size_t off;  // 32-bit field set to value, or the record cut to off bytes when value is kCut
    uint32_t value;
    std::string answer;
  };
  // Marks a case that shortens the record; no case writes this value into a field.
  constexpr uint32_t kCut = 0xffffffffU;
  // Offset of a's component. The component array follows the rows, so its place depends on there
  // being two of them.
  const uint32_t comp0 = MD_STRIPE_COMP_OFFSET(2);
  // Each case changes one thing in a good record, so the answer can be put down to that change.
  // Interlace 1000 leaves 24 over from a component's 1024 blocks, 2047 does not split between two
  // components, and 4049 is one more than the rows hold. For the slice that is too small, the
  // start is 22800 - 1000 = 21800, and 21800 + 1024 = 22824 runs past its 22800 blocks.
  const Case cases[] = {
      {"un_size above the length", MD_UN_SIZE_OFF, 10000, einval},
      {"cut short of un_size", 200, kCut, einval},
      {"shorter than a header", 40, kCut, einval},
      {"not a stripe", MD_UN_TYPE_OFF, MD_TYPE_MIRROR, bad_stripe},
      {"another unit's number", MD_UN_SELF_ID_OFF, 11, md_answer(MDE_MD_BAD_UNIT)},
      {"no rows", MD_STRIPE_NROWS_OFF, 0, bad_stripe},
      {"more rows than the record holds", MD_STRIPE_NROWS_OFF, 0x10000000, bad_stripe},
      {"component array elsewhere", MD_STRIPE_COMP_OFFSET_OFF, 128, bad_stripe},
      {"row without components", row1 + MD_ROW_NCOMP_OFF, 0, bad_stripe},
      {"rows out of order", row1 + MD_ROW_FIRST_COMP_OFF, 1, bad_stripe},
      {"interlace below the range", MD_STRIPE_ROWS_OFF + MD_ROW_INTERLACE_OFF, 15, bad_stripe},
      {"interlace above the range", MD_STRIPE_ROWS_OFF + MD_ROW_INTERLACE_OFF, 204801, bad_stripe},
      {"interlace not dividing a component's blocks", MD_STRIPE_ROWS_OFF + MD_ROW_INTERLACE_OFF, 1000, bad_stripe},
      {"row blocks not per component", MD_STRIPE_ROWS_OFF + MD_ROW_BLOCKS_OFF, 2047, bad_stripe},
      {"running total wrong", row1 + MD_ROW_END_BLOCK_OFF, 5000, bad_stripe},
      {"size above the rows' total", MD_UN_TOTAL_BLOCKS_OFF, 4049, bad_stripe},
      {"size zero", MD_UN_TOTAL_BLOCKS_OFF, 0, bad_stripe},
      {"component not Okay", comp0 + MD_COMP_STATE_OFF, CS_MAINTENANCE, bad_stripe},
      {"component key not named", comp0 + MD_COMP_KEY_OFF, 999, answer(MDEC_DEV, MDE_DEV_NAMESPACE)},
      {"component larger than its slice", comp0 + MD_COMP_START_OFF, kSlice0Blocks - 1000, answer(MDEC_SYS, ENOSPC)},
      {"no such slice", comp0 + MD_COMP_DEV_OFF, MD_MAKEDEV(MDSIM_DISK_MAJOR, 8000), answer(MDEC_COMP, MDE_COMP_OPEN)},
      {"component twice", comp0 + MD_STRIPE_COMP_SIZE + MD_COMP_DEV_OFF, MD_MAKEDEV(MDSIM_DISK_MAJOR, 8),
       answer(MDEC_USE, MDE_USE_REPEATED)},
      {"pool that is not there", MD_STRIPE_HSP_ID_OFF, 3, answer(MDEC_HSP, MDE_HSP_BAD)},
      {"pool of another set", MD_STRIPE_HSP_ID_OFF, (1u << HSP_SET_SHIFT) | 1, answer(MDEC_HSP, MDE_HSP_BAD)},
  };
  ASSERT_EQ(a.dev(), MD_MAKEDEV(MDSIM_DISK_MAJOR, 8));  // the "component twice" case names a
  for (const Case& k : cases) {
    Bytes rec = two_rows(kD10);
    // Cutting the bytes leaves the size field as it was, so the record claims more than is sent.
    if (k.value == kCut) rec.resize(k.off);
    else md_be32_put(rec.data(), k.off, k.value);
    EXPECT_EQ(create(kD10, rec), k.answer) << k.what;
    EXPECT_EQ(module_of(kD10), md_answer(MDE_MD_NOT_SETUP)) << k.what;
    EXPECT_FALSE(exists("/dev/md/rdsk/d10")) << k.what;
  }
  // The unspoiled record is accepted after all the refusals, so none of them kept the unit number
  // or a slice. Sent again, it is refused for its number, although its slices are in use by then
  // too.
  EXPECT_EQ(create(kD10, two_rows(kD10)), "ok");
  EXPECT_EQ(create(kD10, two_rows(kD10)), md_answer(MDE_MD_ALREADY_SETUP));
}

TEST_F(UnitRequests, UnitNumbersOutsideTheSetsRangeAndOtherModulesAreRefused) {
  mddrv::Limits lim;
  ASSERT_EQ(mddrv::read_limits(lim), 0);
  // Units now run from 0 to 63, and the two creates below stand on either side of that edge. The
  // other limits are written back as they were read.
  lim.units = 64;
  ASSERT_EQ(mddrv::write_limits(lim), 0);
  EXPECT_EQ(create(64, stripe_record(64, {{32, 100, {comp_of(a)}}})), md_answer(MDE_MD_BAD_UNIT));
  EXPECT_EQ(create(63, stripe_record(63, {{32, 100, {comp_of(a)}}})), "ok");
  // A set the driver does not have, and a header naming another set.
  minor_t far = MD_MKMIN(lim.sets, 1);
  EXPECT_EQ(create(far, stripe_record(far, {{32, 100, {comp_of(b)}}})), md_answer(MDE_MD_BAD_UNIT));
  Bytes rec = stripe_record(5, {{32, 100, {comp_of(b)}}});
  // Built by hand because create takes the set from the unit number and so cannot send the two in
  // disagreement: here the header says set 1 and the number 5 belongs to set 0.
  auto blk = block<md_i_create_unit_t>(MD_STRIPE, 1);
  blk.mnum = 5;
  blk.mdp = reinterpret_cast<uintptr_t>(rec.data());
  blk.size = static_cast<uint32_t>(rec.size());
  EXPECT_EQ(send(MD_IOC_CREATE_UNIT, blk, blk.mde), md_answer(MDE_MD_BAD_UNIT));
  // A module that makes no units refuses the request; the others take
  // only records of their own type.
  EXPECT_EQ(create(5, rec, MD_HOTSPARES), "errno " + std::to_string(ENOTTY));
  // These modules do make units, so the request reaches them and the refusal comes in the error
  // record, not as a failed ioctl as for hot spares.
  EXPECT_EQ(create(5, rec, MD_TRANS), answer(MDEC_SYS, EINVAL));
  EXPECT_EQ(create(5, rec, MD_MIRROR), answer(MDEC_SYS, EINVAL));
  EXPECT_EQ(list(0), std::vector<minor_t>{63});
}

TEST_F(UnitRequests, AUnitUnderAnotherKeepsItsParentAndCannotBeClearedOrUsedTwice) {
  ASSERT_EQ(create(kD10, stripe_record(kD10, {{32, 1024, {comp_of(a)}}})), "ok");
  // The first row asks d10 for 1024 blocks, exactly its size, and creating d20 makes it the parent
  // of d10.
  ASSERT_EQ(create(kD20, stripe_record(kD20, {{32, 1024, {comp_of_unit(kD10)}}, {32, 100, {comp_of(b)}}})), "ok");
  EXPECT_EQ(be32(get(kD10), MD_UN_PARENT_OFF), kD20);
  EXPECT_EQ(clear(kD10), md_answer(MDE_MD_IN_USE));
  // Force gets past an open unit, as the last test shows, but not past a parent.
  EXPECT_EQ(clear(kD10, true), md_answer(MDE_MD_IN_USE));
  // A second parent, and a metadevice too small for what the row asks of it.
  EXPECT_EQ(create(30, stripe_record(30, {{32, 100, {comp_of_unit(kD10)}}})), answer(MDEC_USE, MDE_USE_OVERLAP));
  ASSERT_EQ(create(40, stripe_record(40, {{32, 100, {comp_of(c)}}})), "ok");
  // Unit 40 has 100 blocks and the row asks for 101. The next request names unit 41, which has an
  // entry in the name space but was never created.
  EXPECT_EQ(create(30, stripe_record(30, {{32, 101, {comp_of_unit(40)}}})), answer(MDEC_SYS, ENOSPC));
  EXPECT_EQ(create(30, stripe_record(30, {{32, 100, {comp_of_unit(41)}}})), md_answer(MDE_MD_BAD_UNIT));

  // The parent goes first. That alone gives d10 back its state of having no parent, after which it
  // can be cleared too.
  ASSERT_EQ(clear(kD20), "ok");
  EXPECT_EQ(be32(get(kD10), MD_UN_PARENT_OFF), MD_NO_PARENT);
  EXPECT_EQ(clear(kD10), "ok");
}

TEST_F(UnitRequests, AnAttachedRowJoinsTheStripeOnlyWhenItFits) {
  ASSERT_EQ(create(kD10, stripe_record(kD10, {{32, 1024, {comp_of(a), comp_of(b)}}})), "ok");
  // The library's attach record: sized for both rows, only the new one filled.
  auto attach = [&](Bytes rec, uint32_t old_rows) {
    // Blanks the first row and its two components in a copy of the record, so the driver has to
    // take them from the stripe it holds. The component offset is the one for two rows, because
    // that is the size of the record sent.
    for (size_t i = MD_STRIPE_ROWS_OFF; i < MD_STRIPE_ROWS_OFF + MD_STRIPE_ROW_SIZE; ++i) rec[i] = 0;
    for (size_t i = 0; i < 2 * MD_STRIPE_COMP_SIZE; ++i) rec[MD_STRIPE_COMP_OFFSET(2) + i] = 0;
    auto g = block<md_i_grow_unit_t>(MD_STRIPE, 0);
    g.mnum = kD10;
    g.mdp = reinterpret_cast<uintptr_t>(rec.data());
    g.size = static_cast<uint32_t>(rec.size());
    // Rows the stripe has before the attach. The driver checks it: the stripe has one row, so the
    // first attempt, which says 2, is refused.
    g.nrows = old_rows;
    return send(MD_IOC_GROW_UNIT, g, g.mde);
  };
  Bytes grown = stripe_record(kD10, {{32, 1024, {comp_of(a), comp_of(b)}}, {32, 500, {comp_of(c)}}});
  EXPECT_EQ(attach(grown, 2), md_answer(MDE_MD_BAD_STRIPE));
  // Starts a right behind the 1024 blocks the stripe uses, and is refused all the same, as the
  // slice is already taken.
  Bytes reused = stripe_record(kD10, {{32, 1024, {comp_of(a), comp_of(b)}}, {32, 500, {comp_of(a, 1024)}}});
  EXPECT_EQ(attach(reused, 1), answer(MDEC_USE, MDE_USE_OVERLAP));
  Bytes wrong_end = grown;
  // The correct running total is 2048 + 500 = 2548; 600 would not even cover the first row.
  md_be32_put(wrong_end.data(), MD_STRIPE_ROWS_OFF + MD_STRIPE_ROW_SIZE + MD_ROW_END_BLOCK_OFF, 600);
  EXPECT_EQ(attach(wrong_end, 1), md_answer(MDE_MD_BAD_STRIPE));
  EXPECT_EQ(be32(get(kD10), MD_STRIPE_NROWS_OFF), 1u);

  ASSERT_EQ(attach(grown, 1), "ok");
  Bytes got = get(kD10);
  EXPECT_EQ(got.size(), grown.size());
  EXPECT_EQ(be32(got, MD_STRIPE_NROWS_OFF), 2u);
  EXPECT_EQ(be32(got, MD_UN_TOTAL_BLOCKS_OFF), 2548u);
  EXPECT_EQ(comp_be32(got, 2, 0, MD_COMP_DEV_OFF), a.dev());  // the old components stay where they were
  // Components are counted through all rows, so c, the first of the second row, has index 2 after
  // a and b.
  EXPECT_EQ(comp_be32(got, 2, 2, MD_COMP_DEV_OFF), c.dev());

  // A plain grow, as the library sends for a parent: accepted, nothing moves.
  auto g = block<md_i_grow_unit_t>(MD_STRIPE, 0);
  // Buffer, size and row count stay zero, which sets this request apart from an attach.
  g.mnum = kD10;
  EXPECT_EQ(send(MD_IOC_GROW_UNIT, g, g.mde), "ok");
  EXPECT_EQ(get(kD10), got);
  g.mnum = 11;
  EXPECT_EQ(send(MD_IOC_GROW_UNIT, g, g.mde), md_answer(MDE_MD_NOT_SETUP));
}

TEST_F(UnitRequests, ReplaceAndEnableWorkOnTheComponentTheStripeHas) {
  ASSERT_EQ(create(kD10, stripe_record(kD10, {{32, 1024, {comp_of(a), comp_of(b)}}})), "ok");
  Slice d = new_slice(0, "c1t3d0");
  // blocks is the size claimed for the new device; the driver compares it with what a component of
  // the stripe needs.
  auto replace = [&](uint32_t cmd, dev_md_t old_dev, const Slice& with, int32_t blocks) {
    auto r = block<md_replace_params_t>(MD_STRIPE, 0);
    r.cmd = cmd;
    r.mnum = kD10;
    r.old_dev = old_dev;
    r.new_dev = with.dev();
    r.new_key = with.key;
    r.number_blks = blocks;
    return send(MD_IOC_REPLACE_COMP, r, r.mde);
  };
  EXPECT_EQ(replace(MD_REPLACE_COMP, c.dev(), d, 2000), answer(MDEC_COMP, MDE_COMP_NOT_FOUND));
  // b is refused as a replacement because it is already the other component of the same stripe.
  EXPECT_EQ(replace(MD_REPLACE_COMP, a.dev(), b, 2000), answer(MDEC_USE, MDE_USE_OVERLAP));
  // One block short of the 1024 that each component provides.
  EXPECT_EQ(replace(MD_REPLACE_COMP, a.dev(), d, 1023), answer(MDEC_COMP, MDE_COMP_TOO_SMALL));
  // Failed components are replaced or enabled in place.
  ASSERT_EQ(mddrv::fail_unit_component(kD10, 0), 0);
  ASSERT_EQ(mddrv::fail_unit_component(kD10, 1), 0);
  EXPECT_EQ(comp_be32(get(kD10), 1, 0, MD_COMP_STATE_OFF), CS_MAINTENANCE);
  EXPECT_EQ(comp_be32(get(kD10), 1, 0, MD_COMP_LASTERR_OFF), 1u);

  ASSERT_EQ(replace(MD_REPLACE_COMP, a.dev(), d, 2000), "ok");
  Bytes got = get(kD10);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_DEV_OFF), d.dev());
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_KEY_OFF), d.key);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_STATE_OFF), CS_OKAY);
  // Enabling names the same device as old and new: the component keeps its slice and only its
  // state is put right.
  ASSERT_EQ(replace(MD_ENABLE_COMP, b.dev(), b, 2000), "ok");
  EXPECT_EQ(comp_be32(get(kD10), 1, 1, MD_COMP_STATE_OFF), CS_OKAY);
  // The replaced slice is free for another unit.
  EXPECT_EQ(create(kD20, stripe_record(kD20, {{32, 100, {comp_of(a)}}})), "ok");
}

TEST_F(UnitRequests, ResyncStatusAndIsOpenAnswerForTheUnit) {
  ASSERT_EQ(create(kD10, stripe_record(kD10, {{32, 1024, {comp_of(a)}}})), "ok");
  auto r = block<md_resync_ioctl_t>(MD_STRIPE, 0);
  r.ri_mnum = kD10;
  ASSERT_EQ(send(MD_IOC_RESYNC_STATUS, r, r.mde), "ok");
  // A stripe with nothing to resync counts as done, not as 0 percent.
  EXPECT_EQ(r.ri_percent_done, 100);
  EXPECT_EQ(r.ri_flags, 0u);
  r.ri_mnum = 11;
  EXPECT_EQ(send(MD_IOC_RESYNC_STATUS, r, r.mde), md_answer(MDE_MD_NOT_SETUP));

  // This request is not addressed to a module, so its block is zeroed here and not made by
  // block(). The result is the open flag as text, or the refusal.
  auto is_open = [](dev_md_t dev) {
    md_isopen_t o;
    std::memset(&o, 0, sizeof o);
    o.dev = dev;
    std::string a = send(MD_IOC_IS_OPEN, o, o.mde);
    return a == "ok" ? std::to_string(o.isopen) : a;
  };
  const dev_md_t d10 = MD_MAKEDEV(MDSIM_MD_MAJOR, kD10);
  EXPECT_EQ(is_open(d10), "0");
  int fd = mddrv_open("/dev/md/dsk/d10", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(is_open(d10), "1");
  // An open unit is cleared only by force.
  EXPECT_EQ(clear(kD10), md_answer(MDE_MD_OPEN));
  mddrv_close(fd);
  EXPECT_EQ(is_open(d10), "0");
  // Another process of the node holding the raw file open counts too.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child opens the unit itself and then sends one byte, so the parent asks only once the open
  // has been tried. It then waits in pause to keep the file open, and leaves by _exit so that it
  // does not run on into the rest of the tests.
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int hfd = mddrv_open("/dev/md/rdsk/d10", O_RDONLY);
    char c = hfd >= 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(is_open(d10), "1");
  // The child is killed without closing its file, so the check below shows that an open ends with
  // its process. Waiting for it first makes sure that it is gone by then.
  kill(holder, SIGKILL);
  EXPECT_EQ(mdsim::wait_status(holder), 128 + SIGKILL);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(is_open(d10), "0");
  EXPECT_EQ(is_open(MD_MAKEDEV(MDSIM_MD_MAJOR, 11)), md_answer(MDE_MD_NOT_SETUP));
  // A plain disk slice is refused as no metadevice, a different answer from that for a unit number
  // not in use.
  EXPECT_EQ(is_open(a.dev()), answer(MDEC_DEV, MDE_DEV_NOT_META));
  fd = mddrv_open("/dev/md/rdsk/d10", O_RDONLY);
  ASSERT_GE(fd, 0);
  // With force the unit goes while fd is still open, so the descriptor is closed after its unit
  // has been cleared.
  EXPECT_EQ(clear(kD10, true), "ok");
  mddrv_close(fd);
}

}  // namespace
