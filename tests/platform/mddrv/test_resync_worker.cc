// The resync worker: jobs of a registered kind are stepped through at the
// node's pace, exactly once over their blocks, by a worker process that
// starts by itself; progress stays in the set's database across a restart
// of the driver; a failing step abandons the job, a cleared unit drops it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "noderoot.h"
#include "resync_worker.h"
#include "unit_fixture.h"
#include "unit_store.h"
#include "userrec.h"

namespace {

using namespace unittest;

constexpr minor_t kD10 = 10;
constexpr char kKind[] = "test_count";

// The test kind counts its steps in the record's first word and the blocks
// gone through in its user flags; a non-zero arg is a block whose step
// fails. Its finish leaves 1 (done) or 2 (abandoned) in the state word.
uint8_t* rec_of(mddrv::UnitCtx& c, uint32_t unit) {
  auto it = c.units.units.find(unit);
  return it == c.units.units.end() || it->second.rec.empty() ? nullptr : it->second.rec.data();
}
int count_step(mddrv::UnitCtx& c, const mddrv::ResyncJob& j, uint64_t from, uint64_t count) {
  uint8_t* rec = rec_of(c, j.unit);
  if (rec == nullptr) return ENXIO;
  if (j.arg != 0 && j.arg >= from && j.arg < from + count) return EIO;
  md_be32_put(rec, 0, md_be32_get(rec, 0) + 1);
  md_be32_put(rec, MD_UN_USER_FLAGS_OFF, md_be32_get(rec, MD_UN_USER_FLAGS_OFF) + static_cast<uint32_t>(count));
  return 0;
}
void count_finish(mddrv::UnitCtx& c, const mddrv::ResyncJob& j, bool ok) {
  if (uint8_t* rec = rec_of(c, j.unit)) md_be32_put(rec, MD_UN_STATE_OFF, ok ? 1 : 2);
}

struct Seen {
  uint32_t steps, blocks, state;
};
Seen seen() {
  Bytes rec = get(kD10);
  return {be32(rec, 0), be32(rec, MD_UN_USER_FLAGS_OFF), be32(rec, MD_UN_STATE_OFF)};
}

std::vector<mddrv::ResyncJob> jobs() {
  md_error_t e{};
  int rc = 0;
  const mddrv::SetUnits* s = mddrv::read_units(&e, 0, rc);
  return s == nullptr ? std::vector<mddrv::ResyncJob>{} : s->jobs;
}

void start(uint64_t total, uint32_t arg = 0) {
  md_error_t e{};
  mddrv::ResyncJob j;
  j.unit = kD10;
  j.kind = kKind;
  j.arg = arg;
  j.total = total;
  ASSERT_EQ(mddrv::with_units(&e, 0, true, [&](mddrv::UnitCtx& c) {
              mddrv::add_resync_job(c, j);
              return 0;
            }),
            0);
}

bool wait_for_no_jobs() {
  for (int i = 0; i < 200; ++i) {
    if (jobs().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ResyncWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    mddrv::register_resync_kind(kKind, count_step, count_finish);
    Slice a = new_slice(0, "c1t0d0");
    ASSERT_EQ(create(kD10, stripe_record(kD10, {{32, 2000, {comp_of(a)}}})), "ok");
  }
  // Holding the worker's lock keeps any worker from starting: the test
  // steps the jobs itself.
  void hold_worker_lock() {
    held_ = open(mddrv::kResyncWorkerLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held_, 0);
    ASSERT_EQ(flock(held_, LOCK_EX | LOCK_NB), 0);
  }
  void release_worker_lock() {
    close(held_);
    held_ = -1;
  }
  int held_ = -1;
};

TEST_F(ResyncWorker, AWorkerStartsByItselfAndStepsThroughTheJobOnceAtThePace) {
  ASSERT_EQ(mddrv::write_resync_pace(1000), 0);
  start(2500);
  ASSERT_TRUE(wait_for_no_jobs());
  Seen s = seen();
  // 100 blocks per tenth of a second: 25 steps, every block once.
  EXPECT_EQ(s.steps, 25u);
  EXPECT_EQ(s.blocks, 2500u);
  EXPECT_EQ(s.state, 1u);
  // Its worker gave its lock up once the job was done.
  int fd = open(mddrv::kResyncWorkerLock, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  bool free_again = false;
  for (int i = 0; i < 100 && !free_again; ++i) {
    free_again = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!free_again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
  EXPECT_TRUE(free_again);
}

TEST_F(ResyncWorker, ProgressStaysInTheSetsDatabaseAcrossARestartAndGoesOnFromThere) {
  hold_worker_lock();
  ASSERT_EQ(mddrv::write_resync_pace(1000), 0);
  start(1000);
  EXPECT_EQ(mddrv::resync_round(100), 1);
  EXPECT_EQ(mddrv::resync_round(100), 1);
  ASSERT_EQ(mddrv::restart_driver(), 0);
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].done, 200u);
  // Stopped, a round leaves the job where it is.
  ASSERT_EQ(mddrv::write_resync_pace(0), 0);
  EXPECT_EQ(mddrv::resync_round(100), 1);
  EXPECT_EQ(jobs()[0].done, 200u);
  ASSERT_EQ(mddrv::write_resync_pace(1000), 0);
  release_worker_lock();
  // The first read of the set's units after the driver starts again finds
  // the job and starts a worker: nobody kicks it.
  ASSERT_EQ(mddrv::restart_driver(), 0);
  ASSERT_TRUE(wait_for_no_jobs());
  Seen s = seen();
  EXPECT_EQ(s.steps, 10u);
  EXPECT_EQ(s.blocks, 1000u);
  EXPECT_EQ(s.state, 1u);
}

TEST_F(ResyncWorker, AFailingStepAbandonsTheJobAndAClearedUnitDropsIt) {
  hold_worker_lock();
  ASSERT_EQ(mddrv::write_resync_pace(1000), 0);
  start(1000, 150);
  EXPECT_EQ(mddrv::resync_round(100), 1);
  EXPECT_EQ(mddrv::resync_round(100), 0);
  Seen s = seen();
  EXPECT_EQ(s.blocks, 100u);
  EXPECT_EQ(s.state, 2u);
  start(1000);
  ASSERT_EQ(clear(kD10), "ok");
  EXPECT_EQ(mddrv::resync_round(100), 0);
  EXPECT_TRUE(jobs().empty());
}

TEST(ResyncJobs, DamagedJobLinesAreRefused) {
  std::vector<mddrv::ResyncJob> out;
  ASSERT_TRUE(mddrv::parse_resync_jobs({"10 md_mirror 2 4000 100 job", "11 md_raid 0 10 10 job"}, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(mddrv::resync_lines(out), (std::vector<std::string>{"10 md_mirror 2 4000 100 job", "11 md_raid 0 10 10 job"}));
  for (const char* bad : {"10 md_mirror 2 4000 4001 job", "10 md_mirror 2 4000 100", "8192 md_mirror 0 1 0 job",
                          "10 md_mirror 4294967296 1 0 job", "x md_mirror 0 1 0 job", "10 md_mirror 0 -1 0 job"})
    EXPECT_FALSE(mddrv::parse_resync_jobs({bad}, out)) << bad;
  EXPECT_FALSE(mddrv::parse_resync_jobs({"10 k 0 5 0 job", "10 k 1 6 0 job"}, out)) << "one job per unit and kind";
}

}  // namespace
