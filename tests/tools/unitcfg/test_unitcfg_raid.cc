// unitcfg with RAID units: the -r line, its short print read back, and the
// RAID's own operations behind attach, replace, enable, regen and hsp.
#include "mddrv_ctl.h"
#include "raid_fixture.h"
#include "run_program.h"

namespace {

using Result = mdtest::ProgramResult;

Result unitcfg(std::vector<std::string> args) {
  args.insert(args.begin(), UNITCFG);
  return mdtest::run_program(args);
}

using UnitcfgRaid = raidtest::Raids;

TEST_F(UnitcfgRaid, ARaidIsBuiltRepairedAndExtendedFromTheCommandLine) {
  Result r = unitcfg({"init", "d20", "-r", "c1t0d0s0", "c1t1d0s0", "c1t2d0s0", "-w", "11"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d20: RAID is setup\n");
  // The new RAID's initialising is a job of its own, so it is finished before a column is failed.
  ASSERT_TRUE(finish_jobs());
  EXPECT_EQ(unitcfg({"print", "-p"}).out, "d20 -r c1t0d0s0 c1t1d0s0 c1t2d0s0 -k -i 32b -w 11\n");
  // Columns count from 0, so column 1 is c1t1d0s0, the slice replaced next.
  ASSERT_EQ(mddrv::fail_unit_component(20, 1), 0);
  r = unitcfg({"replace", "d20", "c1t1d0s0", "c1t3d0s0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d20: device c1t1d0s0 is replaced with c1t3d0s0\n");
  // The report is read before finish_jobs runs the resync, which is why it can expect exactly 0%.
  r = unitcfg({"print", "d20"});
  EXPECT_NE(r.out.find("    State: Resyncing    \n    Resync in progress: 0% done\n"), std::string::npos) << r.out;
  ASSERT_TRUE(finish_jobs());
  r = unitcfg({"attach", "d20", "c1t4d0s0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d20: column is attached\n");
  ASSERT_TRUE(finish_jobs());
  ASSERT_EQ(unitcfg({"init", "hsp001"}).status, 0);
  r = unitcfg({"hsp", "d20", "hsp001"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The line shows the whole history: c1t3d0s0 stands in the place of the failed second column,
  // the attached c1t4d0s0 comes last, and -o 3 tells that three of the four columns are original.
  EXPECT_EQ(unitcfg({"print", "-p", "d20"}).out, "d20 -r c1t0d0s0 c1t3d0s0 c1t2d0s0 c1t4d0s0 -k -i 32b -w 11 -h hsp001 -o 3\n");
  r = unitcfg({"regen", "d20"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d20: parity regeneration started\n");
  // regen only starts the job and returns. With no finish_jobs in between, the first regeneration
  // is still pending and the second is refused.
  r = unitcfg({"regen", "d20"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("resync in progress"), std::string::npos) << r.err;
  ASSERT_TRUE(finish_jobs());
  // Column 0 is failed only once the regeneration is done. Unlike replace, enable takes the same
  // slice back into use.
  ASSERT_EQ(mddrv::fail_unit_component(20, 0), 0);
  r = unitcfg({"enable", "d20", "c1t0d0s0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d20: device c1t0d0s0 is enabled\n");
  EXPECT_EQ(unitcfg({"regen"}).status, 2);
  r = unitcfg({"clear", "d20"});
  EXPECT_EQ(r.out, "d20: RAID is cleared\n") << r.err;
}

}  // namespace
