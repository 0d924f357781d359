// The program side of the plug-in binding: pointers, table and stubs.
#include "plxkx_binding.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

extern "C" {
// Connects the program to the cluster plug-in through pointers that start out null and must not be
// called before plxkx_bind_library has run. That function walks plxkx_bind_table and fills each
// pointer from the loaded library, or gives all of them stubs when loading, the handshake or a
// symbol lookup fails. Callers thus never meet a mixture of plug-in functions and stubs.
plxkx_version_fn plxkx_version;
plxkx_create_begin_fn plxkx_create_begin;
plxkx_create_end_fn plxkx_create_end;
plxkx_delete_begin_fn plxkx_delete_begin;
plxkx_delete_end_fn plxkx_delete_end;
plxkx_get_index_fn plxkx_get_index;
plxkx_add_hosts_fn plxkx_add_hosts;
plxkx_delete_hosts_fn plxkx_delete_hosts;
plxkx_get_primary_host_fn plxkx_get_primary_host;
plxkx_cmd_proxy_fn plxkx_cmd_proxy;
plxkx_getnodelist_fn plxkx_getnodelist;
plxkx_freenodelist_fn plxkx_freenodelist;
plxkx_binddevs_fn plxkx_binddevs;
plxkx_bindclusterdevs_fn plxkx_bindclusterdevs;
plxkx_gettransportbynode_fn plxkx_gettransportbynode;
plxkx_free_mdcerr_list_fn plxkx_free_mdcerr_list;
plxkx_property_get_fn plxkx_property_get;
plxkx_property_set_fn plxkx_property_set;
plxkx_get_services_fn plxkx_get_services;
plxkx_get_services_free_fn plxkx_get_services_free;
plxkx_suspend_fn plxkx_suspend;
plxkx_convert_cluster_path_fn plxkx_convert_cluster_path;
plxkx_convert_ctd_path_fn plxkx_convert_ctd_path;
plxkx_convert_path_free_fn plxkx_convert_path_free;
plxkx_notify_service_fn plxkx_notify_service;
plxkx_cm_nm2nid_fn plxkx_cm_nm2nid;
plxkx_cm_sr_nm2nid_fn plxkx_cm_sr_nm2nid;
plxkx_cm_nid2nm_fn plxkx_cm_nid2nm;
plxkx_cm_sr_nid2nm_fn plxkx_cm_sr_nid2nm;
plxkx_get_priv_ipaddr_fn plxkx_get_priv_ipaddr;
}

namespace {

// The generic stub, one instance per signature: touches no argument and
// reports that no plug-in is bound.
template <typename F>
struct Unbound;

template <typename R, typename... A>
struct Unbound<R (*)(A...)> {
  static R fn(A...) {
    // A stub for a void entry point just returns; the others yield PLXKX_UNBOUND and leave output
    // arguments unwritten.
    if constexpr (!std::is_void_v<R>) return static_cast<R>(PLXKX_UNBOUND);
  }
};

// The name/id conversions return their buffer, which callers may use: the
// stub hands it back unconverted rather than an unusable address.
template <>
struct Unbound<char* (*)(char*)> {
  static char* fn(char* buf) { return buf; }
};

// Without the plug-in a cluster path is its own conversion.
int copy_stub(const char* path, char** out) {
  // The caller gets its own copy, to be given back through plxkx_convert_path_free, whose stub
  // calls free to match strdup. When memory runs out, *out is null.
  char* copy = strdup(path);
  *out = copy;
  return copy ? PLXKX_OK : PLXKX_ERROR;
}

void release_stub(char* path) { free(path); }

// The argument only lets the compiler deduce the pointer's type; its value is not read. The cast
// gives all stubs one type for the table, and calls go through the slot's original type again.
template <typename F>
void (*stub_of(F*))(void) {
  return reinterpret_cast<void (*)(void)>(&Unbound<F>::fn);
}

// Slots have many different function pointer types, so the pointer's bytes are copied instead of
// assigned. The second overload takes the object pointer dlsym returns.
void store(void* slot, void (*fn)(void)) { std::memcpy(slot, &fn, sizeof fn); }
void store(void* slot, void* sym) { std::memcpy(slot, &sym, sizeof sym); }

// Overwrites every slot, including those already filled from the plug-in. The two path functions
// are picked by name because they need a working pair in place of their table stubs.
void fall_back() {
  for (const plxkx_bind_row_t* row = plxkx_bind_table; row->slot; ++row) {
    if (std::strcmp(row->name, "_plxkx_convert_cluster_path") == 0)
      store(row->slot, reinterpret_cast<void (*)(void)>(&copy_stub));
    else if (std::strcmp(row->name, "_plxkx_convert_path_free") == 0)
      store(row->slot, reinterpret_cast<void (*)(void)>(&release_stub));
    else
      store(row->slot, row->stub);
  }
}

}  // namespace

// Derives the exported name from the pointer's own: plxkx_suspend is looked up as
// "_plxkx_suspend". Renaming a pointer therefore changes the symbol required of the plug-in.
#define PLXKX_ROW(ptr) {"_" #ptr, &ptr, stub_of(&ptr)}

// Both walks over the table stop at the null slot, so the closing row must stay last.
extern "C" const plxkx_bind_row_t plxkx_bind_table[] = {
    PLXKX_ROW(plxkx_version),
    PLXKX_ROW(plxkx_create_begin),
    PLXKX_ROW(plxkx_create_end),
    PLXKX_ROW(plxkx_delete_begin),
    PLXKX_ROW(plxkx_delete_end),
    PLXKX_ROW(plxkx_get_index),
    PLXKX_ROW(plxkx_add_hosts),
    PLXKX_ROW(plxkx_delete_hosts),
    PLXKX_ROW(plxkx_get_primary_host),
    PLXKX_ROW(plxkx_cmd_proxy),
    PLXKX_ROW(plxkx_getnodelist),
    PLXKX_ROW(plxkx_freenodelist),
    PLXKX_ROW(plxkx_binddevs),
    PLXKX_ROW(plxkx_bindclusterdevs),
    PLXKX_ROW(plxkx_gettransportbynode),
    PLXKX_ROW(plxkx_free_mdcerr_list),
    PLXKX_ROW(plxkx_property_get),
    PLXKX_ROW(plxkx_property_set),
    PLXKX_ROW(plxkx_get_services),
    PLXKX_ROW(plxkx_get_services_free),
    PLXKX_ROW(plxkx_suspend),
    PLXKX_ROW(plxkx_convert_cluster_path),
    PLXKX_ROW(plxkx_convert_ctd_path),
    PLXKX_ROW(plxkx_convert_path_free),
    PLXKX_ROW(plxkx_notify_service),
    PLXKX_ROW(plxkx_cm_nm2nid),
    PLXKX_ROW(plxkx_cm_sr_nm2nid),
    PLXKX_ROW(plxkx_cm_nid2nm),
    PLXKX_ROW(plxkx_cm_sr_nid2nm),
    PLXKX_ROW(plxkx_get_priv_ipaddr),
    {nullptr, nullptr, nullptr},
};

extern "C" int plxkx_bind_library(void) {
  // The first pointer shows that an earlier call has filled the table, and nothing is loaded
  // again.
  if (plxkx_version) return PLXKX_OK;
  // The plug-in stays loaded for the life of the process.
  void* lib = dlopen(PLXKX_LIBRARY_PATH, RTLD_LAZY);
  if (!lib) {
    fall_back();
    return PLXKX_UNBOUND;
  }
  // A plug-in without a handshake is taken as it is.
  if (auto* handshake = reinterpret_cast<int (*)(void)>(dlsym(lib, "_bind_library"))) {
    // Runs before any entry point is looked up; a non-zero answer refuses the binding.
    if (handshake() != 0) {
      fall_back();
      return PLXKX_UNBOUND;
    }
  }
  for (const plxkx_bind_row_t* row = plxkx_bind_table; row->slot; ++row) {
    void* sym = dlsym(lib, row->name);
    // Stored before it is tested: a null written here is replaced at once by fall_back, so no
    // pointer stays null on return.
    store(row->slot, sym);
    if (!sym) {
      fall_back();
      return PLXKX_ERROR;
    }
  }
  return PLXKX_OK;
}
