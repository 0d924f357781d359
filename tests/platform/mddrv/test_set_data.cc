// The sets' user records and name spaces in the stand-in driver on one
// node: node-local before the set's first replica and on its replicas
// after, read again from the replicas at a restart, kept while a valid
// replica is left, refused when they do not fit, and whole after a process
// dies in the middle of a commit, or a disk fails in it.
#include <signal.h>
#include <unistd.h>

#include "mddb.h"
#include "mddb_model.h"
#include "noderoot.h"
#include "setdata_fixture.h"
#include "userrec.h"

namespace {

using namespace sdtest;

const Bytes kOld{1, 1, 1, 1}, kNew{2, 2, 2, 2};

TEST(SetData, NodeLocalUntilTheFirstReplicaThenOnTheReplicas) {
  // No replicas yet: node-local, across restarts, as before.
  mddb_recid_t kept = create(0, kOld);
  ASSERT_NE(kept, 0);
  ASSERT_EQ(commit(0, {kept}), 0);
  mddb_recid_t dropped = create(0, kNew);
  ASSERT_NE(dropped, 0);
  mdkey_t key = 0;
  ASSERT_EQ(add_name(0, 0, "/dev/dsk/c1t0d0s0", 0, &key), 0);
  ASSERT_EQ(mddrv::mddb_restart(), 0);
  const std::map<mddb_recid_t, Bytes> committed{{kept, kOld}};
  EXPECT_EQ(records(0), committed);
  const std::vector<std::string> named{std::to_string(key) + " /dev/dsk/c1t0d0s0"};
  EXPECT_EQ(names(0, 0), named);

  // The first replica takes them along.
  Disk a = make_disk("c1t0d0");
  ASSERT_EQ(attach(a, 0), 0);
  EXPECT_EQ(records(0), committed);
  EXPECT_EQ(names(0, 0), named);
  // Forgotten with the database, and found again on the replica.
  ASSERT_EQ(mddrv::mddb_restart(), 0);
  EXPECT_TRUE(records(0).empty());
  EXPECT_TRUE(names(0, 0).empty());
  ASSERT_EQ(hand_over(a, 0), 0);
  EXPECT_EQ(records(0), committed);
  EXPECT_EQ(names(0, 0), named);

  // The last replica leaves them behind on the node.
  ASSERT_EQ(detach_first(0), 0);
  EXPECT_EQ(db_status(0), -1);
  ASSERT_EQ(mddrv::mddb_restart(), 0);
  EXPECT_EQ(records(0), committed);
  EXPECT_EQ(names(0, 0), named);
}

TEST(SetData, RestartReadsTheSetsAgainFromTheirReplicas) {
  Disk a = make_disk("c1t0d0"), b = make_disk("c1t1d0");
  ASSERT_EQ(attach(a, 1), 0);
  ASSERT_EQ(attach(b, 1), 0);
  mddb_recid_t one = create(1, kOld), two = create(1, kOld);
  ASSERT_EQ(commit(1, {one, two}), 0);
  mdkey_t key = 0;
  ASSERT_EQ(add_name(1, 0, "/dev/dsk/c1t0d0s7", 0, &key), 0);
  ASSERT_EQ(add_name(1, 2, "/dev/dsk/c4t0d0s7", key), 0);
  ASSERT_EQ(set_data(1, one, kNew), 0);  // memory only
  ASSERT_EQ(delete_record(1, two), 0);   // committed at once
  EXPECT_EQ(records(1), (std::map<mddb_recid_t, Bytes>{{one, kNew}}));

  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_EQ(records(1), (std::map<mddb_recid_t, Bytes>{{one, kOld}}));
  EXPECT_EQ(names(1, 2), std::vector<std::string>{std::to_string(key) + " /dev/dsk/c4t0d0s7"});
  EXPECT_EQ(db_status(1), 0);

  // What comes back is what the disks hold: with both gone there is nothing.
  ASSERT_EQ(disksim::set_fail(a.id, disksim::Fail::Io), 0);
  ASSERT_EQ(disksim::set_fail(b.id, disksim::Fail::Io), 0);
  ASSERT_EQ(mddrv::restart_driver(), 0);
  int code = 0;
  EXPECT_TRUE(records(1, &code).empty());
  EXPECT_EQ(code, MDE_DB_STALE);
  EXPECT_TRUE(names(1, 0, &code).empty());
  EXPECT_EQ(code, MDE_DB_STALE);
  EXPECT_EQ(db_status(1), MDDB_STAT_STALE);
}

// Replicas of set 1, how many of their disks fail, and what is left.
struct Loss {
  const char* label;
  int replicas;
  int failed;
  bool readable;
  bool changeable;
};

void PrintTo(const Loss& l, std::ostream* os) { *os << l.label; }

class LosingReplicas : public ::testing::TestWithParam<Loss> {};

TEST_P(LosingReplicas, DataStaysWhileAValidReplicaIsLeft) {
  const Loss& l = GetParam();
  std::vector<Disk> disks;
  for (int i = 0; i < l.replicas; ++i) {
    disks.push_back(make_disk("c1t" + std::to_string(i) + "d0"));
    ASSERT_EQ(attach(disks.back(), 1), 0);
  }
  mddb_recid_t id = create(1, kOld);
  ASSERT_EQ(commit(1, {id}), 0);
  mdkey_t key = 0;
  ASSERT_EQ(add_name(1, 0, "/dev/dsk/c1t0d0s7", 0, &key), 0);
  for (int i = 0; i < l.failed; ++i) ASSERT_EQ(disksim::set_fail(disks[i].id, disksim::Fail::Io), 0);

  // Another start of the node, handed the last replica's location only.
  ASSERT_EQ(mddrv::mddb_restart(), 0);
  ASSERT_EQ(hand_over(disks.back(), 1), 0);
  int rec_code = 0, name_code = 0;
  auto recs = records(1, &rec_code);
  auto entries = names(1, 0, &name_code);
  if (l.readable) {
    EXPECT_EQ(recs, (std::map<mddb_recid_t, Bytes>{{id, kOld}}));
    EXPECT_EQ(entries, std::vector<std::string>{std::to_string(key) + " /dev/dsk/c1t0d0s7"});
  } else {
    EXPECT_TRUE(recs.empty());
    EXPECT_TRUE(entries.empty());
  }
  EXPECT_EQ(rec_code, l.readable ? 0 : MDE_DB_STALE);
  EXPECT_EQ(name_code, l.readable ? 0 : MDE_DB_STALE);
  EXPECT_EQ(db_status(1), l.changeable ? 0 : MDDB_STAT_STALE);
  int change = commit(1, {id});
  int naming = add_name(1, 0, "/dev/dsk/c1t0d0s6");
  EXPECT_EQ(change, l.changeable ? 0 : MDE_DB_STALE);
  EXPECT_EQ(naming, l.changeable ? 0 : MDE_DB_STALE);
}

INSTANTIATE_TEST_SUITE_P(Cases, LosingReplicas,
                         ::testing::Values(Loss{"TwoOfTwoGood", 2, 0, true, true},
                                           Loss{"TwoOfThreeGood", 3, 1, true, true},
                                           Loss{"OneOfTwoGoodIsStale", 2, 1, true, false},
                                           Loss{"NoneGood", 2, 2, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SetData, WhatDoesNotFitTheReplicasIsRefusedAndChangesNothing) {
  Disk a = make_disk("c1t0d0");
  // 19 data blocks: two slots of 9 and 10 blocks, about 4.5 KB each.
  ASSERT_EQ(attach(a, 1, 20), 0);
  mddb_recid_t small = create(1, kOld);
  ASSERT_EQ(commit(1, {small}), 0);
  mddb_recid_t big = create(1, Bytes(3000, 7));  // 6000 bytes as text
  ASSERT_NE(big, 0);
  EXPECT_EQ(commit(1, {big}), MDE_DB_FULL);
  std::string long_path = "/dev/dsk/" + std::string(950, 'x');  // about 1000 bytes of image each
  for (int i = 0; i < 4; ++i) ASSERT_EQ(add_name(1, 0, long_path + std::to_string(i)), 0);
  EXPECT_EQ(add_name(1, 0, long_path + "4"), MDE_DB_FULL);
  // The replica still takes commits that fit.
  EXPECT_EQ(db_status(1), 0);
  ASSERT_EQ(set_data(1, small, kNew), 0);
  EXPECT_EQ(commit(1, {small}), 0);
  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_EQ(records(1), (std::map<mddb_recid_t, Bytes>{{small, kNew}}));
  EXPECT_EQ(names(1, 0).size(), 4u);
}

// ---- A process killed while it commits ----

// The commit of two records is stopped at a write to a replica: writes are
// counted as the driver reports them (every replica's image but its first
// block, then the first blocks one by one), and the process dies at write
// number kill_at. Once one replica holds the new image, it is the set's.
struct Cut {
  const char* label;
  int replicas;
  int kill_at;
  bool landed;  // the new image was complete on a replica
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.label; }

class CutCommit : public ::testing::TestWithParam<Cut> {};

int writes_seen = 0;
int kill_at_write = 0;

void count_write(bool) {
  if (writes_seen++ == kill_at_write) raise(SIGKILL);
}

TEST_P(CutCommit, LeavesTheOldOrTheNewRecordsWhole) {
  const Cut& cut = GetParam();
  std::vector<Disk> disks;
  for (int i = 0; i < cut.replicas; ++i) {
    disks.push_back(make_disk("c1t" + std::to_string(i) + "d0"));
    ASSERT_EQ(attach(disks.back(), 1), 0);
  }
  // Records large enough for an image of several blocks.
  const Bytes old_data(600, 1), new_data(600, 2);
  mddb_recid_t one = create(1, old_data), two = create(1, old_data);
  ASSERT_EQ(commit(1, {one, two}), 0);
  // A later commit so that both image slots of every replica hold an image.
  ASSERT_EQ(commit(1, {one, two}), 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (set_data(1, one, new_data) != 0 || set_data(1, two, new_data) != 0) _exit(10);
    kill_at_write = cut.kill_at;
    mddrv::mddb_set_write_observer(count_write);
    commit(1, {one, two});
    _exit(11);
  }
  ASSERT_EQ(mdsim::wait_status(pid), 128 + SIGKILL);
  const Bytes& expect = cut.landed ? new_data : old_data;

  // The node goes on from what the replicas hold: a later commit of another
  // record keeps the cut one's outcome.
  mddb_recid_t three = create(1, kOld);
  ASSERT_NE(three, 0);
  ASSERT_EQ(commit(1, {three}), 0);
  const std::map<mddb_recid_t, Bytes> want{{one, expect}, {two, expect}, {three, kOld}};
  ASSERT_EQ(mddrv::restart_driver(), 0);
  EXPECT_EQ(records(1), want);
  EXPECT_EQ(db_status(1), 0);
  // A node that starts afresh with one location finds the same.
  ASSERT_EQ(mddrv::mddb_restart(), 0);
  ASSERT_EQ(hand_over(disks.back(), 1), 0);
  EXPECT_EQ(records(1), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, CutCommit,
                         ::testing::Values(Cut{"OnlyReplicaHalfWritten", 1, 0, false},
                                           Cut{"FirstOfTwoHalfWritten", 2, 0, false},
                                           Cut{"BothOfTwoHalfWritten", 2, 1, false},
                                           Cut{"FirstOfTwoWritten", 2, 2, true},
                                           Cut{"FirstOfThreeWritten", 3, 3, true},
                                           Cut{"TwoOfThreeWritten", 3, 4, true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace

// ---- A disk that fails while the replicas are written together ----

namespace {

int failing_disk = -1;

void fail_disk_once(bool) {
  if (failing_disk < 0) return;
  EXPECT_EQ(disksim::set_fail(failing_disk, disksim::Fail::Io), 0);
  failing_disk = -1;
}

// Generation of the newest image on the replica at block 16 of the disk's
// slice 7; 0 when none reads.
uint64_t image_gen(const Disk& d) {
  mddrv::mddb::Replica r;
  r.path = disksim::block_path(d.name, 7);
  r.blk = 16;
  std::vector<int32_t> blocks;
  uint64_t gen = 0;
  std::string text;
  int slot = -1;
  if (mddrv::mddb::read_area(r, 1, blocks) != 0 || mddrv::mddb::read_image(r, 1, blocks, gen, text, slot) != 0)
    return 0;
  return gen;
}

TEST(SetData, ADiskFailingBetweenTheTwoHalvesOfACommitMissesItAlone) {
  std::vector<Disk> disks;
  for (int i = 0; i < 3; ++i) {
    disks.push_back(make_disk("c1t" + std::to_string(i) + "d0"));
    ASSERT_EQ(attach(disks.back(), 1), 0);
  }
  mddb_recid_t id = create(1, kOld);
  ASSERT_EQ(commit(1, {id}), 0);
  ASSERT_EQ(commit(1, {id}), 0);
  uint64_t before = image_gen(disks[0]);
  ASSERT_NE(before, 0u);

  // The second disk fails once every body is on the disks, before the
  // first blocks go out.
  ASSERT_EQ(set_data(1, id, kNew), 0);
  failing_disk = disks[1].id;
  mddrv::mddb_set_write_observer(fail_disk_once);
  int rc = commit(1, {id});
  mddrv::mddb_set_write_observer(nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(records(1), (std::map<mddb_recid_t, Bytes>{{id, kNew}}));
  ASSERT_EQ(disksim::set_fail(disks[1].id, disksim::Fail::None), 0);
  // The others took the new image; the failed one kept its old one whole.
  EXPECT_EQ(image_gen(disks[0]), before + 1);
  EXPECT_EQ(image_gen(disks[2]), before + 1);
  EXPECT_EQ(image_gen(disks[1]), before);

  // A node handed a good replica reads the new records and brings the
  // one that missed the commit up to date.
  ASSERT_EQ(mddrv::mddb_restart(), 0);
  ASSERT_EQ(hand_over(disks[0], 1), 0);
  EXPECT_EQ(records(1), (std::map<mddb_recid_t, Bytes>{{id, kNew}}));
  EXPECT_GT(image_gen(disks[1]), before);
  ASSERT_EQ(mddrv::mddb_restart(), 0);
  ASSERT_EQ(hand_over(disks[1], 1), 0);
  EXPECT_EQ(records(1), (std::map<mddb_recid_t, Bytes>{{id, kNew}}));
}

}  // namespace
