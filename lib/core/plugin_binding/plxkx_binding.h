/* Binding of the cluster support plug-in.
 *
 * Every program carries its own copy of this layer: one global function
 * pointer per entry point of the plug-in, filled by plxkx_bind_library()
 * either with the plug-in's functions or, on a host outside a cluster, with
 * fallback stubs. All other code calls the plug-in only through these
 * pointers. */
#ifndef PLXKX_BINDING_H
#define PLXKX_BINDING_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of the entry points. */
#define PLXKX_OK 0      /* success; for cmd_proxy: run the command here */
#define PLXKX_ERROR 1   /* failure */
#define PLXKX_PROXIED 2 /* cmd_proxy: the command ran on the other node */
#define PLXKX_UNBOUND 3 /* no plug-in is bound */
#define PLXKX_NO_HOST 4 /* get_primary_host: no status, configuration or host */

/* Where every program loads the plug-in from. */
#define PLXKX_LIBRARY_PATH "/usr/lib/lvm/libplx_kx.so"

typedef struct plxkx_version {
  int32_t major;
  int32_t minor;
  int32_t library_level;
} plxkx_version_t;

struct md_set_record;
struct mdc_err_t;

/* Signatures of the entry points, in binding order. Host-name vectors are
 * closed by a null pointer; node-id lists by -1. The name/id conversions
 * rewrite buffers of at least 64 bytes (a host-name slot) in place. */
typedef int (*plxkx_version_fn)(plxkx_version_t *version);
typedef int (*plxkx_create_begin_fn)(const char *set, int nhosts, char **hosts, int setno);
typedef int (*plxkx_create_end_fn)(const char *set, int mode);
typedef int (*plxkx_delete_begin_fn)(const char *set);
typedef int (*plxkx_delete_end_fn)(const char *set, int mode);
typedef int (*plxkx_get_index_fn)(const char *set, int *index);
typedef int (*plxkx_add_hosts_fn)(const char *set, int nhosts, char **hosts);
typedef int (*plxkx_delete_hosts_fn)(const char *set, int nhosts, char **hosts);
typedef int (*plxkx_get_primary_host_fn)(const char *set, char *buf, int len);
/* target: a host name, or PLXKX_SET_PRIMARY for the primary of the -s set. */
typedef int (*plxkx_cmd_proxy_fn)(int argc, char **argv, const char *target, int *exit_status);
typedef int (*plxkx_getnodelist_fn)(int **ids);
typedef void (*plxkx_freenodelist_fn)(int *ids);
typedef int (*plxkx_binddevs_fn)(void);
typedef int (*plxkx_bindclusterdevs_fn)(struct mdc_err_t ***list);
typedef int (*plxkx_gettransportbynode_fn)(int nodeid, char **host);
typedef void (*plxkx_free_mdcerr_list_fn)(struct mdc_err_t **list);
typedef int (*plxkx_property_get_fn)(const char *set, const char *prop, char **value);
typedef int (*plxkx_property_set_fn)(const char *set, const char *prop, const char *value);
typedef int (*plxkx_get_services_fn)(char ***names);
typedef int (*plxkx_get_services_free_fn)(char **names);
typedef int (*plxkx_suspend_fn)(const char *set);
typedef int (*plxkx_convert_cluster_path_fn)(const char *path, char **out);
typedef int (*plxkx_convert_ctd_path_fn)(const char *path, char **out);
typedef void (*plxkx_convert_path_free_fn)(char *path);
typedef int (*plxkx_notify_service_fn)(const char *set, int what);
typedef char *(*plxkx_cm_nm2nid_fn)(char *buf);
typedef int (*plxkx_cm_sr_nm2nid_fn)(struct md_set_record *sr);
typedef char *(*plxkx_cm_nid2nm_fn)(char *buf);
typedef int (*plxkx_cm_sr_nid2nm_fn)(struct md_set_record *sr);
typedef int (*plxkx_get_priv_ipaddr_fn)(const char *host, struct in_addr *addr);

#define PLXKX_SET_PRIMARY ((const char *)1)

/* Modes and notification codes. */
#define PLXKX_CREATE_COMMIT 0
#define PLXKX_CREATE_ABORT 1
#define PLXKX_DELETE_FINISH 0
#define PLXKX_DELETE_ABORT 1
#define PLXKX_NOTIFY_TAKEOVER 0
#define PLXKX_NOTIFY_RELEASE 1
#define PLXKX_NOTIFY_CLOSE 2

extern plxkx_version_fn plxkx_version;
extern plxkx_create_begin_fn plxkx_create_begin;
extern plxkx_create_end_fn plxkx_create_end;
extern plxkx_delete_begin_fn plxkx_delete_begin;
extern plxkx_delete_end_fn plxkx_delete_end;
extern plxkx_get_index_fn plxkx_get_index;
extern plxkx_add_hosts_fn plxkx_add_hosts;
extern plxkx_delete_hosts_fn plxkx_delete_hosts;
extern plxkx_get_primary_host_fn plxkx_get_primary_host;
extern plxkx_cmd_proxy_fn plxkx_cmd_proxy;
extern plxkx_getnodelist_fn plxkx_getnodelist;
extern plxkx_freenodelist_fn plxkx_freenodelist;
extern plxkx_binddevs_fn plxkx_binddevs;
extern plxkx_bindclusterdevs_fn plxkx_bindclusterdevs;
extern plxkx_gettransportbynode_fn plxkx_gettransportbynode;
extern plxkx_free_mdcerr_list_fn plxkx_free_mdcerr_list;
extern plxkx_property_get_fn plxkx_property_get;
extern plxkx_property_set_fn plxkx_property_set;
extern plxkx_get_services_fn plxkx_get_services;
extern plxkx_get_services_free_fn plxkx_get_services_free;
extern plxkx_suspend_fn plxkx_suspend;
extern plxkx_convert_cluster_path_fn plxkx_convert_cluster_path;
extern plxkx_convert_ctd_path_fn plxkx_convert_ctd_path;
extern plxkx_convert_path_free_fn plxkx_convert_path_free;
extern plxkx_notify_service_fn plxkx_notify_service;
extern plxkx_cm_nm2nid_fn plxkx_cm_nm2nid;
extern plxkx_cm_sr_nm2nid_fn plxkx_cm_sr_nm2nid;
extern plxkx_cm_nid2nm_fn plxkx_cm_nid2nm;
extern plxkx_cm_sr_nid2nm_fn plxkx_cm_sr_nid2nm;
extern plxkx_get_priv_ipaddr_fn plxkx_get_priv_ipaddr;

/* One row of the binding table: the exported name, the address of the
 * program's pointer, and the stub the pointer gets when binding falls back. */
typedef struct plxkx_bind_row {
  const char *name;
  void *slot;
  void (*stub)(void);
} plxkx_bind_row_t;

/* The 30 rows in binding order, closed by a row whose slot is null. */
extern const plxkx_bind_row_t plxkx_bind_table[];

/* Binds the plug-in: 0 when bound (or already bound by an earlier call), 1
 * when an entry point is missing, 3 when the plug-in cannot be loaded or its
 * handshake refuses. After any return every pointer is set. Prints nothing. */
int plxkx_bind_library(void);

#ifdef __cplusplus
}
#endif

#endif
