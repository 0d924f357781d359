// Balancing a shared set's replicas on this node: drives of set blue on
// controllers 1 to 3 (this host's set daemon keeps the records), replicas
// read back from the driver's replica list, the drive records and the
// header blocks on the disks.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <disk_services.h>
#include "dgd_host.h"
#include "disksim_admin.h"
#include "mddrv_ctl.h"
#include "meta_base.h"
#include "meta_sets.h"

namespace {

using dgdtest::text;
using Placement = std::map<std::string, std::vector<md_daddr_t>>;  // drive: first blocks of its replicas

class Balance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.start(), "");
    ASSERT_EQ(dgdtest::make_local_db(), "");
    ASSERT_EQ(host_.start_daemon(), "");
    ASSERT_EQ(dgdtest::create_set("blue", 1), "");
  }
  void TearDown() override {
    mdclrerror(&e_);
    metarpccloseall();
    cl_set_setkey(nullptr);
    metaflushnames(0);
  }

  int make_drive(const std::string& cname, disksim::Fail fail = disksim::Fail::None) {
    int id = 0;
    EXPECT_EQ(disksim::create_disk(disksim::DiskSpec{}, id), 0);
    EXPECT_EQ(disksim::attach(id, mynode(), cname), 0);
    if (fail != disksim::Fail::None) {
      EXPECT_EQ(disksim::set_fail(id, fail), 0);
    }
    return id;
  }

  // Puts the drives into blue through this host's daemon, without replicas.
  void add_to_set(const std::vector<std::string>& cnames) {
    mdsetname_t* sp = blue();
    ASSERT_EQ(clnt_lock_set(mynode(), sp, &e_), 0) << text(&e_);
    for (const std::string& cname : cnames) {
      std::string own = disksim::block_path(cname, 7);
      mdsidenames_t mine{nullptr, 0, 7, const_cast<char*>("simdisk"), const_cast<char*>(own.c_str())};
      mddrivename_t dn;
      std::memset(&dn, 0, sizeof dn);
      dn.cname = const_cast<char*>(cname.c_str());
      dn.side_names = &mine;
      dn.side_names_key = MD_NOKEY;
      md_drive_desc dd;
      std::memset(&dd, 0, sizeof dd);
      dd.dd_drive = &dn;
      dd.dd_flags = DR_STATE_OK;
      ASSERT_EQ(clnt_adddrvs(mynode(), sp, &dd, {1, 0}, 5, &e_), 0) << text(&e_);
    }
    ASSERT_EQ(clnt_unlock_set(mynode(), cl_get_setkey(1, "blue"), &e_), 0) << text(&e_);
    cl_set_setkey(nullptr);
    metaflushnames(0);
  }

  mdsetname_t* blue() {
    mdsetname_t* sp = metasetname("blue", &e_);
    EXPECT_NE(sp, nullptr) << text(&e_);
    return sp;
  }

  // The set's drives with their replica counts, as the drive records have them.
  md_drive_desc* drives() {
    mdsetname_t* sp = metaflushsetname(blue());
    md_drive_desc* dd = metaget_drivedesc(sp, 0, &e_);
    EXPECT_NE(dd, nullptr) << text(&e_);
    return dd;
  }

  // A new list of the drives named, as the set's list has them.
  md_drive_desc* pick(md_drive_desc* all, const std::vector<std::string>& cnames) {
    md_drive_desc* out = nullptr;
    md_drive_desc** tail = &out;
    for (md_drive_desc* dd = all; dd != nullptr; dd = dd->dd_next) {
      bool wanted = false;
      for (const auto& c : cnames) wanted = wanted || c == dd->dd_drive->cname;
      if (!wanted) continue;
      auto* copy = static_cast<md_drive_desc*>(Zalloc(sizeof(md_drive_desc)));
      *copy = *dd;
      copy->dd_next = nullptr;
      *tail = copy;
      tail = &copy->dd_next;
    }
    return out;
  }

  // meta_db_balance as the set operations call it: with every host locked.
  int balance(md_drive_desc* changed, md_drive_desc* current, md_daddr_t size) {
    mdsetname_t* sp = blue();
    EXPECT_EQ(clnt_lock_set(mynode(), sp, &e_), 0) << text(&e_);
    int rc = meta_db_balance(sp, changed, current, size, &e_);
    md_error_t ue = mdnullerror;
    EXPECT_EQ(clnt_unlock_set(mynode(), cl_get_setkey(1, "blue"), &ue), 0) << text(&ue);
    cl_set_setkey(nullptr);
    return rc;
  }

  // Where the driver has the set's replicas, each nblks long.
  Placement replicas(md_daddr_t nblks = MD_DBSIZE) {
    md_replicalist_t* rl = nullptr;
    EXPECT_GE(metareplicalist(blue(), MDDB_LIST_NOCHK, &rl, &e_), 0) << text(&e_);
    Placement out;
    for (md_replicalist_t* r = rl; r != nullptr; r = r->rl_next) {
      std::string path = r->rl_repp->namep->cname;
      std::string drive = path.substr(path.rfind('/') + 1);
      drive = drive.substr(0, drive.size() - 2);  // no "s7"
      EXPECT_EQ(r->rl_repp->nblks, nblks) << path;
      EXPECT_EQ(r->rl_repp->flags & MDDB_F_ERRMASK, 0u) << path;
      out[drive].push_back(r->rl_repp->blkno);
    }
    metafreereplicalist(rl);
    return out;
  }

  // The replica header block at blkno of the drive's slice 7 is one of
  // blue's, made for a replica area of MD_DBSIZE blocks there.
  void expect_header(const std::string& cname, md_daddr_t blkno) {
    int fd = dsk_open(disksim::raw_path(cname, 7).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << cname;
    mddb_mb_t mb;
    ASSERT_EQ(dsk_pread(fd, &mb, sizeof mb, static_cast<off_t>(blkno) * DEV_BSIZE), static_cast<ssize_t>(sizeof mb));
    dsk_close(fd);
    EXPECT_EQ(mb.mb_magic, MDDB_MAGIC_MB) << cname << " " << blkno;
    EXPECT_EQ(mb.mb_setno, 1u) << cname;
    EXPECT_EQ(mb.mb_blkno, blkno) << cname;
    EXPECT_EQ(mb.mb_blkcnt, MD_DBSIZE - 1) << cname;
    EXPECT_EQ(crcfunc(1, &mb, &mb.mb_checksum, sizeof mb, nullptr, 0), 0u) << cname;
  }

  // The placement as the driver, the drive records and the disks have it.
  void expect_placement(const std::map<std::string, int>& counts) {
    Placement want;
    for (const auto& [drive, n] : counts)
      for (int i = 0; i < n; ++i) want[drive].push_back(MDDB_START_BLK + i * MD_DBSIZE);
    EXPECT_EQ(replicas(), want);
    for (md_drive_desc* dd = drives(); dd != nullptr; dd = dd->dd_next) {
      auto it = counts.find(dd->dd_drive->cname);
      int n = it == counts.end() ? 0 : it->second;
      EXPECT_EQ(dd->dd_dbcnt, n) << dd->dd_drive->cname;
      if (n > 0) {
        EXPECT_EQ(dd->dd_dbsize, MD_DBSIZE) << dd->dd_drive->cname;
      }
      for (int i = 0; i < n; ++i) expect_header(dd->dd_drive->cname, MDDB_START_BLK + i * MD_DBSIZE);
    }
  }

  dgdtest::Host host_;
  md_error_t e_ = mdnullerror;
};

TEST_F(Balance, DrivesJoiningOnTwoControllersGetTwoEachThenAThirdControllerTakesItsShare) {
  const std::vector<std::string> four = {"c1t0d0", "c1t1d0", "c2t0d0", "c2t1d0"};
  for (const auto& c : four) make_drive(c);
  add_to_set(four);
  md_drive_desc* added = pick(drives(), four);
  ASSERT_EQ(balance(added, nullptr, MD_DBSIZE), 0) << text(&e_);
  metafreedrivedesc(&added);
  expect_placement({{"c1t0d0", 2}, {"c1t1d0", 2}, {"c2t0d0", 2}, {"c2t1d0", 2}});

  // With a third controller the level is per controller: two each, taken
  // from the first drives of the first two.
  make_drive("c3t0d0");
  add_to_set({"c3t0d0"});
  md_drive_desc* all = drives();
  md_drive_desc* old = pick(all, four);
  md_drive_desc* added3 = pick(all, {"c3t0d0"});
  ASSERT_EQ(balance(added3, old, MD_DBSIZE), 0) << text(&e_);
  metafreedrivedesc(&old);
  metafreedrivedesc(&added3);
  expect_placement({{"c1t0d0", 1}, {"c1t1d0", 1}, {"c2t0d0", 1}, {"c2t1d0", 1}, {"c3t0d0", 2}});
}

TEST_F(Balance, ALeavingDriveLosesItsReplicasAndTheOthersMakeUpForThem) {
  const std::vector<std::string> three = {"c1t0d0", "c1t1d0", "c1t2d0"};
  for (const auto& c : three) make_drive(c);
  add_to_set(three);
  md_drive_desc* added = pick(drives(), three);
  ASSERT_EQ(balance(added, nullptr, MD_DBSIZE), 0) << text(&e_);
  metafreedrivedesc(&added);
  expect_placement({{"c1t0d0", 2}, {"c1t1d0", 2}, {"c1t2d0", 2}});

  md_drive_desc* all = drives();
  md_drive_desc* leaving = pick(all, {"c1t1d0"});
  ASSERT_EQ(balance(leaving, all, 0), 0) << text(&e_);
  metafreedrivedesc(&leaving);
  expect_placement({{"c1t0d0", 2}, {"c1t2d0", 2}});

  // Balanced again without it, as the set is once its record goes: nothing
  // moves. With it, it is a drive of the set again and gets its two back.
  md_drive_desc* staying = pick(drives(), {"c1t0d0", "c1t2d0"});
  ASSERT_EQ(balance(nullptr, staying, MD_DBSIZE), 0) << text(&e_);
  metafreedrivedesc(&staying);
  expect_placement({{"c1t0d0", 2}, {"c1t2d0", 2}});
  ASSERT_EQ(balance(nullptr, drives(), MD_DBSIZE), 0) << text(&e_);
  expect_placement({{"c1t0d0", 2}, {"c1t1d0", 2}, {"c1t2d0", 2}});
}

TEST_F(Balance, ANewDriveWithAnUnreadableLabelFailsTheBalanceBeforeAnyReplicaMoves) {
  const std::vector<std::string> two = {"c1t0d0", "c2t0d0"};
  for (const auto& c : two) make_drive(c);
  add_to_set(two);
  md_drive_desc* added = pick(drives(), two);
  ASSERT_EQ(balance(added, nullptr, MD_DBSIZE), 0) << text(&e_);
  metafreedrivedesc(&added);
  Placement before = replicas();

  make_drive("c2t1d0");
  add_to_set({"c2t1d0"});
  // c3t0d0 is named on the command line, as adding drives does, and its
  // label cannot be read.
  int id = make_drive("c3t0d0");
  ASSERT_EQ(disksim::set_fail(id, disksim::Fail::Label), 0);
  md_drive_desc* all = drives();
  md_drive_desc* old = pick(all, two);
  md_drive_desc* newer = pick(all, {"c2t1d0"});
  mdsetname_t* sp = blue();
  md_drive_desc bad;
  std::memset(&bad, 0, sizeof bad);
  bad.dd_drive = metadrivename(&sp, "c3t0d0", &e_);
  ASSERT_NE(bad.dd_drive, nullptr) << text(&e_);
  newer->dd_next = &bad;
  EXPECT_EQ(balance(newer, old, MD_DBSIZE), -1);
  // The label's read error, naming the drive.
  EXPECT_EQ(e_.errclass, MDEC_SYS) << text(&e_);
  EXPECT_NE(text(&e_).find("c3t0d0s7"), std::string::npos) << text(&e_);
  newer->dd_next = nullptr;
  metafreedrivedesc(&old);
  metafreedrivedesc(&newer);
  EXPECT_EQ(replicas(), before);
}

TEST_F(Balance, ADriveOfTheSetThatFailsLosesItsReplicasAndTheRestStay) {
  const std::vector<std::string> three = {"c1t0d0", "c1t1d0", "c1t2d0"};
  std::vector<int> ids;
  for (const auto& c : three) ids.push_back(make_drive(c));
  add_to_set(three);
  md_drive_desc* added = pick(drives(), three);
  ASSERT_EQ(balance(added, nullptr, MD_DBSIZE), 0) << text(&e_);
  metafreedrivedesc(&added);
  md_drive_desc* all = drives();

  // Its replicas can no longer be read: the driver flags them.
  ASSERT_EQ(disksim::set_fail(ids[1], disksim::Fail::Io), 0);
  ASSERT_EQ(balance(nullptr, all, MD_DBSIZE), 0) << text(&e_);
  Placement want;
  for (const char* d : {"c1t0d0", "c1t2d0"}) want[d] = {MDDB_START_BLK, MDDB_START_BLK + MD_DBSIZE};
  EXPECT_EQ(replicas(), want);
}

TEST_F(Balance, ANewDriveThatCannotTakeItsReplicasFailsTheBalanceAndTheOthersKeepTheirs) {
  const std::vector<std::string> two = {"c1t0d0", "c1t1d0"};
  for (const auto& c : two) make_drive(c);
  make_drive("c2t0d0");
  add_to_set(two);
  md_drive_desc* added = pick(drives(), two);
  ASSERT_EQ(balance(added, nullptr, MD_DBSIZE), 0) << text(&e_);
  metafreedrivedesc(&added);
  Placement before = replicas();
  add_to_set({"c2t0d0"});

  mddrv::Fault refuse;
  refuse.cmd = MD_DB_ATTACH_DEV;
  refuse.value = EIO;
  ASSERT_EQ(mddrv::inject_fault(refuse), 0);
  md_drive_desc* all = drives();
  md_drive_desc* old = pick(all, two);
  md_drive_desc* newer = pick(all, {"c2t0d0"});
  EXPECT_EQ(balance(newer, old, MD_DBSIZE), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_SYS, EIO)) << text(&e_);
  metafreedrivedesc(&old);
  metafreedrivedesc(&newer);
  ASSERT_EQ(mddrv::clear_faults(0), 0);
  EXPECT_EQ(replicas(), before);
}

TEST_F(Balance, DrivesOfTheSetWithoutASizeGrowWithTheSetsSmallestReplicas) {
  const std::vector<std::string> four = {"c1t0d0", "c1t1d0", "c2t0d0", "c3t0d0"};
  for (const auto& c : four) make_drive(c);
  add_to_set(four);
  md_drive_desc* added = pick(drives(), four);
  ASSERT_EQ(balance(added, nullptr, 2000), 0) << text(&e_);
  metafreedrivedesc(&added);
  // Two per controller: one on each drive of controller 1.
  EXPECT_EQ(replicas(2000),
            (Placement{{"c1t0d0", {16}}, {"c1t1d0", {16}}, {"c2t0d0", {16, 2016}}, {"c3t0d0", {16, 2016}}}));

  // c3t0d0 leaves; the records of the others say no size: controller 1's
  // drives grow by a replica of the set's own size, not the usual 1034.
  md_drive_desc* all = drives();
  for (md_drive_desc* dd = all; dd != nullptr; dd = dd->dd_next) dd->dd_dbsize = 0;
  md_drive_desc* leaving = pick(all, {"c3t0d0"});
  ASSERT_EQ(balance(leaving, all, 0), 0) << text(&e_);
  metafreedrivedesc(&leaving);
  EXPECT_EQ(replicas(2000), (Placement{{"c1t0d0", {16, 2016}}, {"c1t1d0", {16, 2016}}, {"c2t0d0", {16, 2016}}}));
}

}  // namespace
