// The listing of a component's soft partitions that a create and its
// checks share: kept only within one operation, for one component, while
// the driver is unchanged; and a failed listing frees no slice.
#include <cstring>

#include "mddrv_ctl.h"
#include "meta_sp.h"
#include "namespace.h"
#include "run_program.h"
#include "sp_listing.h"
#include "units_fixture.h"

namespace {

class SpListing : public unittest::Units {
 protected:
  // The soft partitions listed on a component, by name.
  std::vector<std::string> listed(const std::string& comp) {
    mdnamelist_t* nlp = nullptr;
    int n = meta_sp_get_by_component(sp_, name(comp), &nlp, 0, &e_);
    std::vector<std::string> out;
    for (mdnamelist_t* p = nlp; p != nullptr; p = p->next) out.push_back(p->namep->cname);
    metafreenamelist(nlp);
    EXPECT_EQ(n, n < 0 ? -1 : static_cast<int>(out.size())) << err();
    return out;
  }
  uint64_t first_block(const std::string& uname) {
    mdname_t* np = name(uname);
    meta_invalidate_name(np);
    md_sp_t* msp = meta_get_sp(sp_, np, &e_);
    EXPECT_NE(msp, nullptr) << err();
    return msp == nullptr ? 0 : msp->extents.extents_val[0].poff;
  }
  mdtest::ProgramResult unitcfg(std::vector<std::string> args) {
    md_error_t e = mdnullerror;
    EXPECT_EQ(meta_unlock(sp_, &e), 0);
    args.insert(args.begin(), UNITCFG);
    return mdtest::run_program(args);
  }
};

TEST_F(SpListing, IsAnsweredAgainOnlyInOneOperationForTheSameComponentWhileTheDriverIsUnchanged) {
  ASSERT_EQ(init("d10 -p c1t0d0s0 100b"), 0) << err();
  ASSERT_EQ(init("d11 -p c1t1d0s0 100b"), 0) << err();
  mdunits::SpListingScope operation;
  EXPECT_EQ(listed("c1t0d0s0"), std::vector<std::string>{"d10"});
  // Another component is listed for itself, and the first again after it.
  EXPECT_EQ(listed("c1t1d0s0"), std::vector<std::string>{"d11"});
  EXPECT_EQ(listed("c1t2d0s0"), std::vector<std::string>{});
  EXPECT_EQ(meta_check_insp(sp_, name("c1t2d0s0"), 0, -1, &e_), 0) << err();
  EXPECT_EQ(listed("c1t0d0s0"), std::vector<std::string>{"d10"});
  // A create inside the operation changes the driver: the next listing sees it.
  ASSERT_EQ(init("d12 -p c1t0d0s0 100b", CMD_DOIT | CMD_NOLOCK), 0) << err();
  EXPECT_EQ(listed("c1t0d0s0"), (std::vector<std::string>{"d10", "d12"}));
  ASSERT_EQ(meta_sp_reset(sp_, name("d10"), 0, &e_), 0) << err();
  EXPECT_EQ(listed("c1t0d0s0"), std::vector<std::string>{"d12"});
  // Name records freed: the listing's are not handed out again.
  metaflushnames(0);
  sp_ = metasetname("", &e_);
  ASSERT_NE(sp_, nullptr) << err();
  EXPECT_EQ(listed("c1t0d0s0"), std::vector<std::string>{"d12"});
}

TEST_F(SpListing, EachCreateSeesWhatAnotherCommandChangedSinceTheLast) {
  ASSERT_EQ(init("d10 -p c1t0d0s0 100b"), 0) << err();
  auto r = unitcfg({"init", "d11", "-p", "c1t0d0s0", "100b"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Placed behind both, not over the one this process did not make.
  ASSERT_EQ(init("d12 -p c1t0d0s0 100b"), 0) << err();
  EXPECT_EQ(first_block("d11"), 102u);
  EXPECT_EQ(first_block("d12"), 203u);
  // Soft partitions made by another command keep a slice in use here...
  r = unitcfg({"init", "d13", "-p", "c1t1d0s0", "100b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(init("d20 1 1 c1t1d0s0"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_REPEATED)) << err();
  // ...and cleared by another, free it.
  r = unitcfg({"clear", "d13"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(init("d20 1 1 c1t1d0s0"), 0) << err();
}

TEST_F(SpListing, AListingTheDriverRefusesLeavesTheSliceInUse) {
  ASSERT_EQ(init("d10 -p c1t0d0s0 100b"), 0) << err();
  mddrv::Fault f;
  f.cmd = MD_IOC_LIST_UNITS;
  f.kind = mddrv::FaultKind::Refuse;
  f.value = EIO;
  ASSERT_EQ(mddrv::inject_fault(f), 0);
  for (const char* slice : {"c1t0d0s0", "c1t1d0s0"}) {
    EXPECT_EQ(meta_check_insp(sp_, name(slice), 0, -1, &e_), -1) << slice;
    EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EIO)) << slice << ": " << err();
    mdclrerror(&e_);
  }
  ASSERT_EQ(mddrv::clear_faults(0), 0);
  EXPECT_EQ(meta_check_insp(sp_, name("c1t1d0s0"), 0, -1, &e_), 0) << err();
}

}  // namespace
