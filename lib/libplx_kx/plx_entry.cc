// The plug-in's handshake, version, and service properties and status.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "plx_internal.h"

// Each entry point has exactly the type the binding layer's pointer has.
#define PLX_SAME_TYPE(name) \
  static_assert(std::is_same_v<decltype(&_##name), name##_fn>, #name " differs from its pointer type")
// Checked while compiling: a signature changed without its _fn type, or the reverse, stops the
// build, where a call through the pointer would otherwise pass mismatched arguments.
PLX_SAME_TYPE(plxkx_version);
PLX_SAME_TYPE(plxkx_create_begin);
PLX_SAME_TYPE(plxkx_create_end);
PLX_SAME_TYPE(plxkx_delete_begin);
PLX_SAME_TYPE(plxkx_delete_end);
PLX_SAME_TYPE(plxkx_get_index);
PLX_SAME_TYPE(plxkx_add_hosts);
PLX_SAME_TYPE(plxkx_delete_hosts);
PLX_SAME_TYPE(plxkx_get_primary_host);
PLX_SAME_TYPE(plxkx_cmd_proxy);
PLX_SAME_TYPE(plxkx_getnodelist);
PLX_SAME_TYPE(plxkx_freenodelist);
PLX_SAME_TYPE(plxkx_binddevs);
PLX_SAME_TYPE(plxkx_bindclusterdevs);
PLX_SAME_TYPE(plxkx_gettransportbynode);
PLX_SAME_TYPE(plxkx_free_mdcerr_list);
PLX_SAME_TYPE(plxkx_property_get);
PLX_SAME_TYPE(plxkx_property_set);
PLX_SAME_TYPE(plxkx_get_services);
PLX_SAME_TYPE(plxkx_get_services_free);
PLX_SAME_TYPE(plxkx_suspend);
PLX_SAME_TYPE(plxkx_convert_cluster_path);
PLX_SAME_TYPE(plxkx_convert_ctd_path);
PLX_SAME_TYPE(plxkx_convert_path_free);
PLX_SAME_TYPE(plxkx_notify_service);
PLX_SAME_TYPE(plxkx_cm_nm2nid);
PLX_SAME_TYPE(plxkx_cm_sr_nm2nid);
PLX_SAME_TYPE(plxkx_cm_nid2nm);
PLX_SAME_TYPE(plxkx_cm_sr_nid2nm);
PLX_SAME_TYPE(plxkx_get_priv_ipaddr);

namespace plx {

// On success the caller owns the list and releases it with kxconf_free_ds_config. A null set and a
// failed lookup both give null, which find_prop accepts.
kxconf_ds_t* service_config(const char* set) {
  kxconf_ds_t* ds = nullptr;
  if (!set || kxconf_get_ds_config(set, KXCONF_DS_BY_NAME, &ds) != 0) {
    kxconf_free_ds_config(ds);
    return nullptr;
  }
  return ds;
}

// The result points into ds, so it must be copied before the configuration is freed. Null means
// either no such property or one without a value.
const char* find_prop(const kxconf_ds_t* ds, const char* name) {
  for (const kxconf_prop_t* p = ds ? ds->ds_props : nullptr; p; p = p->kp_next)
    if (p->kp_name && std::strcmp(p->kp_name, name) == 0) return p->kp_value;
  return nullptr;
}

}  // namespace plx

namespace {

// A {name, null} vector for the switch-over calls.
struct OneName {
  char* v[2];
  // Only the pointer is stored, so name must outlive the vector; a null name makes the vector
  // empty.
  explicit OneName(const char* name) : v{const_cast<char*>(name), nullptr} {}
};

}  // namespace

extern "C" {

// Without extern, a const at namespace scope has internal linkage in C++, and the dlsym in
// _plxkx_version could not find it.
PLX_EXPORT extern const int32_t _lib_version = 1;

PLX_EXPORT int _bind_library(void) {
  // The handle stays open for the life of the process.
  return kxconf_cltr_openhandle(nullptr) == 0 ? PLXKX_OK : PLXKX_ERROR;
}

PLX_EXPORT int _plxkx_version(plxkx_version_t* version) {
  // The level comes from the versioned file itself; the handle is kept.
  void* lib = dlopen(PLXKX_LIBRARY_PATH ".1", RTLD_LAZY);
  if (!lib) return PLXKX_ERROR;
  const auto* level = static_cast<const int32_t*>(dlsym(lib, "_lib_version"));
  if (!level) return PLXKX_ERROR;
  // Filled only after both lookups succeeded, so an error leaves the caller's record as it was.
  version->major = 3;
  version->minor = 0;
  version->library_level = *level;
  return PLXKX_OK;
}

PLX_EXPORT int _plxkx_suspend(const char* set) {
  OneName names(set);
  return set && kxswitch_take_service_offline(names.v) == 0 ? PLXKX_OK : PLXKX_ERROR;
}

PLX_EXPORT int _plxkx_property_get(const char* set, const char* prop, char** value) {
  *value = nullptr;
  kxconf_ds_t* ds = plx::service_config(set);
  const char* v = prop ? plx::find_prop(ds, prop) : nullptr;
  // Copied while ds is still held, since v points into it. A missing service, a missing property
  // and a failed strdup all leave copy null and end as one error; an empty value still succeeds.
  char* copy = v ? strdup(v) : nullptr;
  kxconf_free_ds_config(ds);
  if (!copy) return PLXKX_ERROR;
  *value = copy;
  return PLXKX_OK;
}

PLX_EXPORT int _plxkx_property_set(const char* set, const char* prop, const char* value) {
  if (!set || !prop || !value) return PLXKX_ERROR;
  kxconf_prop_t p{const_cast<char*>(prop), const_cast<char*>(value), nullptr};
  return kxconf_change_ds(set, nullptr, 0, nullptr, 0, &p, nullptr) == 0 ? PLXKX_OK : PLXKX_ERROR;
}

PLX_EXPORT int _plxkx_get_services(char*** names) {
  *names = nullptr;
  kxconf_ds_t* list = nullptr;
  if (kxconf_get_ds_config(kSetClass, KXCONF_DS_BY_CLASS, &list) != 0) {
    kxconf_free_ds_config(list);
    return PLXKX_ERROR;
  }
  size_t n = 0;
  for (kxconf_ds_t* ds = list; ds; ds = ds->ds_next) ++n;
  // The extra zeroed slot keeps the vector null-terminated throughout the filling; with no
  // services it holds just that null.
  auto** v = static_cast<char**>(calloc(n + 1, sizeof(char*)));
  bool ok = v != nullptr;
  size_t i = 0;
  // A failed strdup leaves null in its slot and stops the loop, so the clean-up walk ends there:
  // if the second of three fails, v[0] is freed and v[1] ends the walk.
  for (kxconf_ds_t* ds = list; ok && ds; ds = ds->ds_next) ok = (v[i++] = strdup(ds->ds_name)) != nullptr;
  kxconf_free_ds_config(list);
  if (!ok) {
    _plxkx_get_services_free(v);
    return PLXKX_ERROR;
  }
  *names = v;
  return PLXKX_OK;
}

PLX_EXPORT int _plxkx_get_services_free(char** names) {
  if (names) {
    for (char** p = names; *p; ++p) free(*p);
    free(names);
  }
  return PLXKX_OK;
}

PLX_EXPORT int _plxkx_notify_service(const char* set, int what) {
  // Handled first, as closing needs neither a set name nor a status.
  if (what == PLXKX_NOTIFY_CLOSE) {
    kxconf_cltr_releasehandle(nullptr);
    return PLXKX_OK;
  }
  kxstat_ds_t* status = nullptr;
  if (!set || kxstat_get_ds_status(set, &status) != 0) return PLXKX_ERROR;
  // Stays an error for a value of what that neither branch below handles.
  int rc = PLXKX_ERROR;
  OneName names(set);
  if (what == PLXKX_NOTIFY_TAKEOVER) {
    int self;
    char* name = nullptr;
    if (kxconf_get_nodeid(nullptr, &self) == 0 && kxconf_get_nodename(self, &name) == 0 &&
        kxswitch_switch_service(names.v, name) == 0)
      rc = PLXKX_OK;
    free(name);
  } else if (what == PLXKX_NOTIFY_RELEASE) {
    // A service already offline counts as released, without a switch call.
    if (status->ds_state == KXSTAT_DS_OFFLINE || kxswitch_take_service_offline(names.v) == 0) rc = PLXKX_OK;
  }
  kxstat_free_ds_status(status);
  return rc;
}

}  // extern "C"
