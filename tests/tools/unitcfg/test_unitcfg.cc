// unitcfg on the driver stand-in: lines and files of lines, the short print
// of a set read back as its input, clearing, and failures by line number.
#include <fstream>

#include "run_program.h"
#include "units_fixture.h"

namespace {

using Result = mdtest::ProgramResult;

// Puts the program's path ahead of the arguments and runs it to its end, so a test can check exit
// status, output and errors together. Callers that leave input out pass a null pointer on, which
// the recovery test relies on for its refusal.
Result unitcfg(std::vector<std::string> args, const std::string* input = nullptr) {
  args.insert(args.begin(), UNITCFG);
  return mdtest::run_program(args, false, input);
}

class Unitcfg : public unittest::Units {
 protected:
  // The tests name disks c1t0d0 to c1t4d0, so five are needed: the first test uses four for
  // stripes and the fifth for a hot spare.
  int ndisks() const override { return 5; }
  void write(const std::string& path, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before a program is started to read it.
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(Unitcfg, TheShortPrintOfASetReadsBackAsItsInput) {
  // The input differs from the printed form on purpose: its continuation begins with a plain space
  // and its interlace is given in kilobytes.
  write("/tmp/units.cf",
        "hsp001 c1t4d0s0\n"
        "hsp002\n"
        "d10 2 1 c1t0d0s0 \\\n 1 c1t1d0s0 -h hsp001\n"
        "d11 1 2 c1t2d0s0 c1t3d0s0 -i 16k\n");
  Result r = unitcfg({"init", "-f", "/tmp/units.cf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "hsp001: Hotspare pool is setup\n"
            "hsp002: Hotspare pool is setup\n"
            "d10: Concat/Stripe is setup\n"
            "d11: Concat/Stripe is setup\n");
  Result first = unitcfg({"print", "-p"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The print has its own spelling: 16k comes back as 32b, since 16384 bytes are 32 blocks of 512,
  // and a continued row starts with a tab.
  EXPECT_EQ(first.out,
            "hsp001 c1t4d0s0\n"
            "hsp002\n"
            "d10 2 1 c1t0d0s0 \\\n\t 1 c1t1d0s0 -h hsp001\n"
            "d11 1 2 c1t2d0s0 c1t3d0s0 -i 32b\n");
  // The set is emptied and seen to be empty first, so the last print can only show what again.cf
  // made.
  ASSERT_EQ(unitcfg({"clear", "-a"}).status, 0);
  EXPECT_EQ(unitcfg({"print", "-p"}).out, "");
  write("/tmp/again.cf", first.out);
  Result again = unitcfg({"init", "-f", "/tmp/again.cf"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(unitcfg({"print", "-p"}).out, first.out);
}

TEST_F(Unitcfg, AFileStopsAtItsFirstFailingLineAndNamesIt) {
  write("/tmp/bad.cf", "d10 1 1 c1t0d0s0\n\n# next one reuses the slice\nd11 1 1 c1t0d0s0\nd12 1 1 c1t1d0s0\n");
  Result r = unitcfg({"init", "-f", "/tmp/bad.cf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/tmp/bad.cf line 4"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("has appeared more than once in the specification of"), std::string::npos) << r.err;
  // What was made before the failure stays, and nothing after it is tried: d10 remains, while d12
  // is absent although its slice is free.
  EXPECT_EQ(unitcfg({"print", "-p"}).out, "d10 1 1 c1t0d0s0\n");
}

TEST_F(Unitcfg, OneLineOnTheCommandLineThenItsLongReportAttachAndClear) {
  ASSERT_EQ(unitcfg({"init", "d10", "1", "1", "c1t0d0s0"}).status, 0);
  Result a = unitcfg({"attach", "d10", "c1t1d0s0"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, "d10: component is attached\n");
  Result p = unitcfg({"print", "d10"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out.substr(0, p.out.find('\n')), "d10: Concat/Stripe");
  // The size is read after the attach, so it covers both slices.
  EXPECT_NE(p.out.find("    Size: 243200 blocks\n"), std::string::npos) << p.out;
  Result c = unitcfg({"clear", "d10"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "d10: Concat/Stripe is cleared\n");
  // Status 1 means a well-formed command failed, here because d10 is gone. Status 2 means the
  // command line itself was wrong: an unknown verb, or clear with nothing to clear.
  EXPECT_EQ(unitcfg({"print", "d10"}).status, 1);
  EXPECT_EQ(unitcfg({"bogus"}).status, 2);
  EXPECT_EQ(unitcfg({"clear"}).status, 2);
}

}  // namespace

namespace {

TEST_F(Unitcfg, SoftPartitionsGrowReadBackAndGoWithTheirComponent) {
  Result r = unitcfg({"init", "d10", "-p", "c1t0d0s0", "100b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d10: Soft Partition is setup\n");
  // d11 is made before d10 grows, so it takes the space right behind d10 and the growth has to go
  // into a second extent.
  ASSERT_EQ(unitcfg({"init", "d11", "-p", "c1t0d0s0", "1k"}).status, 0);
  Result g = unitcfg({"attach", "d10", "10b"});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.out, "d10: Soft Partition has been grown\n");
  EXPECT_EQ(unitcfg({"attach", "d10", "10"}).status, 1);  // a size needs its unit
  Result first = unitcfg({"print", "-p"});
  ASSERT_EQ(first.status, 0) << first.err;
  // One block is left free ahead of each extent. d10 holds blocks 1 to 100, d11 takes 1k as 2
  // blocks at 102 and 103, and d10's 10 new blocks start at 105.
  EXPECT_EQ(first.out,
            "d10 -p c1t0d0s0 -o 1 -b 100  -o 105 -b 10 \n"
            "d11 -p c1t0d0s0 -o 102 -b 2 \n");
  // The short print is input again: the same extents in the same places.
  Result c = unitcfg({"clear", "-p", "c1t0d0s0"});
  // Here -p names the component, not a partition, and one call clears both partitions on it.
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "d10: Soft Partition is cleared\nd11: Soft Partition is cleared\n");
  // The printed lines carry explicit offsets, so d10 gets both its extents back in one init,
  // without the attach that first made the second.
  write("/tmp/sp.cf", first.out);
  ASSERT_EQ(unitcfg({"init", "-f", "/tmp/sp.cf"}).status, 0);
  EXPECT_EQ(unitcfg({"print", "-p"}).out, first.out);
  // Leaving out the component is a usage error, while a component without partitions is a failed
  // operation.
  EXPECT_EQ(unitcfg({"clear", "-p"}).status, 2);
  EXPECT_EQ(unitcfg({"clear", "-p", "c1t1d0s0"}).status, 1);  // none there
}

}  // namespace

namespace {

TEST_F(Unitcfg, RecoveryAsksOnStandardInputAndAClosedInputRefuses) {
  ASSERT_EQ(unitcfg({"init", "d10", "-p", "c1t0d0s0", "100b"}).status, 0);
  // Without an option recover only checks: it compares the driver's records with the headers on
  // the disk and asks nothing.
  Result check = unitcfg({"recover", "c1t0d0s0"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out,
            "c1t0d0s0: Soft Partition statedb configuration is valid\n"
            "c1t0d0s0: Soft Partition statedb matches extent header configuration\n");
  // Rewriting the watermarks from the driver: refused on a closed input,
  // done on a yes.
  Result refused = unitcfg({"recover", "c1t0d0s0", "-m"});
  // A refusal is not an error: the status is 0 both ways, so only the output tells whether the
  // watermarks were rewritten.
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_NE(refused.out.find("c1t0d0s0: Soft Partitions NOT recovered from statedb\n"), std::string::npos)
      << refused.out;
  std::string yes = "yes\n";
  Result done = unitcfg({"recover", "c1t0d0s0", "-m"}, &yes);
  EXPECT_EQ(done.status, 0) << done.err;
  // The question ends without a newline and the answer is not echoed, so the result follows on the
  // same line.
  EXPECT_NE(done.out.find("Are you sure you want to do this (yes/no)? c1t0d0s0: Soft Partitions recovered from statedb\n"),
            std::string::npos)
      << done.out;
  // A wrong option exits with 1 here, unlike the missing component below, which exits with 2.
  EXPECT_EQ(unitcfg({"recover", "c1t0d0s0", "-x"}).status, 1);
  EXPECT_EQ(unitcfg({"recover"}).status, 2);
}

}  // namespace
