// Mirror reports byte for byte, one table per submirror state: running,
// resyncing, offline, erred, last erred; with time stamps and with the
// driver's details.
#include <fstream>
#include <functional>

#include "meta_replicas.h"
#include "mirror_fixture.h"

namespace {

using unittest::Mirrors;

// The stripe report of a submirror, as its parent shows it.
std::string stripe_part(const std::string& dev, const std::string& state) {
  // The state is padded to 13 columns, so "Maintenance" (11 letters) gets two spaces and "Okay"
  // nine. A state longer than 13 would make the unsigned count wrap, and the string constructor
  // would throw.
  return "    Size: 121600 blocks\n"
         "    Stripe 0:\n"
         "\tDevice     Start Block  Dbase State        Hot Spare\n"
         "\t" + dev + "          0     No    " + state + std::string(13 - state.size(), ' ') + "\n"
         "\n";
}

// Builds the mirror's own part of the report. The extra text goes between the submirror list and
// the pass line, where the resync progress is printed.
std::string head(const std::vector<std::pair<std::string, std::string>>& subs, const std::string& extra = "") {
  std::string out = "d20: Mirror\n";
  for (size_t i = 0; i < subs.size(); ++i) {
    out += "    Submirror " + std::to_string(i) + ": " + subs[i].first + "\n";
    char line[64];
    // The width of 12 pads but never cuts: "Okay" gets eight spaces, "Needs maintenance" (17
    // letters) runs over, and both are followed by one more space.
    std::snprintf(line, sizeof line, "      State: %-12s \n", subs[i].second.c_str());
    out += line;
  }
  return out + extra +
         "    Pass: 1\n"
         "    Read option: roundrobin (default)\n"
         "    Write option: parallel (default)\n"
         "    Size: 121600 blocks\n";
}

// An empty invoke drops the whole "Invoke:" line, as for a submirror that needs no repair. The
// submirror's state and its component's state are passed separately because they differ: an
// offline submirror needs maintenance while its component is still "Okay".
std::string sub(const std::string& name, const std::string& state, const std::string& invoke, const std::string& dev,
                const std::string& comp_state) {
  char line[64];
  std::snprintf(line, sizeof line, "    State: %-12s \n", state.c_str());
  std::string out = "\n" + name + ": Submirror of d20\n" + line;
  if (!invoke.empty()) out += "    Invoke: " + invoke + "\n";
  return out + stripe_part(dev, comp_state);
}

// The steps form one sequence on the same mirror, each starting from the state the one before
// left, so they cannot be reordered or run alone.
TEST_F(Mirrors, TheReportShowsEachSubmirrorsStateAndTheRepairItNeeds) {
  ASSERT_EQ(init("d20 -m d10 d11"), 0) << err();
  struct Step {
    const char* what;
    // A failed ASSERT inside one of these lambdas leaves only the lambda. The loop goes on and
    // compares the report anyway.
    std::function<void()> make;
    std::string want;
  } steps[] = {
      {"running", [] {},
       head({{"d10", "Okay"}, {"d11", "Okay"}}) + sub("d10", "Okay", "", "c1t0d0s0", "Okay") +
           sub("d11", "Okay", "", "c1t1d0s0", "Okay") + "\n"},
      {"offline",
       [&] { ASSERT_EQ(meta_mirror_offline(sp_, name("d20"), name("d11"), 0, &e_), 0) << err(); },
       head({{"d10", "Okay"}, {"d11", "Needs maintenance"}}) + sub("d10", "Okay", "", "c1t0d0s0", "Okay") +
           sub("d11", "Needs maintenance", "bringup d20 d11", "c1t1d0s0", "Okay") + "\n"},
      {"resyncing",
       [&] {
         // With the pace at zero before the submirror comes online, the resync stays at 0 %, which
         // the expected text relies on.
         pace(0);
         ASSERT_EQ(meta_mirror_online(sp_, name("d20"), name("d11"), 0, &e_), 0) << err();
       },
       head({{"d10", "Okay"}, {"d11", "Resyncing"}}, "    Resync in progress: 0 % done\n") +
           sub("d10", "Okay", "", "c1t0d0s0", "Okay") + sub("d11", "Resyncing", "", "c1t1d0s0", "Okay") + "\n"},
      {"erred",
       [&] {
         // The resync has to end first, so that d11 is running when its component fails. d10 is
         // still good then, so d11 shows "Maintenance"; d10, failing after it, becomes "Last
         // Erred".
         pace(400000);
         ASSERT_TRUE(wait_resync("d20"));
         fail("d11", 0);
       },
       head({{"d10", "Okay"}, {"d11", "Needs maintenance"}}) + sub("d10", "Okay", "", "c1t0d0s0", "Okay") +
           sub("d11", "Needs maintenance", "swapcomp d20 c1t1d0s0 <new device>", "c1t1d0s0", "Maintenance") + "\n"},
      {"last erred", [&] { fail("d10", 0); },
       head({{"d10", "Needs maintenance"}, {"d11", "Needs maintenance"}}) +
           sub("d10", "Needs maintenance",
               "after replacing \"Maintenance\" components:\n\t\tswapcomp d20 c1t0d0s0 <new device>", "c1t0d0s0",
               "Last Erred") +
           sub("d11", "Needs maintenance", "swapcomp d20 c1t1d0s0 <new device>", "c1t1d0s0", "Maintenance") + "\n"},
  };
  for (Step& s : steps) {
    s.make();
    // Not every step drops the cache itself, and a cached unit would print the state from before
    // the step.
    forget();
    EXPECT_EQ(print("d20", PRT_HEADER), s.want) << s.what;
  }
  // Without the header, and as one of the set's units.
  forget();
  std::string all = print("", 0);
  // The 22 characters are the 20 of the first submirror line, its newline and one space of the
  // next line. They show that the report begins without the "d20: Mirror" header.
  EXPECT_EQ(all.substr(0, 22), "    Submirror 0: d10\n ") << all;
}

TEST_F(Mirrors, TimeStampsAndTheDriversDetailsAreShownWhenAskedFor) {
  ASSERT_EQ(init("d20 -m d10"), 0) << err();
  pace(0);
  ASSERT_EQ(meta_mirror_attach(sp_, name("d20"), name("d11"), 0, &e_), 0) << err();
  md_mirror_t* m = mirror("d20");
  ASSERT_NE(m, nullptr);
  // The times are turned into strings here, ahead of the forget below, which drops the cached
  // units they are read from.
  std::string t0 = meta_print_time(&m->submirrors[0].timestamp);
  std::string t1 = meta_print_time(&m->submirrors[1].timestamp);
  md_stripe_t* d10 = meta_get_stripe(sp_, name("d10"), &e_);
  md_stripe_t* d11 = meta_get_stripe(sp_, name("d11"), &e_);
  ASSERT_TRUE(d10 != nullptr && d11 != nullptr) << err();
  std::string c0 = meta_print_time(&d10->rows.rows_val[0].comps.comps_val[0].timestamp);
  std::string c1 = meta_print_time(&d11->rows.rows_val[0].comps.comps_val[0].timestamp);
  // An empty time would let the comparison below pass on a report that shows none.
  ASSERT_FALSE(t0.empty());
  // With times the component table has its own headings and column widths, so stripe_part does not
  // fit here. The state is fixed as "Okay", which holds for d11 too: its component is fine while
  // the submirror resyncs.
  auto timed_stripe = [](const std::string& dev, const std::string& t) {
    return "    Size: 121600 blocks\n"
           "    Stripe 0:\n"
           "\tDevice      Start  Dbase  State        Hot Spare  Time\n"
           "\t" + dev + "        0  No     Okay                    " + t + "\n"
           "\n";
  };
  forget();
  EXPECT_EQ(print("d20", PRT_HEADER | PRT_TIMES),
            "d20: Mirror\n"
            "    Submirror 0: d10\n"
            "      State: Okay         " + t0 + "\n"
            "    Submirror 1: d11\n"
            "      State: Resyncing    " + t1 + "\n"
            "    Resync in progress: 0 % done\n"
            "    Pass: 1\n"
            "    Read option: roundrobin (default)\n"
            "    Write option: parallel (default)\n"
            "    Size: 121600 blocks\n"
            "\n"
            "d10: Submirror of d20\n"
            "    State: Okay         " + t0 + "\n" + timed_stripe("c1t0d0s0", c0) +
            "\n"
            "d11: Submirror of d20\n"
            "    State: Resyncing    " + t1 + "\n" + timed_stripe("c1t1d0s0", c1) + "\n");
  // The dirty regions are what is left to copy; without replicas the
  // region record has no replica to name.
  forget();
  std::string debug = print("d20", PRT_DEBUG);
  // The 121600 blocks are split into regions of 119: 1021 regions cover 121499 blocks, and the
  // 1022nd takes the last 101.
  EXPECT_NE(debug.find("    Size: 121600 blocks\n"
                       "    Regions which are dirty: 100% (blksize 119 num 1022)\n"
                       "    Resync record[0]: -1 (unknown 0 1)\n"
                       "    Resync record[1]: -1 (unknown 0 1)\n"
                       "\n"
                       "d10: Submirror of d20\n"),
            std::string::npos)
      << debug;
}

TEST_F(Mirrors, TheDetailsNameTheReplicasThatHoldTheRegionRecord) {
  std::ofstream("/etc/system") << "* kernel settings\n";
  mdnamelist_t* db = nullptr;
  metanamelist_append(&db, name("c1t5d0s7"));
  // Two replicas go on one slice before the mirror is made, so its region record has replicas to
  // be kept in.
  ASSERT_EQ(meta_db_attach(sp_, db, MDDB_ATT_ALLOW_NODBS, nullptr, 2, MD_DBSIZE, nullptr, &e_), 0) << err();
  metafreenamelist(db);
  ASSERT_EQ(init("d20 -m d10"), 0) << err();
  forget();
  std::string debug = print("d20", PRT_DEBUG);
  // Both records name the same slice because both replicas are on it. The second starts where the
  // first ends: 16 + 1034 = 1050.
  EXPECT_NE(debug.find("    Regions which are dirty: 0% (blksize 119 num 1022)\n"
                       "    Resync record[0]: 0 (c1t5d0s7 16 1034)\n"
                       "    Resync record[1]: 1 (c1t5d0s7 1050 1034)\n"),
            std::string::npos)
      << debug;
}

TEST_F(Mirrors, AReportThatCannotBeWrittenFailsWithTheOutputsName) {
  ASSERT_EQ(init("d20 -m d10"), 0) << err();
  FILE* fp = std::fopen("/dev/full", "w");
  ASSERT_NE(fp, nullptr);
  // Without buffering, the write to the full device fails during the print call itself and not
  // later, when the stream is flushed or closed.
  std::setvbuf(fp, nullptr, _IONBF, 0);
  EXPECT_EQ(meta_mirror_print(sp_, name("d20"), "report", fp, PRT_HEADER, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, ENOSPC)) << err();
  EXPECT_NE(err().find("report"), std::string::npos) << err();
  std::fclose(fp);
}

}  // namespace
