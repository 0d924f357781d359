// Control of the stand-in driver for tests and the mddrvctl command: the
// node's driver limits, and faults that make the driver answer a chosen
// request with a chosen error record, a refusal, or another version number.
// Both are node-wide state (MDDRV_STATE_DIR) and last until changed or
// until the node boots again (boot.h).
#pragma once

// Node-wide state of the stand-in driver.
#define MDDRV_STATE_DIR "/var/lib/mdsim/driver"

#include <cstdint>
#include <string>
#include <vector>

namespace mddrv {

struct Limits {
  unsigned long units = 128;  // units per set (MD_IOC_MAX_UNITS)
  unsigned long sets = 4;     // sets, the local set included (MD_IOC_MAX_SETS)
  unsigned long meds = 3;     // mediator hosts per set (MD_IOC_MAX_MEDS)
};
// The largest limits the unit and pool numbering can carry.
constexpr unsigned long kMaxUnitsLimit = 8192;
constexpr unsigned long kMaxSetsLimit = 32;
constexpr unsigned long kMaxMedsLimit = 3;

// The node's limits (the defaults when none were set). 0 or errno.
int read_limits(Limits& out);
// Sets them; EINVAL when a value is 0 (which the library reads as a failed
// request) or above its maximum.
int write_limits(const Limits& limits);

enum class FaultKind {
  Refuse,       // the request fails with errno `value`
  ErrorRecord,  // the request is accepted with this error record filled in
  Version,      // MD_IOC_VERSION answers `value`
};

struct Fault {
  unsigned long cmd = 0;
  FaultKind kind = FaultKind::Refuse;
  unsigned long value = 0;  // errno of a refusal, or the version answered
  uint32_t errclass = 0;    // error record: class, code and the arm's words
  uint32_t errnum = 0;      // (after the code, in the arm's order)
  uint32_t arm[3] = {0, 0, 0};
};

// The faults in force. 0 or errno (EIO for a damaged fault file).
int read_faults(std::vector<Fault>& out);
// Adds a fault, replacing one for the same request. EINVAL when the request
// is unknown, the errno is not 1 to 4095, an error record is asked of a
// request without one ([V] framing), or a version of another request.
int inject_fault(const Fault& fault);
// Clears the fault of one request, or every fault when cmd is 0.
int clear_faults(unsigned long cmd);

// Makes component comp (its index in the unit's component array) of a
// stripe fail, as an I/O error on its device does: it turns erred, and a
// spare of the unit's pool takes its place when one is available and large
// enough. 0, ENXIO when there is no such stripe or component, or errno.
int fail_unit_component(uint32_t mnum, uint32_t comp);

// One fault as the words mddrvctl reads ("MD_IOC_VERSION version 0x40002").
std::string format_fault(const Fault& fault);

}  // namespace mddrv
