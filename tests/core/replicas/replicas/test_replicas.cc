// Replicas through the library on simulated disks: adding and removing them,
// the location file and the system file kept in step, handing the locations
// over at start-up, and the split form of device paths.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "disksim.h"
#include "disksim_admin.h"
#include "mddb.h"
#include "meta_base.h"
#include "meta_replicas.h"
#include "noderoot.h"

namespace {

const std::string kHeader =
    "#metadevice database location file do not hand edit\n#driver\tminor_t\tdaddr_t\tchecksum\n";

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

std::string loc_line(unsigned long mnum, long blk, long adjust = 0) {
  return std::string(DISKSIM_DRIVER) + "\t" + std::to_string(mnum) + "\t" + std::to_string(blk) + "\t" +
         std::to_string(meta_db_loc_cksum(DISKSIM_DRIVER, mnum, blk) + adjust) + "\n";
}

struct Disk {
  int id = 0;
  std::string name;
  unsigned long minor(unsigned slice) const { return static_cast<unsigned long>(id) * DISKSIM_NPARTS + slice; }
  std::string slice(unsigned s) const { return disksim::block_path(name, s); }
};

class Replicas : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir("/etc/lvm", 0755);
    spit("/etc/system", "* kernel settings\nset x=1\n");
    sp = metasetname("", &err);
    ASSERT_NE(sp, nullptr) << mde_sperror(&err, "local set");
  }
  void TearDown() override { metaflushnames(0); }

  Disk disk(const std::string& name) {
    Disk d;
    d.name = name;
    disksim::DiskSpec spec;
    EXPECT_EQ(disksim::create_disk(spec, d.id), 0);
    EXPECT_EQ(disksim::attach(d.id, "mynode", name), 0);
    return d;
  }

  mdnamelist_t* names(const std::vector<std::string>& paths) {
    mdnamelist_t* nlp = nullptr;
    for (const auto& p : paths) {
      mdsetname_t* tsp = sp;
      mdname_t* np = metaname(&tsp, p.c_str(), &err);
      EXPECT_NE(np, nullptr) << mde_sperror(&err, "%s", p.c_str());
      if (np != nullptr) metanamelist_append(&nlp, np);
    }
    lists.push_back(nlp);
    return nlp;
  }

  int add(const std::vector<std::string>& paths, int count, int size = MD_DBSIZE,
          int options = MDDB_ATT_ALLOW_NODBS) {
    return meta_db_attach(sp, names(paths), options, nullptr, count, size, nullptr, &err);
  }

  std::vector<md_replica_t> list() {
    md_replicalist_t* rl = nullptr;
    std::vector<md_replica_t> out;
    int n = metareplicalist(sp, MDDB_LIST_NOCHK, &rl, &err);
    EXPECT_GE(n, 0) << mde_sperror(&err, "list");
    for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next) out.push_back(*p->rl_repp);
    metafreereplicalist(rl);
    return out;
  }

  // Forgets the driver's in-core databases, as a restart of the node does.
  void restart() {
    ASSERT_EQ(mddrv::mddb_restart(), 0);
    metaflushnames(0);
    sp = metasetname("", &err);
  }

  ~Replicas() override {
    for (auto* l : lists) metafreenamelist(l);
  }

  mdsetname_t* sp = nullptr;
  md_error_t err = mdnullerror;
  std::vector<mdnamelist_t*> lists;
};

TEST_F(Replicas, TwoReplicasOnASlice) {
  Disk a = disk("c1t0d0");
  ASSERT_EQ(add({a.slice(7)}, 2), 0) << mde_sperror(&err, "attach");
  auto reps = list();
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(reps[0].blkno, 16);
  EXPECT_EQ(reps[1].blkno, 1050);
  EXPECT_EQ(reps[0].nblks, 1034);
  EXPECT_STREQ(reps[1].namep->bname, a.slice(7).c_str());
  EXPECT_EQ(meta_db_minreplica(sp, &err), 1034);

  // The location file, and the system file's database block built from it.
  EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), kHeader + loc_line(a.minor(7), 16) + loc_line(a.minor(7), 1050));
  std::string entries = std::string(DISKSIM_DRIVER) + ":" + std::to_string(a.minor(7)) + ":16 " + DISKSIM_DRIVER +
                        ":" + std::to_string(a.minor(7)) + ":1050";
  EXPECT_EQ(slurp("/etc/system"), std::string("* kernel settings\nset x=1\n") + MD_DB_BEGIN +
                                      "set md:mddb_bootlist1=\"" + entries + "\"\n" + MD_DB_END);

  mdnamelist_t* found = nullptr;
  EXPECT_EQ(meta_get_replica_names(sp, &found, 0, &err), 2);
  metafreenamelist(found);
  // Each replica has this host's side name.
  EXPECT_EQ(meta_db_delsidenm(sp, 0, reps[0].namep, 16, &err), 0) << mde_sperror(&err, "delsidenm");
}

TEST_F(Replicas, SliceSizeLimit) {
  Disk a = disk("c1t0d0");
  dsk_vtoc vt{};
  ASSERT_EQ(disksim::read_label(a.id, vt), 0);
  vt.v_part[4] = {4, 0, 20000, 2083};
  vt.v_part[5] = {4, 0, 30000, 2084};
  ASSERT_EQ(disksim::write_label(a.id, vt), 0);
  EXPECT_EQ(add({a.slice(4)}, 2), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_MDDB, MDE_DB_TOO_SMALL)) << mde_sperror(&err, "small");
  EXPECT_EQ(err.info.mddb_error.size, 2083u);
  mdclrerror(&err);
  ASSERT_EQ(add({a.slice(5)}, 2), 0) << mde_sperror(&err, "attach");
  auto reps = list();
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(reps[1].blkno + reps[1].nblks, 2084);
}

TEST_F(Replicas, AttachRefusals) {
  Disk a = disk("c1t0d0");
  // The first replicas of the local set need the option for it.
  EXPECT_EQ(add({a.slice(7)}, 1, MD_DBSIZE, 0), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_MDDB, MDE_DB_NONE));
  mdclrerror(&err);
  EXPECT_EQ(add({a.slice(7), a.slice(7)}, 1), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_DUP_DRIVE));
  mdclrerror(&err);
  EXPECT_EQ(meta_db_attach(sp, nullptr, MDDB_ATT_ALLOW_NODBS, nullptr, 1, MD_DBSIZE, nullptr, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_SYS, EINVAL));
  mdclrerror(&err);
  EXPECT_EQ(add({a.slice(7)}, 51, 100), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_MDDB, MDE_DB_TOO_MANY));
  EXPECT_EQ(err.info.mddb_error.size, 51u);
  mdclrerror(&err);
  EXPECT_TRUE(list().empty());
}

TEST_F(Replicas, DetachTheLastReplica) {
  Disk a = disk("c1t0d0"), b = disk("c1t1d0");
  ASSERT_EQ(add({a.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  EXPECT_EQ(meta_db_detach(sp, names({b.slice(7)}), 0, nullptr, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_DEV, MDE_DEV_NO_DB));
  mdclrerror(&err);
  EXPECT_EQ(meta_db_detach(sp, names({a.slice(7)}), MDDB_DET_KEEPONE, nullptr, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_TOO_FEW_DBS));
  mdclrerror(&err);
  EXPECT_EQ(list().size(), 1u);
  ASSERT_EQ(meta_db_detach(sp, names({a.slice(7)}), 0, nullptr, &err), 0) << mde_sperror(&err, "detach");
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), kHeader);
  EXPECT_EQ(slurp("/etc/system"), std::string("* kernel settings\nset x=1\n") + MD_DB_BEGIN + MD_DB_END);
}

TEST_F(Replicas, DetachKeepsTheOthers) {
  Disk a = disk("c1t0d0"), b = disk("c1t1d0");
  ASSERT_EQ(add({a.slice(7), b.slice(7)}, 2), 0) << mde_sperror(&err, "attach");
  ASSERT_EQ(list().size(), 4u);
  ASSERT_EQ(meta_db_detach(sp, names({a.slice(7)}), MDDB_DET_KEEPONE, nullptr, &err), 0);
  auto reps = list();
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_STREQ(reps[0].namep->bname, b.slice(7).c_str());
  EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), kHeader + loc_line(b.minor(7), 16) + loc_line(b.minor(7), 1050));
}

// The locations reach the driver at start-up from the location file.
class StartUp : public Replicas {
 protected:
  void SetUp() override {
    Replicas::SetUp();
    a = disk("c1t0d0");
    b = disk("c1t1d0");
    c = disk("c1t2d0");
    ASSERT_EQ(add({a.slice(7), b.slice(7), c.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
    restart();
  }
  Disk a, b, c;
};

TEST_F(StartUp, HandsOverTheLocations) {
  ASSERT_EQ(meta_setup_db_locations(&err), 0) << mde_sperror(&err, "setup");
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(StartUp, BadChecksumLineStillHandsOverTheOthers) {
  // Only the good lines can make the database known; the bad one is first.
  spit("/etc/lvm/mddb.cf", kHeader + loc_line(a.minor(7), 16, +1) + loc_line(b.minor(7), 16) + loc_line(c.minor(7), 16));
  EXPECT_EQ(meta_setup_db_locations(&err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_LOC_FILE_CKSUM)) << mde_sperror(&err, "setup");
  EXPECT_STREQ(err.name, "/etc/lvm/mddb.cf");
  mdclrerror(&err);
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(StartUp, DamagedLinesAreRejectedClearly) {
  std::string longline(5000, '7');
  for (const std::string& bad : {std::string("simdisk\tseven\t16\t-1\n"), "simdisk\t" + longline + "\t16\t0\n",
                                 std::string("averyveryverylongdrivername\t1\t16\t0\n"), std::string("simdisk\n")}) {
    restart();
    spit("/etc/lvm/mddb.cf", kHeader + bad + loc_line(b.minor(7), 16));
    EXPECT_EQ(meta_setup_db_locations(&err), -1);
    EXPECT_TRUE(mdiserror(&err, MDEC_VOID, MDE_LOC_FILE)) << mde_sperror(&err, "setup");
    mdclrerror(&err);
    EXPECT_EQ(list().size(), 3u);
  }
}

TEST_F(StartUp, NoLocationFile) {
  unlink("/etc/lvm/mddb.cf");
  EXPECT_EQ(meta_setup_db_locations(&err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_MDDB, MDE_DB_NONE)) << mde_sperror(&err, "setup");
  mdclrerror(&err);
  // With the database already in the driver the check alone passes.
  spit("/etc/lvm/mddb.cf", kHeader + loc_line(a.minor(7), 16));
  ASSERT_EQ(meta_setup_db_locations(&err), 0);
  unlink("/etc/lvm/mddb.cf");
  EXPECT_EQ(meta_setup_db_locations(&err), 0) << mde_sperror(&err, "setup");
}

TEST_F(StartUp, FailedDisks) {
  ASSERT_EQ(disksim::set_fail(b.id, disksim::Fail::Io), 0);
  ASSERT_EQ(meta_setup_db_locations(&err), 0) << mde_sperror(&err, "setup");
  auto reps = list();
  ASSERT_EQ(reps.size(), 3u);
  EXPECT_FALSE(reps[0].flags & MDDB_F_ERRMASK);
  EXPECT_TRUE(reps[1].flags & MDDB_F_ERRMASK);
  restart();
  ASSERT_EQ(disksim::set_fail(c.id, disksim::Fail::Io), 0);
  EXPECT_EQ(meta_setup_db_locations(&err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_MDDB, MDE_DB_STALE)) << mde_sperror(&err, "setup");
  mdclrerror(&err);
}

// The new location file is a pipe: the process rewriting it is killed
// while it writes there.
TEST_F(Replicas, KilledDuringTheRewriteLeavesTheOldFiles) {
  Disk a = disk("c1t0d0");
  ASSERT_EQ(add({a.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  std::string oldloc = slurp("/etc/lvm/mddb.cf"), oldsys = slurp("/etc/system");
  ASSERT_EQ(mkfifo("/etc/lvm/mddb.cf.new", 0644), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    md_error_t e = mdnullerror;
    mdsetname_t* lsp = metasetname("", &e);
    mdsetname_t* tsp = lsp;
    mdname_t* np = metaname(&tsp, a.slice(0).c_str(), &e);
    mdnamelist_t* nlp = nullptr;
    metanamelist_append(&nlp, np);
    _exit(meta_db_attach(lsp, nlp, 0, nullptr, 1, MD_DBSIZE, nullptr, &e) == 0 ? 0 : 1);
  }
  // Opening the pipe for writing waits for a reader: the child stops there,
  // its new replica already in the driver.
  bool blocked = false;
  for (int i = 0; i < 4000 && !blocked; ++i) {
    std::string sc = slurp("/proc/" + std::to_string(pid) + "/syscall");
    blocked = sc.rfind("257 ", 0) == 0 || sc.rfind("2 ", 0) == 0;
    if (!blocked) usleep(5000);
  }
  ASSERT_TRUE(blocked);
  kill(pid, SIGKILL);
  EXPECT_EQ(mdsim::wait_status(pid), 128 + SIGKILL);
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(slurp("/etc/lvm/mddb.cf"), oldloc);
  EXPECT_EQ(slurp("/etc/system"), oldsys);
}

TEST_F(Replicas, OverlapWithAReplica) {
  Disk a = disk("c1t0d0");
  ASSERT_EQ(add({a.slice(7)}, 1), 0) << mde_sperror(&err, "attach");
  mdnamelist_t* nl = names({a.slice(7), a.slice(0)});
  mdname_t* s7 = nl->namep;
  mdname_t* s0 = nl->next->namep;
  // The replica covers blocks 16 to 1049 of slice 7.
  EXPECT_EQ(meta_check_inreplica(sp, s7, 0, 16, &err), 0);
  EXPECT_EQ(meta_check_inreplica(sp, s7, 1050, -1, &err), 0);
  EXPECT_EQ(meta_check_inreplica(sp, s0, 0, -1, &err), 0);
  EXPECT_EQ(meta_check_inreplica(sp, s7, 0, 17, &err), -1);
  EXPECT_TRUE(mdiserror(&err, MDEC_USE, MDE_USE_REPEATED));
  EXPECT_STREQ(err.info.use_error.where, "metadevice state database");
  mdclrerror(&err);
  EXPECT_EQ(meta_check_inreplica(sp, s7, 1049, 1, &err), -1);
  mdclrerror(&err);
}

TEST_F(Replicas, RootBlock) {
  Disk a = disk("c1t0d0");
  mdname_t* root = names({a.slice(0)})->namep;
  char* tmpname = nullptr;
  FILE* tmpfp = nullptr;
  ASSERT_EQ(meta_systemfile_copy("/etc/system", 1, 0, 1, 0, &tmpname, &tmpfp, &err), 0);
  char stripe[] = "md_stripe", mirror[] = "md_mirror";
  md_modlist_t m2{nullptr, mirror}, m1{&m2, stripe};
  ASSERT_EQ(meta_systemfile_append_mdroot(&m1, root, "/etc/system", tmpname, tmpfp, 1, 1, 0, &err), 0)
      << mde_sperror(&err, "root");
  fclose(tmpfp);
  const char* phys = metagetdevicesname(root, &err);
  ASSERT_NE(phys, nullptr);
  EXPECT_EQ(slurp(tmpname), std::string("* kernel settings\nset x=1\n") + MD_ROOT_BEGIN +
                                "forceload: md_stripe\nforceload: md_mirror\nrootdev:" + phys + "\n" + MD_ROOT_END);
  unlink(tmpname);
  Free(tmpname);
}

TEST(SplitName, Limits) {
  md_splitname s;
  ASSERT_EQ(splitname("/dev/dsk/c0t0d0s7", &s), 0);
  EXPECT_EQ(std::string(s.sn_prefix, s.sn_prefixlen), "/dev/dsk");
  EXPECT_EQ(std::string(s.sn_suffix, s.sn_suffixlen), "c0t0d0s7");
  char* back = splicename(&s);
  EXPECT_STREQ(back, "/dev/dsk/c0t0d0s7");
  Free(back);

  ASSERT_EQ(splitname("c0t0d0s7", &s), 0);
  EXPECT_EQ(s.sn_prefixlen, 0);
  EXPECT_EQ(std::string(s.sn_suffix, s.sn_suffixlen), "c0t0d0s7");

  struct Case {
    size_t dir, last;
    int rc;
  } cases[] = {{127, 40, 0}, {128, 40, 1}, {127, 41, 1}, {1, 0, 0}};
  for (const Case& c : cases) {
    std::string path = std::string(1, '/').append(c.dir - 1, 'p').append(1, '/').append(c.last, 's');
    EXPECT_EQ(splitname(path.c_str(), &s), c.rc) << c.dir << "/" << c.last;
    if (c.rc == 0) {
      EXPECT_EQ(s.sn_prefixlen, c.dir);
      char* p = splicename(&s);
      EXPECT_EQ(std::string(p), path);
      Free(p);
    }
  }
}

}  // namespace
