// The set operations against this host's set daemon and the driver
// stand-in: who owns a set, taking and releasing it, the hosts' match
// levels, generation resync, and adding drives that fails part-way (a
// daemon refusing, no ownership daemon to reserve the drives, a signal at a
// check point) leaving no trace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "dgd_host.h"
#include "disksim_admin.h"
#include "meta_base.h"

namespace {

using dgdtest::text;

// Set blue (number 1) with this host alone, and two disks of this host.
class SetOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.start(), "");
    ASSERT_EQ(dgdtest::make_local_db(), "");
    ASSERT_EQ(host_.start_daemon(), "");
    ASSERT_EQ(dgdtest::create_set("blue", 1), "");
    for (const char* name : {"c1t1d0", "c1t2d0"}) {
      int id = 0;
      ASSERT_EQ(disksim::create_disk(disksim::DiskSpec{}, id), 0);
      ASSERT_EQ(disksim::attach(id, mynode(), name), 0);
    }
  }
  void TearDown() override {
    mdclrerror(&e_);
    metarpccloseall();
    cl_set_setkey(nullptr);
    metaflushnames(0);
  }

  mdsetname_t* blue() {
    mdsetname_t* sp = metasetname("blue", &e_);
    EXPECT_NE(sp, nullptr) << text(&e_);
    return sp;
  }

  // This host's record of blue: its generation and drive count.
  std::pair<u_long, int> record() {
    md_set_record* sr = nullptr;
    md_error_t e = mdnullerror;
    EXPECT_EQ(clnt_getset(mynode(), "blue", static_cast<set_t>(-1), &sr, &e), 0) << text(&e);
    if (sr == nullptr) return {0, -1};
    int drives = 0;
    for (md_drive_record* dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next) ++drives;
    std::pair<u_long, int> out{sr->sr_genid, drives};
    free_sr(sr);
    return out;
  }

  mddrivenamelist_t* drives(std::vector<std::string> names) {
    std::vector<char*> argv;
    for (auto& n : names) argv.push_back(n.data());
    mddrivenamelist_t* dnlp = nullptr;
    mdsetname_t* sp = nullptr;
    EXPECT_GE(metadrivenamelist(&sp, &dnlp, static_cast<int>(argv.size()), argv.data(), &e_), 0) << text(&e_);
    return dnlp;
  }

  // The set lock is free again: another process could take it.
  void expect_unlocked() {
    md_error_t e = mdnullerror;
    mdsetname_t* sp = blue();
    EXPECT_EQ(clnt_lock_set(mynode(), sp, &e), 0) << text(&e);
    EXPECT_EQ(clnt_unlock_set(mynode(), cl_get_setkey(sp->setno, sp->setname), &e), 0) << text(&e);
    cl_set_setkey(nullptr);
  }

  // Puts a drive record of this host's disk into blue through the daemon
  // alone, as a finished addition leaves it.
  void add_record(const char* cname, const char* set = "blue") {
    std::string own = disksim::block_path(cname, 7);
    mdsidenames_t mine{nullptr, 0, 0, const_cast<char*>("simdisk"), const_cast<char*>(own.c_str())};
    mddrivename_t dn;
    std::memset(&dn, 0, sizeof dn);
    dn.cname = const_cast<char*>(cname);
    dn.side_names = &mine;
    dn.side_names_key = MD_NOKEY;
    md_drive_desc dd;
    std::memset(&dd, 0, sizeof dd);
    dd.dd_drive = &dn;
    dd.dd_flags = DR_STATE_OK;
    mdsetname_t* sp = metasetname(set, &e_);
    ASSERT_NE(sp, nullptr) << text(&e_);
    md_set_desc* sd = metaget_setdesc(sp, &e_);
    ASSERT_NE(sd, nullptr) << text(&e_);
    ASSERT_EQ(clnt_lock_set(mynode(), sp, &e_), 0) << text(&e_);
    ASSERT_EQ(clnt_adddrvs(mynode(), sp, &dd, sd->sd_ctime, sd->sd_genid, &e_), 0) << text(&e_);
    ASSERT_EQ(clnt_unlock_set(mynode(), cl_get_setkey(sp->setno, sp->setname), &e_), 0) << text(&e_);
    cl_set_setkey(nullptr);
    metaflushnames(0);
  }

  // The flags of this host's drive records of blue, in chain order.
  std::vector<u_int> drive_flags() {
    md_set_record* sr = nullptr;
    md_error_t e = mdnullerror;
    std::vector<u_int> flags;
    EXPECT_EQ(clnt_getset(mynode(), "blue", static_cast<set_t>(-1), &sr, &e), 0) << text(&e);
    for (md_drive_record* dr = sr != nullptr ? sr->sr_drivechain : nullptr; dr != nullptr; dr = dr->dr_next)
      flags.push_back(dr->dr_flags);
    if (sr != nullptr) free_sr(sr);
    return flags;
  }

  static void write_hook(const char* file, const std::string& line) {
    std::ofstream(file) << line << "\n";
  }

  dgdtest::Host host_;
  md_error_t e_ = mdnullerror;
};

TEST_F(SetOps, NobodyOwnsANewSetUntilItIsTakenAndAfterItIsReleased) {
  mdsetname_t* local = metasetname("", &e_);
  ASSERT_NE(local, nullptr) << text(&e_);
  EXPECT_EQ(own_set(local, nullptr, 0, &e_), MD_OWNSET_ME);
  mdsetname_t* sp = blue();
  for (int this_host_only : {0, 1}) EXPECT_EQ(own_set(sp, nullptr, this_host_only, &e_), MD_OWNSET_NOBODY);
  // A set without drives that nobody owns may be changed from here.
  EXPECT_EQ(meta_check_ownership(sp, &e_), 0) << text(&e_);

  ASSERT_EQ(snarf_set(sp, &e_), 0) << text(&e_);
  char* owner = nullptr;
  EXPECT_EQ(own_set(sp, &owner, 0, &e_), MD_OWNSET_ME);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(meta_check_ownership_on_host(sp, mynode(), &e_), 0) << text(&e_);
  EXPECT_EQ(meta_check_ownership_on_host(sp, "stranger", &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_DS, MDE_DS_HOST_NOT_IN_SET)) << text(&e_);

  ASSERT_EQ(halt_set(sp, &e_), 0) << text(&e_);
  EXPECT_EQ(own_set(sp, nullptr, 1, &e_), MD_OWNSET_NOBODY);
  // Halting a set this host does not own does nothing.
  EXPECT_EQ(halt_set(sp, &e_), 0) << text(&e_);
  EXPECT_EQ(own_set(sp, nullptr, 1, &e_), MD_OWNSET_NOBODY);
}

TEST_F(SetOps, NodeHasSetMatchesAtEachLevel) {
  mdsetname_t* sp = blue();
  md_set_desc* sd = metaget_setdesc(sp, &e_);
  ASSERT_NE(sd, nullptr) << text(&e_);
  const md_set_desc real = *sd;
  struct Case {
    const char* what;
    void (*change)(md_set_desc*);
    int n, ns, nst, nstg, newer;  // answers for flags 0x1, 0x2, 0x4, 0x8, 0x10
  } cases[] = {
      {"same set", [](md_set_desc*) {}, 1, 1, 1, 1, 0},
      {"host's generation newer", [](md_set_desc* d) { d->sd_genid -= 1; }, 1, 1, 1, 0, 1},
      {"host's generation older", [](md_set_desc* d) { d->sd_genid += 1; }, 1, 1, 1, 0, 0},
      {"other creation", [](md_set_desc* d) { d->sd_ctime.tv_usec += 1; }, 1, 1, 0, 0, 0},
      {"other number", [](md_set_desc* d) { d->sd_setno += 1; }, 1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *sd = real;
    c.change(sd);
    EXPECT_EQ(nodehasset(sp, mynode(), NHS_N_EQ, &e_), c.n);
    EXPECT_EQ(nodehasset(sp, mynode(), NHS_NS_EQ, &e_), c.ns);
    EXPECT_EQ(nodehasset(sp, mynode(), NHS_NST_EQ, &e_), c.nst);
    EXPECT_EQ(nodehasset(sp, mynode(), NHS_NSTG_EQ, &e_), c.nstg);
    EXPECT_EQ(nodehasset(sp, mynode(), NHS_NST_EQ_G_GT, &e_), c.newer);
  }
  *sd = real;
}

TEST_F(SetOps, NodesUniqNamesTheFirstDuplicate) {
  mdsetname_t* sp = blue();
  struct Case {
    std::vector<const char*> names;
    int count;
    const char* dup;
  } cases[] = {
      {{"a", "b", "c"}, 3, nullptr},
      {{"a", "b", "a"}, 3, "a"},
      {{"a", "b", "b", "a"}, 4, "a"},
      {{"a", "b", "c", "c"}, 3, nullptr},  // only the first count names count
  };
  for (const Case& c : cases) {
    std::vector<char*> v;
    for (const char* n : c.names) v.push_back(const_cast<char*>(n));
    int rc = nodesuniq(sp, c.count, v.data(), &e_);
    if (c.dup == nullptr) {
      EXPECT_EQ(rc, 0) << text(&e_);
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(mdiserror(&e_, MDEC_DS, MDE_DS_DUP_HOST)) << text(&e_);
    EXPECT_NE(text(&e_).find(c.dup), std::string::npos) << text(&e_);
  }
}

TEST_F(SetOps, ResyncGenidRaisesTheHostToTheTarget) {
  mdsetname_t* sp = blue();
  md_set_desc* sd = metaget_setdesc(sp, &e_);
  ASSERT_NE(sd, nullptr) << text(&e_);
  u_long start = record().first;
  ASSERT_EQ(clnt_lock_set(mynode(), sp, &e_), 0) << text(&e_);
  resync_genid(sp, sd, start + 3, 0, nullptr);
  EXPECT_EQ(record().first, start + 3);
  // A target already reached changes nothing.
  resync_genid(sp, sd, start + 1, 0, nullptr);
  EXPECT_EQ(record().first, start + 3);
  // The hosts given first have their flags set, and the target goes one up.
  char* me = const_cast<char*>(mynode());
  resync_genid(sp, sd, start + 4, 1, &me);
  EXPECT_EQ(record().first, start + 5);
  ASSERT_EQ(clnt_unlock_set(mynode(), cl_get_setkey(sp->setno, sp->setname), &e_), 0) << text(&e_);
}

TEST_F(SetOps, AddingDrivesRefusedBeforeTheTransactionLocksNothing) {
  ASSERT_EQ(dgdtest::create_set("red", 2), "");
  add_record("c1t1d0", "red");
  u_long start = record().first;
  struct Case {
    std::vector<std::string> names;
    md_ds_errno_t code;
    const char* named;  // besides the drive
  } cases[] = {
      {{"c1t1d0", "c1t2d0", "c1t1d0"}, MDE_DS_DUP_DRIVE, "blue"},
      {{"c1t2d0", "c1t1d0"}, MDE_DS_DRIVE_IN_SET, "red"},
  };
  for (const Case& c : cases) {
    mddrivenamelist_t* dnlp = drives(c.names);
    ASSERT_NE(dnlp, nullptr);
    EXPECT_EQ(meta_set_adddrives(blue(), dnlp, 0, &e_), -1);
    EXPECT_TRUE(mdiserror(&e_, MDEC_DS, c.code)) << text(&e_);
    EXPECT_NE(text(&e_).find("c1t1d0"), std::string::npos) << text(&e_);
    EXPECT_NE(text(&e_).find(c.named), std::string::npos) << text(&e_);
    metafreedrivenamelist(dnlp);
    mdclrerror(&e_);
  }
  EXPECT_EQ(record(), std::make_pair(start, 0));
  expect_unlocked();
}

// A failure at each level of the transaction: the daemon refusing the new
// records (level 1), or no ownership daemon to reserve the drives (level
// 2, this host runs none). Either way the records go again, the generation
// ends where the roll-back puts it, and the lock is free.
TEST_F(SetOps, AddingDrivesThatFailsPartWayLeavesNoTrace) {
  struct Case {
    const char* what;
    bool refuse;
    const char* reason;
  } cases[] = {
      {"daemon refuses the records", true, "refused on request"},
      {"drives cannot be reserved", false, "ownerd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u_long start = record().first;
    if (c.refuse) write_hook("/run/rpc.dgd.refuse", "adddrvs");
    mddrivenamelist_t* dnlp = drives({"c1t1d0", "c1t2d0"});
    ASSERT_NE(dnlp, nullptr);
    EXPECT_EQ(meta_set_adddrives(blue(), dnlp, 0, &e_), -1);
    EXPECT_NE(text(&e_).find(c.reason), std::string::npos) << text(&e_);
    metafreedrivenamelist(dnlp);
    mdclrerror(&e_);
    EXPECT_EQ(record(), std::make_pair(start + 2, 0));
    expect_unlocked();
    metaflushnames(0);
  }
}

// A signal that comes while the transaction runs is held back until the
// roll-back is done, then delivered: the process dies of it with every
// host as before. The set daemon sends it when the named request arrives.
TEST_F(SetOps, SignalDuringAddingDrivesIsDeliveredAfterTheRollBack) {
  struct Case {
    const char* procedure;
    u_long generations;  // how far the roll-back moves the generation
  } cases[] = {
      {"lock_set", 0},  // before the first change
      {"adddrvs", 2},   // while the records are sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procedure);
    u_long start = record().first;
    metarpccloseall();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      md_error_t e = mdnullerror;
      md_init_daemon("test_set_ops", &e);
      write_hook("/run/rpc.dgd.signal", std::string(c.procedure) + " " + std::to_string(getpid()) + " " +
                                            std::to_string(SIGTERM));
      metaflushnames(0);
      mdsetname_t* sp = metasetname("blue", &e);
      mddrivenamelist_t* dnlp = nullptr;
      char d1[] = "c1t1d0", d2[] = "c1t2d0";
      char* argv[] = {d1, d2};
      mdsetname_t* lsp = nullptr;
      if (sp == nullptr || metadrivenamelist(&lsp, &dnlp, 2, argv, &e) < 0) _exit(3);
      int rc = meta_set_adddrives(sp, dnlp, 0, &e);
      // Reached only if the signal was lost.
      std::fprintf(stderr, "adddrives returned %d: %s\n", rc, text(&e).c_str());
      _exit(rc == 0 ? 4 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(record(), std::make_pair(start + c.generations, 0));
    expect_unlocked();
  }
}

// Removing a drive that the daemon refuses to mark or to delete, or that
// cannot be released: the drive stays in the set, marked in use again, and the generation ends where the
// roll-back puts it; the lock is free. Removing every drive needs force.
TEST_F(SetOps, RemovingDrivesThatFailsPartWayPutsThemBack) {
  add_record("c1t1d0");
  add_record("c1t2d0");
  ASSERT_EQ(snarf_set(blue(), &e_), 0) << text(&e_);
  {
    mddrivenamelist_t* all = drives({"c1t1d0", "c1t2d0"});
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(meta_set_deletedrives(blue(), all, 0, &e_), -1);
    EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_TOO_FEW_DBS)) << text(&e_);
    metafreedrivenamelist(all);
    mdclrerror(&e_);
  }
  struct Case {
    const char* refused;  // by the set daemon, or none
    const char* reason;
    u_long generations;
  } cases[] = {
      {"upd_dr_flags", "refused on request", 2},  // marking the drive as leaving
      {"deldrvs", "refused on request", 4},       // deleting its record
      {nullptr, "ownerd", 4},                     // releasing it: this host runs no ownership daemon
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    u_long start = record().first;
    if (c.refused != nullptr) write_hook("/run/rpc.dgd.refuse", c.refused);
    mddrivenamelist_t* one = drives({"c1t1d0"});
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(meta_set_deletedrives(blue(), one, 0, &e_), -1);
    EXPECT_NE(text(&e_).find(c.reason), std::string::npos) << text(&e_);
    metafreedrivenamelist(one);
    mdclrerror(&e_);
    // The replica moves of the roll-back may add commits of their own.
    EXPECT_GE(record().first, start + c.generations);
    EXPECT_EQ(record().second, 2);
    EXPECT_EQ(drive_flags(), std::vector<u_int>(2, DR_STATE_OK));
    expect_unlocked();
    metaflushnames(0);
  }
  EXPECT_EQ(own_set(blue(), nullptr, 1, &e_), MD_OWNSET_ME);
}

// The set's only host deletes it: the drives leave with it, the daemon
// forgets the set, and nobody owns it any more.
TEST_F(SetOps, DestroyOnTheLastHostLeavesNothing) {
  add_record("c1t1d0");
  add_record("c1t2d0");
  mdsetname_t* sp = blue();
  ASSERT_EQ(snarf_set(sp, &e_), 0) << text(&e_);
  ASSERT_EQ(meta_set_destroy(sp, 1, &e_), 0) << text(&e_);
  md_set_record* sr = nullptr;
  EXPECT_EQ(clnt_getset(mynode(), "blue", static_cast<set_t>(-1), &sr, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_VOID, MDE_NO_SET)) << text(&e_);
  EXPECT_EQ(sr, nullptr);
  mdclrerror(&e_);
  EXPECT_EQ(s_ownset(1, &e_), MD_SETOWNER_NO);
  // The lock went with the set: a new set of that name can be made.
  EXPECT_EQ(dgdtest::create_set("blue", 1), "");
}

TEST_F(SetOps, ReservedNamesAreTheReplicaSlicesOfTheDrives) {
  add_record("c1t1d0");
  add_record("c1t2d0");
  mdnamelist_t* names = nullptr;
  EXPECT_EQ(meta_get_reserved_names(blue(), &names, 0, &e_), 2) << text(&e_);
  std::vector<std::string> got;
  for (mdnamelist_t* p = names; p != nullptr; p = p->next) got.push_back(p->namep->cname);
  EXPECT_EQ(got, (std::vector<std::string>{"c1t1d0s7", "c1t2d0s7"}));
  metafreenamelist(names);
  names = nullptr;
  mdsetname_t* local = metasetname("", &e_);
  ASSERT_NE(local, nullptr) << text(&e_);
  EXPECT_EQ(meta_get_reserved_names(local, &names, 0, &e_), 0) << text(&e_);
  EXPECT_EQ(names, nullptr);
}

TEST_F(SetOps, QueryOfASetWithoutItsDatabaseHereFindsNoTags) {
  md_replica_tag_t* tags = nullptr;
  // Not taken on this node: the driver has no tag for its first index.
  EXPECT_EQ(meta_set_query(blue(), &tags, &e_), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MDDB, MDE_DB_NO_MATCHING_TAG)) << text(&e_);
  EXPECT_EQ(tags, nullptr);
}

}  // namespace
