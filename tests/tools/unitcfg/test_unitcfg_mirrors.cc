// unitcfg's mirrors on the driver stand-in: "-m" lines in a file read back
// from the set's short print, and the editing verbs with their
// confirmations and refusals.
#include <fstream>

#include "resync_worker.h"
#include "run_program.h"
#include "units_fixture.h"

namespace {

using Result = mdtest::ProgramResult;

Result unitcfg(std::vector<std::string> args) {
  args.insert(args.begin(), UNITCFG);
  return mdtest::run_program(args);
}

class UnitcfgMirrors : public unittest::Units {
 protected:
  // Slices on c1t0d0 and c1t1d0 make the submirrors and c1t2d0 supplies the replacement.
  int ndisks() const override { return 4; }
  void SetUp() override {
    Units::SetUp();
    // The worker fills new submirrors at once.
    ASSERT_EQ(mddrv::write_resync_pace(mddrv::kMaxPace), 0);
  }
};

TEST_F(UnitcfgMirrors, MirrorLinesReadBackFromTheShortPrint) {
  // d10 stands before d20 because the lines are carried out in order and the mirror needs its
  // submirror to exist.
  std::ofstream("/tmp/m.cf", std::ios::binary) << "d10 1 1 c1t0d0s0\nd11 1 1 c1t1d0s0\nd20 -m d10 -r 2\n";
  Result r = unitcfg({"init", "-f", "/tmp/m.cf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d10: Concat/Stripe is setup\nd11: Concat/Stripe is setup\nd20: Mirror is setup\n");
  Result first = unitcfg({"print", "-p"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The print puts the mirror first, then its submirror, then d11, which belongs to no mirror yet.
  // This is not the order of the input.
  EXPECT_EQ(first.out, "d20 -m d10 -r 2\nd10 1 1 c1t0d0s0\nd11 1 1 c1t1d0s0\n");
  ASSERT_EQ(unitcfg({"clear", "-a"}).status, 0);
  // The same three entries are written with d10 ahead of the mirror that names it, not in the
  // printed order.
  std::ofstream("/tmp/again.cf", std::ios::binary) << "d10 1 1 c1t0d0s0\nd11 1 1 c1t1d0s0\nd20 -m d10 -r 2\n";
  ASSERT_EQ(unitcfg({"init", "-f", "/tmp/again.cf"}).status, 0);
  EXPECT_EQ(unitcfg({"print", "-p"}).out, first.out);
}

TEST_F(UnitcfgMirrors, TheEditingVerbsConfirmWhatTheyDidAndReportRefusals) {
  ASSERT_EQ(unitcfg({"init", "d10", "1", "1", "c1t0d0s0"}).status, 0);
  ASSERT_EQ(unitcfg({"init", "d11", "1", "1", "c1t1d0s0"}).status, 0);
  ASSERT_EQ(unitcfg({"init", "d20", "-m", "d10"}).status, 0);
  // The steps run in order on one mirror, and later ones depend on what earlier ones left. With
  // d11 offline, d10 is the last running submirror, so its detach is refused until d11 is online
  // again. The replace moves d11 to c1t2d0s0, and clearing d11 fails because d20 still uses it.
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_has;
  } steps[] = {
      {{"attach", "d20", "d11"}, 0, "d20: submirror d11 is attached\n", ""},
      {{"offline", "d20", "d11"}, 0, "d20: submirror d11 is offlined\n", ""},
      {{"detach", "d20", "d10"}, 1, "", "attempt to detach last running submirror"},
      {{"online", "d20", "d11"}, 0, "d20: submirror d11 is onlined\n", ""},
      {{"params", "d20", "-r", "geometric", "-w", "serial", "-p", "4"}, 0, "", ""},
      {{"params", "d20"}, 0,
       "d20:\n    Pass: 4\n    Read option: geometric (-g)\n    Write option: serial (-S)\n", ""},
      {{"params", "d20", "-r", "fastest"}, 1, "", "invalid read option"},
      {{"enable", "d20", "c1t1d0s0"}, 0, "d20: device c1t1d0s0 is enabled\n", ""},
      {{"replace", "d20", "c1t1d0s0", "c1t2d0s0"}, 0, "d20: device c1t1d0s0 is replaced with c1t2d0s0\n", ""},
      {{"clear", "d11"}, 1, "", "metadevice in use"},
      {{"online", "-f", "d20", "d11"}, 2, "", "usage"},
      {{"detach", "d20"}, 2, "", "usage"},
  };
  // The checks do not stop the loop, so one wrong step still lets the others report. The joined
  // words of the command tell which step failed.
  for (const Step& s : steps) {
    std::string what;
    for (const auto& a : s.args) what += a + " ";
    Result r = unitcfg(s.args);
    EXPECT_EQ(r.status, s.status) << what << r.err;
    // Output is compared whole for steps that succeed, so an empty string requires silence. For
    // the others only a fragment of the error text is looked for.
    if (s.status == 0) {
      EXPECT_EQ(r.out, s.out) << what;
    }
    if (!s.err_has.empty()) {
      EXPECT_NE(r.err.find(s.err_has), std::string::npos) << what << r.err;
    }
  }
  Result p = unitcfg({"print", "-p", "d20"});
  // Only the steps that succeeded show: the geometric and serial options with pass 4 from params,
  // and d11 on its new slice. The refused read option changed nothing.
  EXPECT_EQ(p.out, "d20 -m d10 d11 -g -S 4\nd10 1 1 c1t0d0s0\nd11 1 1 c1t2d0s0\n");
  // With -r the submirrors go too, after the mirror that uses them, whereas clearing d11 alone was
  // refused above.
  Result c = unitcfg({"clear", "-r", "d20"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "d20: Mirror is cleared\nd10: Concat/Stripe is cleared\nd11: Concat/Stripe is cleared\n");
}

}  // namespace
