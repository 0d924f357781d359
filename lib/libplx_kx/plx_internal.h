// Shared inside the plug-in.
#pragma once

#include <cstddef>
#include <string>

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

// The host database's official name for name, or empty.
std::string look_up(const char* name);

// The host names of nodes as _plxkx_gettransportbynode gives them, for one
// round of binding on every node: the files the host lookup reads are
// checked once, at construction, and names found since they last changed
// are reused.
class HostNames {
 public:
  HostNames();
  // The node's host name (free it), or null when it has none.
  char* transport(int nodeid);
  // The same for the node the framework calls name.
  char* transport_of(const char* name);
};

// Releases the configuration lock of the set in the hosting program.
void release_set_lock(const char* set);

// Frees a node-daemon record's strings and zeroes it.
void clear_record(mdc_err_t* rec);

// Moves a decoded reply into a record and frees the reply.
void store_bind_reply(mdc_err_t* rec, mdc_bind_res_t* reply);

// A client handle to a node daemon, with AUTH_SYS credentials of the
// calling process, lent to one caller at a time.
struct NodeHandle {
  char* host = nullptr;  // own copy
  CLIENT* cl = nullptr;
  int fd = -1;          // its connection, the same for the handle's life
  bool reused = false;  // kept from an earlier call
};

// Lends the kept handle to host (this node when host is null or empty), or
// makes a new one; false, with the creation error printed unless the daemon
// is just not registered there, when none can be made.
bool take_handle(const char* host, NodeHandle& h);
// Lends the kept handle to host only; false when none is kept.
bool take_kept_handle(const char* host, NodeHandle& h);
// Gives a handle back after a call that went through.
void keep_handle(NodeHandle& h);
// Closes a handle after a call that failed.
void drop_handle(NodeHandle& h);

// Binds the device trees on every online node and reports each node that
// failed, on standard output and in the system log.
void bind_all_and_report();

}  // namespace plx
