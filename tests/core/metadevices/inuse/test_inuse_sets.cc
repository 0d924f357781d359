// A drive of another set is refused to every user of its slices, and the
// checks under it: the set a slice belongs to, the slice-7 rule.
#include "inuse_fixture.h"

namespace {

using inusetest::InUse;
using inusetest::Row;
using inusetest::row_name;
using U = inusetest::User;

}  // namespace

namespace {

// c1t1d0 is a drive of set blue, which this host alone holds.
class InSet : public InUse {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.start(), "");
    InUse::SetUp();
    ASSERT_EQ(host_.start_daemon(), "");
    ASSERT_EQ(dgdtest::create_set("blue", 1), "");
    ASSERT_NO_FATAL_FAILURE(add_drive("c1t1d0"));
    sp_ = metasetname("", &e_);
  }
  void TearDown() override {
    InUse::TearDown();
    metarpccloseall();
    cl_set_setkey(nullptr);
  }
  void add_drive(const char* cname) {
    std::string own = disksim::block_path(cname, 7);
    mdsidenames_t mine{nullptr, 0, 7, const_cast<char*>("simdisk"), const_cast<char*>(own.c_str())};
    mddrivename_t dn{};
    dn.cname = const_cast<char*>(cname);
    dn.side_names = &mine;
    dn.side_names_key = MD_NOKEY;
    md_drive_desc dd{};
    dd.dd_drive = &dn;
    dd.dd_flags = DR_STATE_OK;
    mdsetname_t* blue = metasetname("blue", &e_);
    ASSERT_NE(blue, nullptr) << err();
    ASSERT_EQ(clnt_lock_set(mynode(), blue, &e_), 0) << err();
    ASSERT_EQ(clnt_adddrvs(mynode(), blue, &dd, {1, 0}, 5, &e_), 0) << err();
    ASSERT_EQ(clnt_unlock_set(mynode(), cl_get_setkey(1, "blue"), &e_), 0) << err();
    cl_set_setkey(nullptr);
    metaflushnames(0);
  }
  dgdtest::Host host_;
};

TEST_P(InSet, IsRefusedBeforeAnythingIsWritten) { expect_row(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Rows, InSet, ::testing::Values(
    Row{U::Replica, "c1t1d0s0", MDEC_DEV, MDE_DEV_IN_SHARED_SET},
    Row{U::Replica, "c1t1d0s2", MDEC_DEV, MDE_DEV_IN_SHARED_SET},
    Row{U::Stripe, "c1t1d0s0", MDEC_DEV, MDE_DEV_IN_SHARED_SET},
    Row{U::Stripe, "c1t1d0s2", MDEC_DEV, MDE_DEV_IN_SHARED_SET},
    Row{U::Spare, "c1t1d0s0", MDEC_DEV, MDE_DEV_IN_SHARED_SET},
    Row{U::SoftPart, "c1t1d0s0", MDEC_DEV, MDE_DEV_IN_SHARED_SET},
    Row{U::SoftPart, "c1t1d0s2", MDEC_DEV, MDE_DEV_IN_SHARED_SET},
    Row{U::TransMaster, "c1t1d0s0", MDEC_DEV, MDE_DEV_IN_SHARED_SET},
    Row{U::TransLog, "c1t1d0s0", MDEC_DEV, MDE_DEV_IN_SHARED_SET},
    Row{U::RaidColumn, "c1t1d0s0", MDEC_DEV, MDE_DEV_IN_SHARED_SET}
), row_name);

}  // namespace

namespace {

class SetChecks : public InSet {
 protected:
  mdsetname_t* blue() {
    mdsetname_t* sp = metasetname("blue", &e_);
    EXPECT_NE(sp, nullptr) << err();
    return sp;
  }
  mdname_t* in_blue(const char* slice) {
    mdsetname_t* sp = blue();
    return metaname(&sp, slice, &e_);
  }
};

TEST_F(SetChecks, ASliceBelongsToTheSetOfItsDrive) {
  mdsetname_t* b = blue();
  mdname_t* own = in_blue("c1t1d0s0");
  ASSERT_NE(own, nullptr) << err();
  EXPECT_EQ(meta_check_inset(b, own, &e_), 0) << err();
  mdname_t* local = name("c1t0d0s0");
  ASSERT_NE(local, nullptr) << err();
  dev_md_t dev = local->dev;
  ASSERT_EQ(meta_check_inset(b, local, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DEV, MDE_DEV_NOT_IN_SET)) << err();
  EXPECT_EQ(e_.info.dev_error.dev, dev);
  EXPECT_EQ(err(), "mynode: c1t0d0s0: error: device not in set\n");
  mdclrerror(&e_);
  ASSERT_EQ(meta_check_inset(sp_, name("c1t1d0s0"), &e_), -1);
  EXPECT_EQ(err(), "mynode: c1t1d0s0: error: device in shared set\n");
}

// Slice 7 of a shared set's drive holds the set's replicas.
TEST_F(SetChecks, SliceSevenOfASharedSetsDriveIsNoComponent) {
  mdsetname_t* b = blue();
  mdname_t* s7 = in_blue("c1t1d0s7");
  ASSERT_NE(s7, nullptr) << err();
  ASSERT_EQ(meta_check_inmeta(b, s7, 0, 0, -1, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DEV, MDE_DEV_SLICE7_COMP)) << err();
  EXPECT_EQ(err(), "mynode: c1t1d0s7: error: slice 7 is not usable as a metadevice component\n");
  mdclrerror(&e_);
  // Past the rule the set's replicas are asked for, which only the host
  // that has taken the set can read.
  EXPECT_EQ(meta_check_inmeta(b, s7, 0x8, 0, -1, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MDDB, MDE_DB_NOT_OWNER)) << err();
  mdclrerror(&e_);
  // The local set has no such rule.
  EXPECT_EQ(meta_check_inmeta(sp_, name("c1t0d0s7"), 0, 0, -1, &e_), 0) << err();
}

}  // namespace
