// The driver's limits and injected faults, kept as node-wide state.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "mddrv_ctl.h"
#include <metadisk.h>
#include "requests.h"
#include "state.h"

namespace mddrv {
namespace {

const char kLimitsKind[] = "limits";
constexpr int kLimitsVersion = 1;
// Also the name of the state file under MDDRV_STATE_DIR that read_faults looks for with stat, so
// the two must stay in step.
const char kFaultsKind[] = "inject";
constexpr int kFaultsVersion = 1;

// Checked both before writing and after reading, so an out-of-range number gives EINVAL to the
// caller who sets it and EIO when it is found in the stored state.
bool limits_valid(const Limits& l) {
  return l.units >= 1 && l.units <= kMaxUnitsLimit && l.sets >= 1 && l.sets <= kMaxSetsLimit &&
         l.meds >= 1 && l.meds <= kMaxMedsLimit;
}

std::string hex(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", v);
  return buf;
}

// "<code> refuse <errno>" | "<code> version <v>" | "<code> mde <class> <code> <a1> <a2> <a3>"
std::string fault_line(const Fault& f) {
  switch (f.kind) {
    case FaultKind::Refuse: return hex(f.cmd) + " refuse " + std::to_string(f.value);
    case FaultKind::Version: return hex(f.cmd) + " version " + hex(f.value);
    case FaultKind::ErrorRecord:
      return hex(f.cmd) + " mde " + std::to_string(f.errclass) + " " + std::to_string(f.errnum) + " " +
             std::to_string(f.arm[0]) + " " + std::to_string(f.arm[1]) + " " + std::to_string(f.arm[2]);
  }
  return {};
}

// Applied to faults being injected and to those read back, so apply_fault in the dispatcher can
// rely on the pairing of kind and request.
bool fault_valid(const Fault& f) {
  const Request* r = find_request(f.cmd, nullptr);
  if (r == nullptr) return false;
  switch (f.kind) {
    case FaultKind::Refuse: return f.value >= 1 && f.value <= 4095;
    // The dispatcher writes this value through the caller's block as an md_i_version_t, which fits
    // only the version request.
    case FaultKind::Version: return f.cmd == MD_IOC_VERSION && f.value <= 0xffffffffUL;
    // A Value block has no md_error_t to fill in. MD_IOC_NOTIFY passes here although its block has
    // none either; the dispatcher then answers EIO.
    case FaultKind::ErrorRecord: return r->framing != Framing::Value;
  }
  return false;
}

// Reads back what fault_line writes. The word count must match the kind exactly: "0x10 mde 3 5 7 0
// 0" has seven words and gives class 3, code 5 and arm {7, 0, 0}, provided fault_valid accepts the
// request code.
bool parse_fault(const std::string& line, Fault& f) {
  auto w = split_words(line);
  if (w.size() < 3 || !parse_number(w[0], ~0UL, f.cmd)) return false;
  unsigned long v = 0;
  if (w[1] == "refuse" && w.size() == 3) {
    f.kind = FaultKind::Refuse;
    if (!parse_number(w[2], 4095, f.value)) return false;
  } else if (w[1] == "version" && w.size() == 3) {
    f.kind = FaultKind::Version;
    if (!parse_number(w[2], 0xffffffffUL, f.value)) return false;
  } else if (w[1] == "mde" && w.size() == 7) {
    f.kind = FaultKind::ErrorRecord;
    // Same order as fault_line prints them; changing one side alone would mix up the stored
    // fields.
    uint32_t* fields[] = {&f.errclass, &f.errnum, &f.arm[0], &f.arm[1], &f.arm[2]};
    for (int i = 0; i < 5; ++i) {
      if (!parse_number(w[2 + i], 0xffffffffUL, v)) return false;
      *fields[i] = static_cast<uint32_t>(v);
    }
  } else {
    return false;
  }
  return fault_valid(f);
}

// The caller holds the StateLock. No stored state means no faults; a single bad line fails the
// whole read with EIO, and out may then hold the faults before it.
int read_faults_locked(std::vector<Fault>& out) {
  out.clear();
  std::vector<std::string> lines;
  int rc = read_state(kFaultsKind, kFaultsVersion, lines);
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  for (const auto& line : lines) {
    Fault f;
    if (!parse_fault(line, f)) return EIO;
    out.push_back(f);
  }
  return 0;
}

int write_faults_locked(const std::vector<Fault>& faults) {
  // An empty list removes the state instead of storing no lines, which lets read_faults take its
  // path without a lock again.
  if (faults.empty()) return remove_state(kFaultsKind);
  std::vector<std::string> lines;
  for (const auto& f : faults) lines.push_back(fault_line(f));
  return write_state(kFaultsKind, kFaultsVersion, lines);
}

}  // namespace

int read_limits(Limits& out) {
  // Set first, so the caller has the default limits even when an error is returned.
  out = Limits{};
  StateLock lock(false);
  if (lock.error()) return lock.error();
  std::vector<std::string> lines;
  int rc = read_state(kLimitsKind, kLimitsVersion, lines);
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  // Parsed into a local copy: a limit without a line keeps its default, a repeated one takes the
  // last value, and out changes only once everything has passed.
  Limits l;
  for (const auto& line : lines) {
    auto w = split_words(line);
    unsigned long* field = nullptr;
    if (w.size() == 2 && w[0] == "units") field = &l.units;
    else if (w.size() == 2 && w[0] == "sets") field = &l.sets;
    else if (w.size() == 2 && w[0] == "meds") field = &l.meds;
    // The null test comes first, so w[1] is read only when the line has two words.
    if (field == nullptr || !parse_number(w[1], ~0UL, *field)) return EIO;
  }
  if (!limits_valid(l)) return EIO;
  out = l;
  return 0;
}

int write_limits(const Limits& limits) {
  if (!limits_valid(limits)) return EINVAL;
  StateLock lock(true);
  if (lock.error()) return lock.error();
  return write_state(kLimitsKind, kLimitsVersion,
                     {"units " + std::to_string(limits.units), "sets " + std::to_string(limits.sets),
                      "meds " + std::to_string(limits.meds)});
}

int read_faults(std::vector<Fault>& out) {
  // Every request asks; without a faults file there is nothing to read
  // consistently, and no lock is needed to know it. A file that is there
  // is read under the lock, after the boot check (a boot removes it).
  struct stat st;
  if (stat((std::string(MDDRV_STATE_DIR) + "/" + kFaultsKind).c_str(), &st) != 0 && errno == ENOENT) {
    out.clear();
    return 0;
  }
  StateLock lock(false);
  if (lock.error()) return lock.error();
  return read_faults_locked(out);
}

// Reading, changing and writing happen under one lock, so the list cannot change between the
// steps.
int inject_fault(const Fault& fault) {
  if (!fault_valid(fault)) return EINVAL;
  StateLock lock(true);
  if (lock.error()) return lock.error();
  std::vector<Fault> faults;
  if (int rc = read_faults_locked(faults)) return rc;
  // Keeps at most one fault per request code: a "refuse 5" followed by a "refuse 13" for the same
  // code leaves only the 13.
  std::erase_if(faults, [&](const Fault& f) { return f.cmd == fault.cmd; });
  faults.push_back(fault);
  return write_faults_locked(faults);
}

// A cmd of 0 stands for every fault. With a specific code, a damaged list is reported as EIO and
// left alone.
int clear_faults(unsigned long cmd) {
  StateLock lock(true);
  if (lock.error()) return lock.error();
  std::vector<Fault> faults;
  int rc = read_faults_locked(faults);
  // A damaged fault file can always be cleared as a whole.
  if (rc == EIO && cmd == 0) return remove_state(kFaultsKind);
  if (rc != 0) return rc;
  std::erase_if(faults, [&](const Fault& f) { return cmd == 0 || f.cmd == cmd; });
  return write_faults_locked(faults);
}

std::string format_fault(const Fault& fault) {
  const Request* r = find_request(fault.cmd, nullptr);
  std::string line = fault_line(fault);
  if (r == nullptr) return line;
  // The code printed by hex holds no space, so the first space ends it: "0x10 refuse 5" becomes
  // the request's name followed by " refuse 5".
  return r->name + line.substr(line.find(' '));
}

}  // namespace mddrv
