// A stand-in plug-in for the binding tests. Built in several forms:
// PLX_TEST_HANDSHAKE, when defined, is what its handshake returns (no
// handshake at all otherwise); PLX_TEST_ROWS is how many entry points of
// the binding table, from the first, it exports.
#include "plxkx_binding.h"

extern "C" {

#ifdef PLX_TEST_HANDSHAKE
// The value returned decides the bind: PLXKX_OK lets it go on, and in the refusing form
// plxkx_bind_library returns PLXKX_UNBOUND and the table holds stubs. A form without this symbol
// still binds.
int _bind_library(void) { return PLX_TEST_HANDSHAKE; }
#endif

int _plxkx_version(plxkx_version_t* v) {
  // The test reads 77 back through plxkx_version, which shows that the bound slot reaches this
  // function.
  v->major = 77;
  v->minor = 1;
  v->library_level = 5;
  return 0;
}
int _plxkx_create_begin(const char*, int, char**, int) { return 0; }
int _plxkx_create_end(const char*, int) { return 0; }
int _plxkx_delete_begin(const char*) { return 0; }
int _plxkx_delete_end(const char*, int) { return 0; }
int _plxkx_get_index(const char*, int* index) {
  *index = 9;
  return 0;
}
int _plxkx_add_hosts(const char*, int, char**) { return 0; }
int _plxkx_delete_hosts(const char*, int, char**) { return 0; }
int _plxkx_get_primary_host(const char*, char*, int) { return 0; }
int _plxkx_cmd_proxy(int, char**, const char*, int*) { return 0; }
int _plxkx_getnodelist(int** ids) {
  // Static, because the caller keeps the pointer after the return; -1 ends the list. The matching
  // free function therefore has nothing to release.
  static int list[] = {5, 6, -1};
  *ids = list;
  return 0;
}
void _plxkx_freenodelist(int*) {}
int _plxkx_binddevs(void) { return 0; }
int _plxkx_bindclusterdevs(struct mdc_err_t*** list) {
  *list = nullptr;
  return 0;
}
int _plxkx_gettransportbynode(int, char**) { return 1; }
void _plxkx_free_mdcerr_list(struct mdc_err_t**) {}

#if PLX_TEST_ROWS > 16
// Sixteen entry points come before this one, so a form built with PLX_TEST_ROWS at 16 lacks the
// 17th name. Binding must then give PLXKX_ERROR and put stubs in the first sixteen slots too.
int _plxkx_property_get(const char*, const char*, char** value) {
  *value = nullptr;
  return 1;
}
int _plxkx_property_set(const char*, const char*, const char*) { return 0; }
int _plxkx_get_services(char*** names) {
  *names = nullptr;
  return 1;
}
int _plxkx_get_services_free(char**) { return 0; }
int _plxkx_suspend(const char*) { return 0; }
int _plxkx_convert_cluster_path(const char*, char** out) {
  *out = nullptr;
  return 1;
}
int _plxkx_convert_ctd_path(const char*, char** out) {
  *out = nullptr;
  return 1;
}
void _plxkx_convert_path_free(char*) {}
int _plxkx_notify_service(const char*, int) { return 0; }
// Returns its argument just as the stub does, so only the slot's address tells the two apart.
char* _plxkx_cm_nm2nid(char* buf) { return buf; }
int _plxkx_cm_sr_nm2nid(struct md_set_record*) { return 0; }
char* _plxkx_cm_nid2nm(char* buf) { return buf; }
int _plxkx_cm_sr_nid2nm(struct md_set_record*) { return 0; }
int _plxkx_get_priv_ipaddr(const char*, struct in_addr*) { return 1; }
#endif

}  // extern "C"
