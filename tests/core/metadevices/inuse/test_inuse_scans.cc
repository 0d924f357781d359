// What the in-use scans learn once per check must never outlive it: a unit
// made by this process's last command or by another process is in use at
// the next check, and within one create every column is checked against
// every unit. The driver finds a slice again after its name changed.
#include <sys/wait.h>
#include <unistd.h>

#include "inuse_fixture.h"

namespace {

using inusetest::InUse;

class Scans : public InUse {
 protected:
  int inmeta(const std::string& slice) {
    mdclrerror(&e_);
    return meta_check_inmeta(sp_, name(slice), 0x1, 0, -1, &e_);
  }
  // Runs a configuration line in a child process; its exit status. The
  // configuration lock this process took is let go first.
  int init_in_child(const std::string& line) {
    md_error_t e = mdnullerror;
    EXPECT_EQ(meta_unlock(sp_, &e), 0);
    pid_t pid = fork();
    if (pid == 0) {
      metaflushnames(0);
      sp_ = metasetname("", &e_);
      int rc = init(line);
      _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(Scans, AUnitMadeSinceTheLastCheckIsInUseAtTheNext) {
  ASSERT_EQ(init("d10 1 1 c1t1d0s0"), 0) << err();
  ASSERT_EQ(inmeta("c1t3d0s0"), 0) << err();
  ASSERT_EQ(inmeta("c1t4d0s0"), 0) << err();

  // Made by this process's previous command.
  ASSERT_EQ(init("d11 -r c1t3d0s0 c1t5d0s0 c1t6d0s0"), 0) << err();
  ASSERT_EQ(inmeta("c1t3d0s0"), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_USE, MDE_USE_OVERLAP) || mdiserror(&e_, MDEC_USE, MDE_USE_REPEATED)) << err();
  EXPECT_NE(err().find("d11"), std::string::npos) << err();

  // Made by another process.
  ASSERT_EQ(init_in_child("d12 1 1 c1t4d0s0"), 0);
  ASSERT_EQ(inmeta("c1t4d0s0"), -1);
  EXPECT_NE(err().find("d12"), std::string::npos) << err();

  // Cleared by another process: free again.
  ASSERT_EQ(init_in_child("d12 1 1 c1t4d0s0"), 1);
  ASSERT_EQ(meta_unlock(sp_, &e_), 0);
  pid_t pid = fork();
  if (pid == 0) {
    metaflushnames(0);
    md_error_t e = mdnullerror;
    mdsetname_t* lsp = metasetname("", &e);
    mdsetname_t* tsp = lsp;
    mdname_t* np = metaname(&tsp, "d12", &e);
    _exit(np != nullptr && meta_reset(lsp, np, 0, &e) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  metaflushnames(0);
  sp_ = metasetname("", &e_);
  EXPECT_EQ(inmeta("c1t4d0s0"), 0) << err();
}

// Every column of one create against the units, each kind of user on a
// later column than the first: the scan made for the first column serves
// the later ones and must still hold every unit.
TEST_F(Scans, EveryColumnOfOneCreateMeetsTheUnitsUsingIt) {
  ASSERT_EQ(init("d20 1 1 c1t1d0s0"), 0) << err();
  ASSERT_EQ(init("d21 -r c1t2d0s0 c1t3d0s0 c1t4d0s0"), 0) << err();
  ASSERT_EQ(init("hsp001 c1t5d0s0"), 0) << err();
  struct Case {
    const char* line;
    const char* user;
  } cases[] = {
      {"d30 -r c1t6d0s0 c1t0d0s0 c1t1d0s0", "d20"},
      {"d30 -r c1t6d0s0 c1t0d0s0 c1t4d0s0", "d21"},
      {"d30 -r c1t6d0s0 c1t0d0s0 c1t5d0s0", "hsp001"},
      {"d30 1 3 c1t6d0s0 c1t0d0s0 c1t3d0s0", "d21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(init(c.line), -1);
    EXPECT_NE(err().find(c.user), std::string::npos) << err();
    mdname_t* np = name("d30");
    ASSERT_NE(np, nullptr) << err();
    md_error_t e = mdnullerror;
    EXPECT_EQ(metagetmiscname(np, &e), nullptr) << "a refused create made its unit";
    mdclrerror(&e);
  }
  // Cleared, the stripe's slice serves the next create.
  mdname_t* d20 = name("d20");
  ASSERT_NE(d20, nullptr) << err();
  ASSERT_EQ(meta_reset(sp_, d20, 0, &e_), 0) << err();
  EXPECT_EQ(init("d30 -r c1t6d0s0 c1t0d0s0 c1t1d0s0"), 0) << err();
}

// A slice the driver found under one name is found again when that name is
// gone and the disk has another.
TEST_F(Scans, TheDriverFindsASliceUnderItsNewName) {
  ASSERT_EQ(init("d40 1 1 c1t6d0s0"), 0) << err();
  ASSERT_EQ(meta_reset_all(sp_, 0, &e_), 0) << err();
  int id = 0;
  {
    disksim::DiskSpec spec;
    id = simtest::make_disk("c3t0d0", spec);
  }
  ASSERT_EQ(init("d41 1 1 c3t0d0s0"), 0) << err();
  ASSERT_EQ(meta_reset_all(sp_, 0, &e_), 0) << err();
  ASSERT_EQ(disksim::detach(id, disksim::this_node(), "c3t0d0"), 0);
  ASSERT_EQ(disksim::attach(id, disksim::this_node(), "c4t0d0"), 0);
  metaflushnames(0);
  sp_ = metasetname("", &e_);
  ASSERT_EQ(init("d42 1 1 c4t0d0s0"), 0) << err();
  int rc = 0;
  EXPECT_NE(print("", PRT_SHORT, &rc).find("c4t0d0s0"), std::string::npos);
}

}  // namespace
