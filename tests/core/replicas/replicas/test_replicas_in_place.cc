// Adding replicas without the in-use checks on a slice that another name of
// its disk already carries the set's replicas on (a ctd and a did name reach
// the same blocks): the live replicas there are taken as they are, never
// prepared again, and any other overlap is still refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "disksim.h"
#include "disksim_admin.h"
#include "mddb.h"
#include "meta_base.h"
#include "meta_replicas.h"

namespace {

class ReplicasInPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir("/etc/lvm", 0755);
    std::ofstream("/etc/system") << "* kernel settings\n";
    sp_ = metasetname("", &err_);
    ASSERT_NE(sp_, nullptr) << mde_sperror(&err_, "local set");
    disksim::DiskSpec shape;
    ASSERT_EQ(disksim::create_disk(shape, id_), 0);
    ASSERT_EQ(disksim::attach(id_, "mynode", "c1t0d0"), 0);
    ctd_ = disksim::block_path("c1t0d0", 7);
    did_ = disksim::did_block_path(id_, 7);
  }
  void TearDown() override {
    for (auto* l : lists_) metafreenamelist(l);
    metaflushnames(0);
  }
  mdnamelist_t* names(const std::string& path) {
    mdnamelist_t* nlp = nullptr;
    mdsetname_t* tsp = sp_;
    mdname_t* np = metaname(&tsp, path.c_str(), &err_);
    EXPECT_NE(np, nullptr) << mde_sperror(&err_, "%s", path.c_str());
    if (np != nullptr) metanamelist_append(&nlp, np);
    lists_.push_back(nlp);
    return nlp;
  }
  int add(const std::string& path, int options, int count, int size = MD_DBSIZE) {
    return meta_db_attach(sp_, names(path), options, nullptr, count, size, nullptr, &err_);
  }
  // Slice, first block and whether the driver finds it sound, per replica.
  std::vector<std::string> list() {
    md_replicalist_t* rl = nullptr;
    std::vector<std::string> out;
    EXPECT_GE(metareplicalist(sp_, MDDB_LIST_NOCHK, &rl, &err_), 0) << mde_sperror(&err_, "list");
    for (md_replicalist_t* p = rl; p != nullptr; p = p->rl_next) {
      const md_replica_t* r = p->rl_repp;
      out.push_back(std::string(r->namep->bname) + "@" + std::to_string(r->blkno) +
                    ((r->flags & MDDB_F_ACTIVE) && !(r->flags & MDDB_F_ERRMASK) ? "" : " bad"));
    }
    metafreereplicalist(rl);
    return out;
  }
  // The first blocks of the three areas as they are on the disk.
  std::string headers() {
    int fd = dsk_open(ctd_.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    std::string out;
    for (int i = 0; i < 3; ++i) {
      char blk[DEV_BSIZE];
      EXPECT_EQ(dsk_pread(fd, blk, sizeof blk, static_cast<off_t>(16 + i * MD_DBSIZE) * DEV_BSIZE), DEV_BSIZE);
      out.append(blk, sizeof blk);
    }
    dsk_close(fd);
    return out;
  }
  // The driver forgets the set and reads it again from the location file.
  void restart() {
    ASSERT_EQ(mddrv::mddb_restart(), 0);
    metaflushnames(0);
    sp_ = metasetname("", &err_);
    ASSERT_EQ(meta_setup_db_locations(&err_), 0) << mde_sperror(&err_, "setup");
  }

  mdsetname_t* sp_ = nullptr;
  md_error_t err_ = mdnullerror;
  int id_ = 0;
  std::string ctd_, did_;
  std::vector<mdnamelist_t*> lists_;
};

TEST_F(ReplicasInPlace, TheReplicasUnderTheOldNameAreTakenAsTheyAreAndOutliveItsRemoval) {
  ASSERT_EQ(add(ctd_, MDDB_ATT_ALLOW_NODBS, 2), 0) << mde_sperror(&err_, "attach");
  const std::string before = headers();
  ASSERT_EQ(add(did_, MDDB_ATT_NOINUSE, 3), 0) << mde_sperror(&err_, "attach did");
  // The two live areas keep their headers; only the third is new.
  const std::string after = headers();
  EXPECT_EQ(after.substr(0, 2 * DEV_BSIZE), before.substr(0, 2 * DEV_BSIZE));
  EXPECT_NE(after.substr(2 * DEV_BSIZE), before.substr(2 * DEV_BSIZE));
  EXPECT_EQ(list(), (std::vector<std::string>{ctd_ + "@16", ctd_ + "@1050", did_ + "@16", did_ + "@1050",
                                               did_ + "@2084"}));

  ASSERT_EQ(meta_db_detach(sp_, names(ctd_), 0, nullptr, &err_), 0) << mde_sperror(&err_, "detach");
  const std::vector<std::string> left{did_ + "@16", did_ + "@1050", did_ + "@2084"};
  EXPECT_EQ(list(), left);
  EXPECT_EQ(headers(), after);
  restart();
  EXPECT_EQ(list(), left);
}

// The locations handed over name the did slice while the database lists its
// replicas under the ctd name: those are the replicas, not further ones.
TEST_F(ReplicasInPlace, ALocationHandedOverUnderAnotherNameIsTheListedReplica) {
  ASSERT_EQ(add(ctd_, MDDB_ATT_ALLOW_NODBS, 2), 0) << mde_sperror(&err_, "attach");
  const unsigned long did_minor = (static_cast<unsigned long>(id_) * DSK_NPARTS + 7) | DISKSIM_DID_MINOR;
  std::string file = "#metadevice database location file do not hand edit\n#driver\tminor_t\tdaddr_t\tchecksum\n";
  for (long blk : {16L, 1050L})
    file += std::string(DISKSIM_DID_DRIVER) + "\t" + std::to_string(did_minor) + "\t" + std::to_string(blk) + "\t" +
            std::to_string(meta_db_loc_cksum(DISKSIM_DID_DRIVER, did_minor, blk)) + "\n";
  std::ofstream("/etc/lvm/mddb.cf", std::ios::trunc) << file;
  restart();
  EXPECT_EQ(list(), (std::vector<std::string>{ctd_ + "@16", ctd_ + "@1050"}));
}

// Two names of one disk's blocks are one copy of the database: with that
// disk failing, the other disk's two replicas still are the majority.
TEST_F(ReplicasInPlace, ReplicasUnderTwoNamesCountOnceForTheMajority) {
  disksim::DiskSpec shape;
  int other = 0;
  ASSERT_EQ(disksim::create_disk(shape, other), 0);
  ASSERT_EQ(disksim::attach(other, "mynode", "c1t1d0"), 0);
  ASSERT_EQ(add(disksim::block_path("c1t1d0", 7), MDDB_ATT_ALLOW_NODBS, 2), 0) << mde_sperror(&err_, "attach");
  ASSERT_EQ(add(ctd_, 0, 1), 0) << mde_sperror(&err_, "attach");
  ASSERT_EQ(add(did_, MDDB_ATT_NOINUSE, 1), 0) << mde_sperror(&err_, "attach did");
  ASSERT_EQ(disksim::set_fail(id_, disksim::Fail::Io), 0);
  ASSERT_EQ(mddrv::mddb_restart(), 0);
  metaflushnames(0);
  sp_ = metasetname("", &err_);
  EXPECT_EQ(meta_setup_db_locations(&err_), 0) << mde_sperror(&err_, "setup");
  EXPECT_EQ(list().size(), 4u);
}

// Blocks that are not exactly a live replica of the set, or the same name
// again: refused before anything is written, as with the in-use checks.
TEST_F(ReplicasInPlace, AnyOtherOverlapIsStillRefused) {
  ASSERT_EQ(add(ctd_, MDDB_ATT_ALLOW_NODBS, 1), 0) << mde_sperror(&err_, "attach");
  const std::string before = headers();
  struct Case {
    std::string path;
    int count, size;
    bool use_error;  // MDE_USE_OVERLAP, else MDE_DB_EXISTS
  } cases[] = {
      {did_, 1, 2000, true},         // starts where the replica does, runs past it
      {did_, 2, 517, true},          // two areas inside the one replica
      {ctd_, 1, MD_DBSIZE, false},   // the same replica again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.count) + "x" + std::to_string(c.size));
    EXPECT_EQ(add(c.path, MDDB_ATT_NOINUSE, c.count, c.size), -1);
    if (c.use_error)
      EXPECT_TRUE(mdiserror(&err_, MDEC_USE, MDE_USE_OVERLAP)) << mde_sperror(&err_, "attach");
    else
      EXPECT_TRUE(mdiserror(&err_, MDEC_MDDB, MDE_DB_EXISTS)) << mde_sperror(&err_, "attach");
    mdclrerror(&err_);
    EXPECT_EQ(list(), std::vector<std::string>{ctd_ + "@16"});
    EXPECT_EQ(headers(), before);
  }
}

}  // namespace
