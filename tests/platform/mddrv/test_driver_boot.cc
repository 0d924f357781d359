// The stand-in driver at boot: it starts from the local set's replica
// locations in /etc/system, not from what it kept before, so what is on
// the replicas comes back and everything else is gone; replicas that are
// missing or failed at boot are reported as the driver reports them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "boot.h"
#include <metadisk.h>
#include "mddrv_ctl.h"
#include "noderoot.h"
#include "run_program.h"
#include "setdata_fixture.h"
#include "userrec.h"

namespace {

using namespace sdtest;

const Bytes kOld{1, 1, 1, 1}, kNew{2, 2, 2, 2};
const std::string kOtherSettings = "* kernel settings\nset maxusers=64\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void remove_state_dir() {
  if (DIR* d = opendir(MDDRV_STATE_DIR)) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
  }
  ASSERT_EQ(rmdir(MDDRV_STATE_DIR), 0);
}

int run_mddrvctl(std::vector<std::string> args) {
  args.insert(args.begin(), MDDRVCTL_BIN);
  return mdtest::run_program(args).status;
}

// How the node goes down and comes up again.
enum class Boot { MarkGone, StateGone, Both, Command };

void reboot(Boot how) {
  if (how == Boot::MarkGone || how == Boot::Both) {
    ASSERT_EQ(unlink(mddrv::kBootMark), 0);
  }
  if (how == Boot::StateGone || how == Boot::Both) remove_state_dir();
  if (how == Boot::Command) {
    ASSERT_EQ(run_mddrvctl({"restart"}), 0);
  }
  metaflushnames(0);
}

std::string boot_name(const ::testing::TestParamInfo<Boot>& info) {
  switch (info.param) {
    case Boot::MarkGone: return "MarkGone";
    case Boot::StateGone: return "StateGone";
    case Boot::Both: return "Both";
    case Boot::Command: return "MddrvctlRestart";
  }
  return "Unknown";
}

struct Listed {
  std::string path;
  uint32_t flags;
};

// The local set's replicas as the library lists them.
std::vector<Listed> listed() {
  std::vector<Listed> out;
  md_error_t e = mdnullerror;
  mdsetname_t* sp = metasetname("", &e);
  EXPECT_NE(sp, nullptr);
  md_replicalist_t* rl = nullptr;
  EXPECT_GE(metareplicalist(sp, MDDB_LIST_NOCHK | MDDB_LIST_FAST, &rl, &e), 0) << mde_sperror(&e, "list");
  for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next) out.push_back({p->rl_repp->namep->bname, p->rl_repp->flags});
  metafreereplicalist(rl);
  mdclrerror(&e);
  return out;
}

// The location file hands its locations over; 0 or the replica error code.
int setup_locations() {
  md_error_t e = mdnullerror;
  if (meta_setup_db_locations(&e) == 0) return 0;
  return code_of(&e);
}

// A node with the local set's replicas on slice 7 of three disks, made by
// the library (which writes the location file and /etc/system), one
// committed record and one name in the local set.
class DriverBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir("/etc/lvm", 0755), 0);
    spit(mddrv::kSystemFile, kOtherSettings);
    for (const char* name : {"c1t0d0", "c1t1d0", "c1t2d0"}) disks.push_back(make_disk(name));
    md_error_t e = mdnullerror;
    mdsetname_t* sp = metasetname("", &e);
    ASSERT_NE(sp, nullptr);
    mdnamelist_t* nlp = nullptr;
    for (const Disk& d : disks) {
      std::string slice = disksim::block_path(d.name, 7);
      mdsetname_t* tsp = sp;
      mdname_t* np = metaname(&tsp, slice.c_str(), &e);
      ASSERT_NE(np, nullptr) << mde_sperror(&e, "%s", slice.c_str());
      metanamelist_append(&nlp, np);
    }
    ASSERT_EQ(meta_db_attach(sp, nlp, MDDB_ATT_ALLOW_NODBS, nullptr, 1, MD_DBSIZE, nullptr, &e), 0)
        << mde_sperror(&e, "attach");
    metafreenamelist(nlp);
    id = create(0, kOld);
    ASSERT_NE(id, 0);
    ASSERT_EQ(commit(0, {id}), 0);
    ASSERT_EQ(add_name(0, 0, "/dev/dsk/c1t0d0s7", 0, &key), 0);
    ASSERT_NE(slurp(mddrv::kSystemFile).find("mddb_bootlist1"), std::string::npos);
  }
  void TearDown() override { metaflushnames(0); }

  std::string slice(size_t i) const { return disksim::block_path(disks[i].name, 7); }
  std::vector<std::string> named() const { return {std::to_string(key) + " /dev/dsk/c1t0d0s7"}; }

  std::vector<Disk> disks;
  mddb_recid_t id = 0;
  mdkey_t key = 0;
};

class EveryWayDown : public DriverBoot, public ::testing::WithParamInterface<Boot> {};

TEST_P(EveryWayDown, TheReplicasComeBackAndWhatTheDriverOnlyHeldIsGone) {
  // Held by the driver alone: uncommitted data, limits, faults, a set taken.
  ASSERT_EQ(set_data(0, id, kNew), 0);
  mddrv::Limits limits;
  limits.units = 64;
  ASSERT_EQ(mddrv::write_limits(limits), 0);
  mddrv::Fault fault;
  fault.cmd = MD_IOC_GET_MED_TABLE;
  fault.value = EIO;
  ASSERT_EQ(mddrv::inject_fault(fault), 0);
  ASSERT_EQ(mddrv::set_taken(1, true), 0);
  // Only /etc/system can tell where the replicas are.
  ASSERT_EQ(unlink("/etc/lvm/mddb.cf"), 0);

  reboot(GetParam());

  auto reps = listed();
  ASSERT_EQ(reps.size(), 3u);
  for (size_t i = 0; i < reps.size(); ++i) {
    EXPECT_EQ(reps[i].path, slice(i));
    EXPECT_EQ(reps[i].flags, MDDB_F_ACTIVE) << reps[i].path;
  }
  EXPECT_EQ(records(0), (std::map<mddb_recid_t, Bytes>{{id, kOld}}));
  EXPECT_EQ(names(0, 0), named());
  EXPECT_EQ(db_status(0), 0);
  ASSERT_EQ(mddrv::read_limits(limits), 0);
  EXPECT_EQ(limits.units, mddrv::Limits{}.units);
  std::vector<mddrv::Fault> faults;
  ASSERT_EQ(mddrv::read_faults(faults), 0);
  EXPECT_TRUE(faults.empty());
  mddb_owner_t q{};
  q.setno = 1;
  md_error_t e = mdnullerror;
  ASSERT_EQ(metaioctl(MD_DB_QUERY_OWNER, &q, &e, nullptr), 0) << mde_sperror(&e, "owner");
  EXPECT_EQ(q.owner, MD_SETOWNER_NO);
  // The rebuilt driver keeps working: a change lands on the replicas and
  // survives the next boot.
  ASSERT_EQ(set_data(0, id, kNew), 0);
  ASSERT_EQ(commit(0, {id}), 0);
  reboot(Boot::MarkGone);
  EXPECT_EQ(records(0), (std::map<mddb_recid_t, Bytes>{{id, kNew}}));
}

INSTANTIATE_TEST_SUITE_P(Boot, EveryWayDown,
                         ::testing::Values(Boot::MarkGone, Boot::StateGone, Boot::Both, Boot::Command), boot_name);

TEST_F(DriverBoot, WithoutTheDatabaseBlockThereAreNoReplicasUntilTheLocationFileHandsThemOver) {
  const std::string with_block = slurp(mddrv::kSystemFile);
  for (bool file_gone : {false, true}) {
    SCOPED_TRACE(file_gone ? "no /etc/system" : "/etc/system without its block");
    if (file_gone) ASSERT_EQ(unlink(mddrv::kSystemFile), 0);
    else spit(mddrv::kSystemFile, kOtherSettings);
    reboot(Boot::MarkGone);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(db_status(0), -1);
    EXPECT_TRUE(records(0).empty());
    EXPECT_TRUE(names(0, 0).empty());

    ASSERT_EQ(setup_locations(), 0);
    EXPECT_EQ(listed().size(), 3u);
    EXPECT_EQ(records(0), (std::map<mddb_recid_t, Bytes>{{id, kOld}}));
    EXPECT_EQ(names(0, 0), named());
    spit(mddrv::kSystemFile, with_block);
  }
}

// What happened to the disks while the node was down, and what the boot finds.
struct Found {
  const char* label;
  std::vector<int> gone;    // disks whose names left this node
  std::vector<int> failed;  // disks that fail every I/O
  uint32_t missing_flags;   // flags of the replicas on those disks
  int status;               // database status flags
  int setup;                // the location file's hand-over
  int read;                 // reading the records
  int change;               // committing a record
};

void PrintTo(const Found& f, std::ostream* os) { *os << f.label; }

class AtBoot : public DriverBoot, public ::testing::WithParamInterface<Found> {};

TEST_P(AtBoot, MissingAndFailedReplicasAreReported) {
  const Found& f = GetParam();
  for (int i : f.gone) ASSERT_EQ(disksim::detach(disks[i].id, disksim::this_node(), disks[i].name), 0);
  for (int i : f.failed) ASSERT_EQ(disksim::set_fail(disks[i].id, disksim::Fail::Io), 0);
  reboot(Boot::MarkGone);

  auto reps = listed();
  ASSERT_EQ(reps.size(), 3u);
  for (size_t i = 0; i < reps.size(); ++i) {
    bool hit = false;
    for (int j : f.gone) hit = hit || static_cast<size_t>(j) == i;
    for (int j : f.failed) hit = hit || static_cast<size_t>(j) == i;
    // A replica whose disk is gone is still named by the path on record.
    EXPECT_EQ(reps[i].path, slice(i));
    EXPECT_EQ(reps[i].flags, hit ? f.missing_flags : MDDB_F_ACTIVE) << reps[i].path;
  }
  EXPECT_EQ(db_status(0), f.status);
  EXPECT_EQ(setup_locations(), f.setup);
  int code = 0;
  auto recs = records(0, &code);
  EXPECT_EQ(code, f.read);
  if (f.read == 0) {
    EXPECT_EQ(recs, (std::map<mddb_recid_t, Bytes>{{id, kOld}}));
  }
  int changed = set_data(0, id, kNew);
  if (changed == 0) changed = commit(0, {id});
  EXPECT_EQ(changed, f.change);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, AtBoot,
    ::testing::Values(Found{"OneDiskGone", {1}, {}, MDDB_F_NOLOC | MDDB_F_EREAD, 0, 0, 0, 0},
                      Found{"OneDiskFailed", {}, {2}, MDDB_F_EREAD, 0, 0, 0, 0},
                      Found{"TwoOfThreeFailed", {}, {0, 2}, MDDB_F_EREAD, MDDB_STAT_STALE, MDE_DB_STALE, 0,
                            MDE_DB_STALE},
                      Found{"AllFailed", {}, {0, 1, 2}, MDDB_F_EREAD, MDDB_STAT_STALE, MDE_DB_STALE,
                            MDE_DB_STALE, MDE_DB_STALE}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DriverBoot, AReplicaThatMissedCommitsIsNotBelievedAndIsBroughtUpToDate) {
  // The third disk fails while a change is committed, then comes back.
  ASSERT_EQ(disksim::set_fail(disks[2].id, disksim::Fail::Io), 0);
  ASSERT_EQ(set_data(0, id, kNew), 0);
  ASSERT_EQ(commit(0, {id}), 0);
  ASSERT_EQ(disksim::set_fail(disks[2].id, disksim::Fail::None), 0);
  reboot(Boot::MarkGone);
  EXPECT_EQ(records(0), (std::map<mddb_recid_t, Bytes>{{id, kNew}}));
  for (const Listed& r : listed()) EXPECT_EQ(r.flags, MDDB_F_ACTIVE) << r.path;
  // Brought up to date at that boot: alone, it has the change.
  ASSERT_EQ(disksim::set_fail(disks[0].id, disksim::Fail::Io), 0);
  ASSERT_EQ(disksim::set_fail(disks[1].id, disksim::Fail::Io), 0);
  reboot(Boot::MarkGone);
  EXPECT_EQ(records(0), (std::map<mddb_recid_t, Bytes>{{id, kNew}}));
}

// The boot list as the kernel settings give it.
TEST(BootList, ParsesTheDatabaseSettingsAndPassesOverTheRest) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> want;  // "drv:minor:blk"
  };
  const std::string big(70000, 'x');
  const Case cases[] = {
      {"the library's block", std::string(MD_DB_BEGIN) + "set md:mddb_bootlist1=\"simdisk:7:16 simdisk:7:1050\"\n" +
                                  "set md:mddb_bootlist2=\"did:15:16\"\n" + MD_DB_END,
       {"simdisk:7:16", "simdisk:7:1050", "did:15:16"}},
      {"line order, not file order", "set md:mddb_bootlist2=\"b:2:16\"\nset md:mddb_bootlist1=\"a:1:16\"\n",
       {"a:1:16", "b:2:16"}},
      {"a later setting of a line wins", "set md:mddb_bootlist1=\"a:1:16\"\nset md:mddb_bootlist1=\"b:2:16\"\n",
       {"b:2:16"}},
      {"comments, other settings, blanks",
       "* set md:mddb_bootlist1=\"a:1:16\"\n# set md:mddb_bootlist1=\"a:2:16\"\nset maxusers=8\n"
       "  set\tmd:mddb_bootlist3=\"c:3:16\"  \r\n",
       {"c:3:16"}},
      {"bad entries are passed over",
       "set md:mddb_bootlist1=\"a:1 :1:16 a:x:16 a:1:-16 a:1:16x a:4294967296:16 a:1:2147483648 "
       "averyveryverylongname:1:16 ok:4294967295:2147483647 ok:4294967295:2147483647\"\n",
       {"ok:4294967295:2147483647"}},
      {"bad settings are passed over",
       "set md:mddb_bootlist0=\"a:1:16\"\nset md:mddb_bootlist26=\"a:2:16\"\nset md:mddb_bootlistx=\"a:3:16\"\n"
       "set md:mddb_bootlist1=a:4:16\nset md:mddb_bootlist1=\"a:5:16\nsetmd:mddb_bootlist1=\"a:6:16\"\n"
       "set md:mddb_bootlist1 \"a:7:16\"\nset md:mddb_bootlist0x1=\"a:8:16\"\n" + big + "\n",
       {}},
      {"a line without its newline", "set md:mddb_bootlist1=\"a:1:16\"", {"a:1:16"}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& l : mddrv::parse_boot_locations(c.text))
      got.push_back(l.drvnm + ":" + std::to_string(l.mnum) + ":" + std::to_string(l.blk));
    EXPECT_EQ(got, c.want) << c.label;
  }
  // No more locations than a set has replicas, however many are listed.
  std::string many;
  for (int line = 1; line <= MDDB_SYS_MAXLINES; ++line) {
    many += "set md:mddb_bootlist" + std::to_string(line) + "=\"";
    for (int i = 0; i < 5; ++i) many += " d:" + std::to_string(line * 10 + i) + ":16";
    many += "\"\n";
  }
  EXPECT_EQ(mddrv::parse_boot_locations(many).size(), static_cast<size_t>(MDDB_MAX_REPLICAS));
}

}  // namespace
