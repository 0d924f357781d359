// The soft-partition module's handlers and the hooks the generic unit
// requests call for units of this module.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <metadisk.h>
#include "sp_record.h"
#include "unit_store.h"

namespace mddrv {

// The unit's record decoded as a soft partition; false when it is none.
bool sp_of(const Unit& u, SpLayout& out);

int sp_create_unit(md_i_create_unit_t* p);  // MD_IOC_CREATE_UNIT, module MD_SP
int sp_grow_unit(md_i_grow_unit_t* p);      // MD_IOC_GROW_UNIT, module MD_SP
int sp_set_status(md_sp_statusset_t* p);    // MD_IOC_SP_SET_STATUS

// Clearing soft partition self (its record u): the metadevice below, if
// any, gets new_parent. Refusals go into ep.
int sp_release_component(UnitCtx& c, const Unit& u, uint32_t self, md_parent_t new_parent, md_error_t* ep);

// The soft partition on dev, other than except. False when none is.
bool sp_device_user(const SetUnits& s, dev_md_t dev, uint32_t except, uint32_t& user);

// Reads and writes through a soft partition onto its component.
ssize_t sp_io(const Unit& u, bool write, char* buf, size_t count, uint64_t offset);

}  // namespace mddrv
