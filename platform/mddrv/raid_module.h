// The RAID module of the driver stand-in: its requests, the checks its
// columns pass, the data path with parity, and the background jobs
// (initialisation, column resync, parity regeneration) it gives the resync
// worker. The generic handlers route a RAID unit's requests here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "raid_record.h"
#include "unit_store.h"

namespace mddrv {

// The unit's stored record decoded as a RAID; false when it is none.
bool raid_of(const Unit& u, RaidLayout& out);

int raid_create(md_i_create_unit_t* p);        // MD_IOC_CREATE_UNIT
int raid_grow(md_i_grow_unit_t* p);            // MD_IOC_GROW_UNIT: columns concatenated
int raid_replace(md_replace_params_t* p);      // MD_IOC_REPLACE_COMP: replace and enable
int raid_set_params(md_raid_params_t* p);      // MD_IOC_SET_PARAMS
int raid_regen(void* data);                    // MD_IOC_REGEN
// MD_IOC_RESYNC_STATUS of a RAID unit of s.
void raid_status(const SetUnits& s, uint32_t unit, md_resync_ioctl_t* p);

// The RAID unit of s using dev as a column (except is passed over).
bool raid_device_user(const SetUnits& s, dev_md_t dev, uint32_t except, uint32_t& user);
// A RAID unit goes: the units below it lose their parent, its jobs go.
void raid_clear(UnitCtx& c, uint32_t unit);
// Column col of the RAID unit failed. False when the unit has no such column.
bool raid_fail_column(UnitCtx& c, uint32_t unit, uint32_t col);

// Reads and writes of a RAID unit's special files (like pread/pwrite).
ssize_t raid_io(minor_t mnum, bool write, void* buf, size_t count, off_t offset);

// Registers the module's job kinds with the resync worker.
void register_raid_kinds();

// The kinds' names.
extern const char kRaidInitJob[];
extern const char kRaidResyncJob[];
extern const char kRaidRegenJob[];

// Column I/O: len bytes at byte offset at of a column device (a slice, or
// a metadevice below). False when the device fails.
bool raid_col_io(dev_md_t dev, bool write, void* buf, size_t len, uint64_t at);
// Writes every column's pre-write header; false when one cannot be written.
bool raid_write_headers(const std::vector<uint8_t>& rec);

}  // namespace mddrv

namespace mddrv {

// Shared by create and attach: the checks of the record's columns from
// index from on; the smallest usable size of the original ones to *usablep.
int raid_check_columns(UnitCtx& c, const uint8_t* rec, const RaidLayout& l, uint32_t from, minor_t mnum,
                       uint64_t* usablep, md_error_t* ep);
// Clears the driver-owned bytes of a RAID record the library sent.
void clear_driver_owned_raid(std::vector<uint8_t>& rec);

// Helpers of the module's request files. The RAID unit of a request, or
// null with ep filled; whether a job runs on the unit; a column's or the
// unit's state with its time stamp; the column's own device back in place
// of the spare that stood in, which goes back to its pools in state.
Unit* raid_unit(UnitCtx& c, minor_t mnum, RaidLayout& l, md_error_t* ep);
bool raid_has_job(const SetUnits& s, uint32_t unit);
void raid_set_col_state(uint8_t* rec, uint32_t col, uint32_t state);
void raid_set_unit_state(uint8_t* rec, uint32_t state);
void raid_give_back_spare(UnitCtx& c, uint8_t* rec, const RaidLayout& l, uint32_t col, uint32_t state);

}  // namespace mddrv
