// Shared inside the plug-in.
#pragma once

#include <cstddef>

#include "kxsim.h"
#include "plx_kx.h"

#define PLX_EXPORT __attribute__((visibility("default")))

// The device-service class of disk sets.
inline constexpr const char* kSetClass = "plx";

// Functions of the program that loaded the plug-in, resolved at their first
// call. The record types stay opaque here.
extern "C" {
struct mdsetname_s;
struct mdsetname_s* metasetname(const char* sname, void* ep);
int meta_unlock(struct mdsetname_s* sp, void* ep);
}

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

}  // namespace plx
