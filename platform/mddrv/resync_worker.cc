// The node's resync worker: jobs in the sets' databases, the kinds'
// registry, the worker process and its pace.
#include "resync_worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>

#include "mddrv_ctl.h"
#include "setdata.h"
#include "state.h"
#include "unit_reply.h"
#include "unit_store.h"

namespace mddrv {

const char kResyncSection[] = "resync";
const char kResyncWorkerLock[] = "/run/mddrv/resync.lock";

namespace {

// On /run, a fresh tmpfs at every boot: no worker survives a boot.
constexpr char kWorkerDir[] = "/run/mddrv";
constexpr char kPaceKind[] = "pace";
constexpr int kPaceVersion = 1;
constexpr unsigned kTickMs = 100;
// Far above any descriptor the process inherited: nothing it inherited
// closes the worker's lock by accident.
constexpr int kWorkerFdFloor = 900;

struct Kind {
  ResyncStep step = nullptr;
  ResyncFinish finish = nullptr;
};

std::map<std::string, Kind>& kinds() {
  static std::map<std::string, Kind> k;
  return k;
}

bool word64(const std::string& w, uint64_t& out) {
  unsigned long v = 0;
  if (!parse_number(w, ~0UL, v)) return false;
  out = v;
  return true;
}

// The descriptor of the worker lock, held (true) or not to be had.
int try_worker_lock(bool& held) {
  held = false;
  mkdir(kWorkerDir, 0755);
  int fd = open(kResyncWorkerLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) held = true;
  return fd;
}

// Gives the worker lock up under the driver lock when no job is left, so
// that a job added later finds no worker and starts one.
bool any_jobs_or_release(int lockfd) {
  SetData data;
  if (data.error()) return true;
  for (uint32_t setno : data.set_numbers()) {
    if (data.refusal(setno, true) != 0) continue;
    if (!data.section(setno, kResyncSection).empty()) return true;
  }
  flock(lockfd, LOCK_UN);
  return false;
}

[[noreturn]] void worker_main(int lockfd) {
  register_resync_kinds();
  for (;;) {
    int left = resync_round(kTickMs);
    if (left == 0 && !any_jobs_or_release(lockfd)) _exit(0);
    struct timespec ts{0, static_cast<long>(kTickMs) * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

void register_resync_kind(const std::string& kind, ResyncStep step, ResyncFinish finish) {
  kinds()[kind] = Kind{step, finish};
}

bool parse_resync_jobs(const std::vector<std::string>& lines, std::vector<ResyncJob>& out) {
  out.clear();
  for (const std::string& line : lines) {
    auto w = split_words(line);
    ResyncJob j;
    uint64_t unit = 0, arg = 0;
    if (w.size() != 6 || !word64(w[0], unit) || unit >= kMaxUnitsLimit || w[1].empty() || w[1].size() > 32 ||
        !word64(w[2], arg) || arg > 0xffffffffULL || !word64(w[3], j.total) || !word64(w[4], j.done) ||
        j.done > j.total || w[5] != "job")
      return false;
    j.unit = static_cast<uint32_t>(unit);
    j.kind = w[1];
    j.arg = static_cast<uint32_t>(arg);
    for (const ResyncJob& o : out)
      if (o.unit == j.unit && o.kind == j.kind) return false;
    out.push_back(std::move(j));
  }
  return true;
}

std::vector<std::string> resync_lines(const std::vector<ResyncJob>& jobs) {
  std::vector<std::string> lines;
  for (const ResyncJob& j : jobs) {
    std::string line = std::to_string(j.unit);
    for (const std::string& w : {j.kind, std::to_string(j.arg), std::to_string(j.total), std::to_string(j.done)}) {
      line += ' ';
      line += w;
    }
    line += " job";
    lines.push_back(std::move(line));
  }
  return lines;
}

void add_resync_job(UnitCtx& c, const ResyncJob& job) {
  auto& jobs = c.units.jobs;
  auto it = std::find_if(jobs.begin(), jobs.end(),
                         [&](const ResyncJob& j) { return j.unit == job.unit && j.kind == job.kind; });
  if (it != jobs.end()) *it = job;
  else jobs.push_back(job);
  c.changed = true;
}

void drop_resync_jobs(UnitCtx& c, uint32_t unit) {
  auto& jobs = c.units.jobs;
  auto before = jobs.size();
  jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [&](const ResyncJob& j) { return j.unit == unit; }),
             jobs.end());
  if (jobs.size() != before) c.changed = true;
}

const ResyncJob* find_resync_job(const SetUnits& s, uint32_t unit, const std::string& kind) {
  for (const ResyncJob& j : s.jobs)
    if (j.unit == unit && j.kind == kind) return &j;
  return nullptr;
}

void resync_kick() {
  bool held = false;
  int fd = try_worker_lock(held);
  if (fd < 0) return;
  if (!held) {
    close(fd);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The middle process: a session of its own, then gone, so that the
    // worker belongs to the node and not to the program that kicked it.
    setsid();
    pid_t w = fork();
    if (w != 0) _exit(w < 0 ? 1 : 0);
    int keep = fcntl(fd, F_DUPFD_CLOEXEC, kWorkerFdFloor);
    if (keep < 0) _exit(1);
    int null = open("/dev/null", O_RDWR);
    for (int std = 0; std < 3; ++std)
      if (null >= 0) dup2(null, std);
    close_range(3, static_cast<unsigned>(keep) - 1, 0);
    close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
    for (int sig : {SIGINT, SIGHUP, SIGPIPE, SIGTERM}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    worker_main(keep);
  }
  // The worker holds the lock through its own descriptor.
  close(fd);
  if (pid > 0)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int read_resync_pace(uint64_t& out) {
  out = kDefaultPace;
  StateLock lock(false);
  if (lock.error()) return lock.error();
  std::vector<std::string> lines;
  int rc = read_state(kPaceKind, kPaceVersion, lines);
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  uint64_t v = 0;
  if (lines.size() != 1 || !word64(lines[0], v) || v > kMaxPace) return EIO;
  out = v;
  return 0;
}

int write_resync_pace(uint64_t blocks_per_second) {
  if (blocks_per_second > kMaxPace) return EINVAL;
  StateLock lock(true);
  if (lock.error()) return lock.error();
  return write_state(kPaceKind, kPaceVersion, {std::to_string(blocks_per_second)});
}

int resync_round(unsigned tick_ms) {
  register_resync_kinds();
  uint64_t pace = 0;
  if (int rc = read_resync_pace(pace)) {
    errno = rc;
    return -1;
  }
  std::vector<uint32_t> sets;
  {
    SetData data;
    if (data.error()) {
      errno = data.error();
      return -1;
    }
    for (uint32_t setno : data.set_numbers())
      if (data.refusal(setno, true) == 0 && !data.section(setno, kResyncSection).empty()) sets.push_back(setno);
  }
  uint64_t budget = std::max<uint64_t>(1, pace * tick_ms / 1000);
  int left = 0;
  for (uint32_t setno : sets) {
    md_error_t e{};
    with_units(&e, setno, true, [&](UnitCtx& c) {
      // A finish may start a job of its own (the next submirror): those
      // land in c.units.jobs while the old ones are gone through.
      std::vector<ResyncJob> cur = std::move(c.units.jobs), next;
      c.units.jobs.clear();
      for (const ResyncJob& j : cur) {
        auto k = kinds().find(j.kind);
        bool gone = c.units.units.count(j.unit) == 0 || k == kinds().end();
        if (!gone && pace == 0) {
          next.push_back(j);
          continue;
        }
        ResyncJob step = j;
        int err = gone ? ENXIO : 0;
        if (err == 0 && step.done < step.total) {
          uint64_t count = std::min(budget, step.total - step.done);
          err = k->second.step(c, step, step.done, count);
          if (err == 0) step.done += count;
        }
        if (err != 0 || step.done >= step.total) {
          if (!gone) k->second.finish(c, step, err == 0);
        } else {
          next.push_back(step);
        }
      }
      for (const ResyncJob& j : c.units.jobs) {
        auto same = std::find_if(next.begin(), next.end(),
                                 [&](const ResyncJob& n) { return n.unit == j.unit && n.kind == j.kind; });
        if (same != next.end()) *same = j;
        else next.push_back(j);
      }
      c.units.jobs = std::move(next);
      c.changed = true;
      left += static_cast<int>(c.units.jobs.size());
      return 0;
    });
  }
  return left;
}

}  // namespace mddrv
