// Shared inside the plug-in.
#pragma once

#include <cstddef>

#include <cluster_framework.h>
#include "plx_kx.h"

#define PLX_EXPORT __attribute__((visibility("default")))

// The device-service class of disk sets.
inline constexpr const char* kSetClass = "plx";

namespace plx {

// The service's configuration record (null on failure); release it with
// kxconf_free_ds_config.
kxconf_ds_t* service_config(const char* set);

// The value of a property in a configuration record, or null; a view into
// the record.
const char* find_prop(const kxconf_ds_t* ds, const char* name);

// Rewrites a name buffer of cap bytes in place; unconvertible texts and
// results that do not fit stay as they were.
void name_to_id(char* buf, size_t cap);
void id_to_name(char* buf, size_t cap);

// Releases the configuration lock of the set in the hosting program.
void release_set_lock(const char* set);

// Frees a node-daemon record's strings and zeroes it.
void clear_record(mdc_err_t* rec);

// Binds the device trees on every online node and reports each node that
// failed, on standard output and in the system log.
void bind_all_and_report();

}  // namespace plx
