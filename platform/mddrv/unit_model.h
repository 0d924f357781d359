// What the unit and hot-spare modules know about a set's units besides
// their records: who uses a device, a unit's parent and its children, the
// pools' reference counts, and the slices behind the components.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unit_record.h"
#include "unit_store.h"

namespace mddrv {

// A device number of the metadisk driver (a metadevice).
bool is_meta_dev(dev_md_t dev);

// The unit's stored record decoded as a stripe; false when the unit is not
// a stripe with a valid record.
bool stripe_of(const Unit& u, StripeLayout& out);

// The request's module does not own the unit: the error each module gives.
int wrong_module(md_error_t* ep, const std::string& module, minor_t mnum);

// The unit of the set using dev as a component, or as the spare standing in
// for one; except is passed over. False when none does.
bool device_user(const SetUnits& s, dev_md_t dev, uint32_t except, uint32_t& user);
// Whether dev is a spare of any pool of the set.
bool is_spare(const SetUnits& s, dev_md_t dev);

// Number of units naming the pool.
uint32_t pool_refcount(const SetUnits& s, hsp_t id);

// Writes parent into the record of the metadevice dev of the set (when it
// is one of the set's units with a record).
void set_parent(SetUnits& s, uint32_t setno, dev_md_t dev, md_parent_t parent);

// The spare entries of every pool with this device number: their state.
void set_spare_state(SetUnits& s, dev_md_t dev, uint32_t state);

// Blocks of the slice behind a disk device number, read from its label
// through the disk services. 0, or errno (ENXIO: no such slice here).
int slice_blocks(dev_md_t dev, uint64_t& blocks);
// The block special file of a disk device number on this node, or "".
std::string slice_path(dev_md_t dev);

// Whether a process of this node holds one of the unit's special files open.
bool unit_is_open(minor_t mnum);

// Marks component comp of the stripe unit erred and, when the unit names a
// pool, puts an available spare of sufficient size in its place. Returns
// true when a spare now stands in.
bool fail_component(SetUnits& s, uint32_t unit, uint32_t comp);

}  // namespace mddrv
