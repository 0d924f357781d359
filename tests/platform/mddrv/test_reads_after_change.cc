// Reads that follow a change of this process are answered from what it
// committed: they must still see a change another process made after it,
// and this process's own next change.
#include <sys/wait.h>
#include <unistd.h>

#include "mddrv_ctl.h"
#include "namespace.h"
#include "noderoot.h"
#include "unit_fixture.h"

namespace {

using namespace unittest;

// Runs fn in a child process (another process of the node) and waits.
template <typename Fn>
void in_other_process(Fn&& fn) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(fn() ? 0 : 1);
  EXPECT_EQ(mdsim::wait_status(pid), 0);
}

// The module GET_MODULE answers for the unit, or the answer of a refusal.
std::string module_of(minor_t mnum) {
  md_i_get_module_t req;
  std::memset(&req, 0, sizeof req);
  req.mnum = mnum;
  req.md_driver.setno = MD_MIN2SET(mnum);
  std::string a = send(MD_IOC_GET_MODULE, req, req.mde);
  return a != "ok" ? a : std::string(req.md_driver.md_driver);
}

// The module's units or pools through one LIST_UNITS request.
std::vector<minor_t> listed(set_t setno, const char* module) {
  std::vector<minor_t> buf(64);
  auto b = block<md_i_list_units_t>(module, setno);
  b.count = static_cast<uint32_t>(buf.size());
  b.mdp = reinterpret_cast<uintptr_t>(buf.data());
  EXPECT_EQ(send(MD_IOC_LIST_UNITS, b, b.mde), "ok");
  buf.resize(b.count);
  return buf;
}

// The path of the entry under key, or "errno <n>" / "<class> <code>".
std::string name_of(uint32_t setno, mdkey_t key) {
  char buf[MD_NM_NAMEBUF] = {};
  mdnm_params_t p = sdtest::name_request(setno, 0, key);
  p.devname = reinterpret_cast<uintptr_t>(buf);
  p.devname_len = sizeof buf;
  int rc = sdtest::name_send(MD_IOC_GET_NAME, p);
  return rc != 0 ? "code " + std::to_string(rc) : std::string(buf);
}

TEST(ReadsAfterChange, UnitsSeeAnotherProcessesChangeAndTheirOwnNext) {
  // This process's change: the reads below start from it.
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_POOL, 3), "ok");
  EXPECT_EQ(listed(0, MD_HOTSPARES), std::vector<minor_t>{3});
  EXPECT_EQ(module_of(MD_MKMIN(0, 5)), md_answer(MDE_MD_NOT_SETUP));
  in_other_process([] {
    return mddrv::set_unit_module(MD_MKMIN(0, 5), MD_STRIPE) == 0 && hs_set(MD_HS_ADD, MD_HS_SCOPE_POOL, 7) == "ok";
  });
  EXPECT_EQ(module_of(MD_MKMIN(0, 5)), MD_STRIPE);
  EXPECT_EQ(listed(0, MD_STRIPE), std::vector<minor_t>{MD_MKMIN(0, 5)});
  EXPECT_EQ(listed(0, MD_HOTSPARES), (std::vector<minor_t>{3, 7}));
  EXPECT_EQ(list(0, MD_HOTSPARES), (std::vector<minor_t>{3, 7}));
  // Its own change after the other's: both stand, each read sees them.
  ASSERT_EQ(hs_set(MD_HS_ADD, MD_HS_SCOPE_POOL, 1), "ok");
  EXPECT_EQ(listed(0, MD_HOTSPARES), (std::vector<minor_t>{1, 3, 7}));
  EXPECT_EQ(module_of(MD_MKMIN(0, 5)), MD_STRIPE);
  // The other takes the unit away again.
  in_other_process([] { return mddrv::set_unit_module(MD_MKMIN(0, 5), "") == 0; });
  EXPECT_EQ(module_of(MD_MKMIN(0, 5)), md_answer(MDE_MD_NOT_SETUP));
  EXPECT_TRUE(listed(0, MD_STRIPE).empty());
}

TEST(ReadsAfterChange, NamesSeeAnotherProcessesChangeAndTheirOwnNext) {
  mdkey_t first = 0, second = 0, third = 0;
  ASSERT_EQ(sdtest::add_name(0, 0, "/dev/dsk/c1t0d0s0", 0, &first), 0);
  EXPECT_EQ(name_of(0, first), "/dev/dsk/c1t0d0s0");
  in_other_process([&] {
    return sdtest::add_name(0, 0, "/dev/dsk/c2t0d0s0", 0, &second) == 0 && sdtest::remove_name(0, 0, first) == 0;
  });
  EXPECT_EQ(name_of(0, first), "code " + std::to_string(-ENOENT));
  EXPECT_EQ(sdtest::names(0, 0), std::vector<std::string>{std::to_string(first + 1) + " /dev/dsk/c2t0d0s0"});
  // A key this process gives after the other's change follows the other's.
  ASSERT_EQ(sdtest::add_name(0, 0, "/dev/dsk/c3t0d0s0", 0, &third), 0);
  EXPECT_EQ(third, first + 2);
  EXPECT_EQ(name_of(0, third), "/dev/dsk/c3t0d0s0");
  EXPECT_EQ(name_of(0, first + 1), "/dev/dsk/c2t0d0s0");
  in_other_process([&] { return sdtest::remove_name(0, 0, third) == 0; });
  EXPECT_EQ(name_of(0, third), "code " + std::to_string(-ENOENT));
  EXPECT_EQ(sdtest::names(0, 0).size(), 1u);
}

}  // namespace
