// Start-up of the stand-in driver.
//
// The driver's live state (state.h) stands for kernel memory: it lasts while
// the node runs and is gone once the node boots again. A boot shows as the
// node's boot mark, a file under /run (a fresh tmpfs at every boot of a
// node) that holds a random boot id; the state records the id it was built
// for. When the two differ, or either is missing, the first access to the
// state boots the driver: everything the state held is dropped (the sets'
// in-core databases, the driver's memory, the sets taken, the limits and
// faults set by mddrvctl), and the only thing carried in is what the real
// driver gets from the kernel before any file system is read: the local
// set's replica locations in the "md:mddb_bootlist<n>" settings of
// /etc/system. The local set's database (its records, its name space) is
// read from those replicas at the first request that needs it; the
// locations of the location file follow when the library hands them over
// (meta_setup_db_locations), and a shared set's when it is taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mddrv {

// The node's boot mark.
constexpr char kBootMark[] = "/run/mddrv/boot";
// The kernel settings the driver reads at boot.
constexpr char kSystemFile[] = "/etc/system";

// One replica location of the boot list: "<driver>:<minor>:<first block>".
struct BootLocation {
  std::string drvnm;
  uint32_t mnum = 0;
  int32_t blk = 0;
};

// The locations that the settings "set md:mddb_bootlist<n>=\"...\"" of a
// system file give, lines 1 to 25 in order (a later setting of a line
// replaces an earlier one), each entry once, at most as many as a set can
// have. Comment lines ("*" or "#") and entries that do not parse are passed
// over, as the kernel passes over settings it cannot use.
std::vector<BootLocation> parse_boot_locations(const std::string& system_text);

// Boots the driver when the node has booted since its state was built.
// Called by every StateLock. 0 or errno.
int ensure_booted();

// Boots the driver now, as the node's next boot would (mddrvctl restart).
// 0 or errno.
int boot_driver();

}  // namespace mddrv
