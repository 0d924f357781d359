// Entry points that are exported so that programs can bind the whole table,
// but whose work is not built yet: each reports failure and does nothing.
#include "plx_internal.h"

extern "C" {

// Set registration as cluster services: not built yet.
PLX_EXPORT int _plxkx_create_begin(const char*, int, char**, int) { return PLXKX_ERROR; }
PLX_EXPORT int _plxkx_create_end(const char*, int) { return PLXKX_ERROR; }
PLX_EXPORT int _plxkx_delete_begin(const char*) { return PLXKX_ERROR; }
PLX_EXPORT int _plxkx_delete_end(const char*, int) { return PLXKX_ERROR; }
PLX_EXPORT int _plxkx_get_index(const char*, int*) { return PLXKX_ERROR; }

// Remote command proxy: not built yet.
PLX_EXPORT int _plxkx_cmd_proxy(int, char**, const char*, int*) { return PLXKX_ERROR; }

// Device binding and the node-daemon client: not built yet.
PLX_EXPORT int _plxkx_binddevs(void) { return PLXKX_ERROR; }
PLX_EXPORT int _plxkx_bindclusterdevs(mdc_err_t*** list) {
  *list = nullptr;  // no list to release
  return PLXKX_ERROR;
}
PLX_EXPORT void _plxkx_free_mdcerr_list(mdc_err_t**) {}
PLX_EXPORT int _plxkx_clnt_bind_devs(const char*, mdc_err_t*) { return PLXKX_ERROR; }

}  // extern "C"
