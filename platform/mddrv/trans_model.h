// What the trans module knows of a set's trans units besides their records:
// which devices they use as master or log, the parent of a shared log, the
// file system mounted on a unit, and the log detach that waits for its
// unmount.
//
// A forced detach of the log of a unit whose file system is mounted is
// postponed: the unit is marked detaching and the request answered EBUSY.
// The detach happens at the first look at the set's trans units once that
// file system is no longer mounted (unmounted, or the node restarted, which
// empties the mount table).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "trans_record.h"
#include "unit_store.h"

namespace mddrv {

bool trans_of(const Unit& u, TransLayout& out);

// How a trans unit other than except uses dev; user is that unit.
enum class TransRole { None, Master, Log };
TransRole trans_use(const SetUnits& s, dev_md_t dev, uint32_t except, uint32_t& user);

// Gives the metadevice log dev the parent its trans units make: none, or
// MD_MULTI_PARENT while any unit uses it (a log is shared from the first).
void refresh_log_parent(SetUnits& s, uint32_t setno, dev_md_t logdev);

// Whether a file system is mounted on one of the unit's block special files.
bool trans_unit_mounted(uint32_t setno, uint32_t unit);

// Carries out the postponed detaches of the set whose file systems are
// gone.
void settle_trans_detaches(uint32_t setno);

// The log of u goes now: the record says detached, the log's parent follows.
void trans_detach_now(SetUnits& s, uint32_t setno, Unit& u);

// After a trans unit was cleared (its record given): the parents below.
void trans_cleared(SetUnits& s, uint32_t setno, const Unit& gone);

// The trans requests; same contract as dispatch_request.
int trans_create(md_i_create_unit_t* p);   // MD_IOC_CREATE_UNIT of md_trans
int trans_attach(void* data);              // MD_IOC_TRANS_ATTACH
int trans_detach(void* data);              // MD_IOC_TRANS_DETACH
int trans_replace(md_replace_params_t* p); // MD_IOC_REPLACE_COMP of md_trans

// A trans unit's data goes to its master.
ssize_t trans_io(const Unit& u, bool write, void* data, size_t count, off_t offset);

// Sets what the driver reports of a trans unit's log (the log state for
// every unit on the same log), for tests and by hand. 0, ENXIO when mnum is
// no trans unit, or errno.
struct TransReport {
  std::optional<uint32_t> log_error, head, tail, resv, debug;
};
int set_trans_report(uint32_t mnum, const TransReport& r);

}  // namespace mddrv
