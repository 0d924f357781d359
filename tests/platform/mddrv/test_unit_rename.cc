// The stand-in driver's renames: a stripe's component or a spare named by
// the device-identity path of its own slice keeps its state, its spare and
// its error count; any other device, a key outside the name space, or a
// device the unit does not have is refused and changes nothing.
#include "disksim.h"
#include "mddrv_ctl.h"
#include "unit_fixture.h"

namespace {

using namespace unittest;

// Drives the two rename requests of the driver, one for a stripe's component and one for a spare
// in a pool. Each test adds a spare to a pool and builds a stripe of two slices that uses the
// pool, then gives slices a second, device-identity name and asks for a move to it. Records read
// before and after are compared, so the checks cover what must stay as well as what must change. A
// new name has to be entered in the name space first, since the request carries its key.
constexpr minor_t kD10 = 10;
constexpr hsp_t kHsp1 = 1;

// The same disk and slice arithmetic as Slice::dev(), with DISKSIM_DID_MINOR set in the minor
// number, so both numbers lead to one slice.
dev_md_t did_dev(const Slice& s) {
  return MD_MAKEDEV(MDSIM_DISK_MAJOR, DISKSIM_DID_MINOR | (static_cast<uint32_t>(s.disk.id) * DSK_NPARTS + s.slice));
}

// Slice s by its device-identity name, named in the set.
struct Named {
  dev_md_t dev;
  mdkey_t key;
};
// Uses set 0, like every request of these tests. The length sent counts the terminating null, and
// path has to live until the request returns because the block holds only its address.
Named did_of(const Slice& s) {
  std::string path = disksim::did_block_path(s.disk.id, s.slice);
  mdnm_params_t p = sdtest::name_request(0, 0, 0);
  std::strcpy(p.drvnm, DISKSIM_DID_DRIVER);
  p.mnum = DISKSIM_DID_MINOR | (static_cast<uint32_t>(s.disk.id) * DSK_NPARTS + s.slice);
  p.devname = reinterpret_cast<uintptr_t>(path.c_str());
  p.devname_len = static_cast<uint32_t>(path.size() + 1);
  EXPECT_EQ(sdtest::name_send(MD_IOC_ADD_NAME, p), 0) << path;
  return {did_dev(s), p.key};
}

// The block count stays zero from block(), as a rename brings no new space to measure.
std::string rename(const char* module, minor_t mnum, dev_md_t old_dev, dev_md_t new_dev, mdkey_t key) {
  auto r = block<md_replace_params_t>(module, 0);
  r.cmd = MD_RENAME_COMP;
  r.mnum = mnum;
  r.old_dev = old_dev;
  r.new_dev = new_dev;
  r.new_key = key;
  return send(MD_IOC_REPLACE_COMP, r, r.mde);
}

class UnitRename : public ::testing::Test {
 protected:
  void SetUp() override {
    a = new_slice(0, "c1t0d0");
    b = new_slice(0, "c1t1d0");
    spare = new_slice(0, "c1t2d0");
  }
  Slice a, b, spare;
};

TEST_F(UnitRename, AFailedComponentRenamedStaysFailedWithItsSpare) {
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_SPARE, kHsp1, &spare), "ok");
  ASSERT_EQ(create(kD10, stripe_record(kD10, {{32, 1024, {comp_of(a), comp_of(b)}}}, kHsp1)), "ok");
  // The pool has one spare, so failing component 0 brings it in. The two checks below make sure of
  // that, or the comparison after the rename would prove nothing about the spare.
  ASSERT_EQ(mddrv::fail_unit_component(kD10, 0), 0);
  const Bytes before = get(kD10);
  ASSERT_NE(comp_be32(before, 1, 0, MD_COMP_HS_ACTIVE_OFF), 0u);
  ASSERT_EQ(spare_state(0, spare.key), static_cast<uint32_t>(HSS_INUSE));

  const Named a_did = did_of(a);
  ASSERT_EQ(rename(MD_STRIPE, kD10, a.dev(), a_did.dev, a_did.key), "ok");
  Bytes got = get(kD10);
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_DEV_OFF), did_dev(a));
  EXPECT_EQ(comp_be32(got, 1, 0, MD_COMP_KEY_OFF), a_did.key);
  // Everything else of the component as it was: state, spare, errors, time.
  for (size_t f : {MD_COMP_STATE_OFF, MD_COMP_HS_ACTIVE_OFF, MD_COMP_HS_KEY_OFF, MD_COMP_LASTERR_OFF,
                   MD_COMP_TIME_OFF, MD_COMP_START_OFF})
    EXPECT_EQ(comp_be32(got, 1, 0, f), comp_be32(before, 1, 0, f)) << "field at " << f;

  // The spare standing in is renamed too, and the component still finds it.
  const Named spare_did = did_of(spare);
  auto hs = block<md_set_hs_params_t>(MD_HOTSPARES, 0);
  hs.cmd = MD_HS_RENAME;
  hs.hsp_id = kHsp1;
  hs.dev = spare.dev();
  hs.new_dev = spare_did.dev;
  hs.new_key = spare_did.key;
  ASSERT_EQ(send(MD_IOC_HS_SET, hs, hs.mde), "ok");
  // The state is looked up by the new key; spare_state gives 0 for a key the driver refuses, so a
  // spare still filed under its old key would fail here.
  EXPECT_EQ(spare_state(0, spare_did.key), static_cast<uint32_t>(HSS_INUSE));
  // The stripe was not named in the request, yet its component must now hold the spare's new key,
  // or the link between the two would be lost.
  EXPECT_EQ(comp_be32(get(kD10), 1, 0, MD_COMP_HS_KEY_OFF), spare_did.key);
}

TEST_F(UnitRename, AnythingButTheSameSliceIsRefusedAndChangesNothing) {
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_SPARE, kHsp1, &spare), "ok");
  ASSERT_EQ(create(kD10, stripe_record(kD10, {{32, 1024, {comp_of(a), comp_of(b)}}}, kHsp1)), "ok");
  const Bytes before = get(kD10);
  const Named a_did = did_of(a), b_did = did_of(b);
  // Each case spoils one part of a good rename. The case with the spare's device names one slice
  // by both its numbers, so it is the missing component that refuses it.
  struct Case {
    const char* what;
    const char* module;
    minor_t mnum;
    dev_md_t old_dev, new_dev;
    mdkey_t key;
    std::string answer;
  } cases[] = {
      {"another slice's did name", MD_STRIPE, kD10, a.dev(), b_did.dev, b_did.key, answer(MDEC_SYS, EXDEV)},
      {"another slice's ctd name", MD_STRIPE, kD10, a.dev(), b.dev(), b.key, answer(MDEC_SYS, EXDEV)},
      {"a key not in the name space", MD_STRIPE, kD10, a.dev(), a_did.dev, 999, answer(MDEC_DEV, MDE_DEV_NAMESPACE)},
      {"a device the unit does not have", MD_STRIPE, kD10, spare.dev(), did_dev(spare), a_did.key,
       answer(MDEC_COMP, MDE_COMP_NOT_FOUND)},
      {"a unit not there", MD_STRIPE, 11, a.dev(), a_did.dev, a_did.key, md_answer(MDE_MD_NOT_SETUP)},
      {"another module's request", MD_RAID, kD10, a.dev(), a_did.dev, a_did.key, md_answer(MDE_MD_NOT_RAID)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rename(c.module, c.mnum, c.old_dev, c.new_dev, c.key), c.answer) << c.what;
  EXPECT_EQ(get(kD10), before);

  auto hs = block<md_set_hs_params_t>(MD_HOTSPARES, 0);
  hs.cmd = MD_HS_RENAME;
  hs.hsp_id = kHsp1;
  hs.dev = spare.dev();
  hs.new_dev = a_did.dev;
  hs.new_key = a_did.key;
  EXPECT_EQ(send(MD_IOC_HS_SET, hs, hs.mde), answer(MDEC_SYS, EXDEV));
  // Now the old device is a, a component of the stripe and no spare of the pool, and the answer
  // changes from a wrong target to a spare not found.
  hs.dev = a.dev();
  EXPECT_EQ(send(MD_IOC_HS_SET, hs, hs.mde), answer(MDEC_DEV, MDE_DEV_NO_HS));
  EXPECT_EQ(spare_state(0, spare.key), static_cast<uint32_t>(HSS_AVAILABLE));
}

}  // namespace
