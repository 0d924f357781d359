// Background resynchronisation: jobs that copy or rebuild a unit's blocks a
// step at a time, as a kernel thread of the driver would, for any module.
//
// A job is (set, unit, kind, total blocks, blocks done, the kind's own
// word). Jobs are a section of the set's database ("resync", one line per
// job), so they travel with the set and a node that boots again, or takes
// the set, resumes them where their last step left off. A module registers
// its kind with a step function (blocks [from, from + count) of the job)
// and a finish function (the job is over: done, or abandoned when a step
// failed or its unit went away); both run under the driver lock on the
// set's units (UnitCtx), and what they change commits with the job's
// progress.
//
// One worker process per node runs the jobs of every set: a detached
// process started when a job is added (or found), holding the flock of
// kWorkerLock while it runs so that no second one starts; it gives the
// flock up under the driver lock once no job is left, so a job added after
// that starts a new worker. Its pace (blocks per second, or stopped) is
// node-wide driver state that `mddrvctl pace` sets; a boot resets it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mddrv {

struct UnitCtx;
struct SetUnits;

struct ResyncJob {
  uint32_t unit = 0;   // unit number within the set
  std::string kind;    // a registered kind, by custom the module's name
  uint32_t arg = 0;    // the kind's own word (a submirror slot, a column)
  uint64_t total = 0;  // blocks to go through
  uint64_t done = 0;   // blocks gone through
};

// The job's step over blocks [from, from + count): 0, or an errno that
// abandons the job.
using ResyncStep = int (*)(UnitCtx& c, const ResyncJob& job, uint64_t from, uint64_t count);
// The job is over; ok is false when it was abandoned.
using ResyncFinish = void (*)(UnitCtx& c, const ResyncJob& job, bool ok);
// Registers a kind (again: replaces it). Modules register in
// register_resync_kinds (resync_kinds.cc), which every entry into the
// worker calls first.
void register_resync_kind(const std::string& kind, ResyncStep step, ResyncFinish finish);
void register_resync_kinds();

// The jobs section of a set's database and back; false for a damaged line.
extern const char kResyncSection[];
bool parse_resync_jobs(const std::vector<std::string>& lines, std::vector<ResyncJob>& out);
std::vector<std::string> resync_lines(const std::vector<ResyncJob>& jobs);

// Within a change of the set's units: starts the job (replacing one of the
// same unit and kind) or drops every job of a unit. The worker starts once
// the change has committed (with_units kicks it).
void add_resync_job(UnitCtx& c, const ResyncJob& job);
void drop_resync_jobs(UnitCtx& c, uint32_t unit);
// The unit's job of this kind, or null.
const ResyncJob* find_resync_job(const SetUnits& s, uint32_t unit, const std::string& kind);

// Starts the node's worker unless one runs. Safe under the driver lock.
void resync_kick();
// The file whose flock the running worker holds.
extern const char kResyncWorkerLock[];

// The worker's pace in blocks per second; 0 is stopped. The default when
// none was set is kDefaultPace.
constexpr uint64_t kDefaultPace = 4096;
constexpr uint64_t kMaxPace = 1u << 30;
int read_resync_pace(uint64_t& blocks_per_second);
int write_resync_pace(uint64_t blocks_per_second);

// One round of the worker: a step of every job of every set, as much as
// the pace gives for tick_ms milliseconds. Returns the number of jobs left
// (-1 with errno when the state cannot be read). For the worker and tests.
int resync_round(unsigned tick_ms);

}  // namespace mddrv
