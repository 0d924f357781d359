/* The entry points the cluster support plug-in exports. Programs reach them
 * only through the binding layer (plxkx_binding.h), whose pointer types they
 * match. */
#ifndef PLX_KX_H
#define PLX_KX_H

#include <netinet/in.h>
#include <stdint.h>

#include "mdc_prot.h"
#include "plxkx_binding.h"

#ifdef __cplusplus
extern "C" {
#endif

struct md_set_record;

/* The handshake: 0 when this host runs the cluster framework. */
int _bind_library(void);
/* The plug-in's own library level. */
extern const int32_t _lib_version;

int _plxkx_version(plxkx_version_t *version);
int _plxkx_create_begin(const char *set, int nhosts, char **hosts, int setno);
int _plxkx_create_end(const char *set, int mode);
int _plxkx_delete_begin(const char *set);
int _plxkx_delete_end(const char *set, int mode);
int _plxkx_get_index(const char *set, int *index);
int _plxkx_add_hosts(const char *set, int nhosts, char **hosts);
int _plxkx_delete_hosts(const char *set, int nhosts, char **hosts);
int _plxkx_get_primary_host(const char *set, char *buf, int len);
int _plxkx_cmd_proxy(int argc, char **argv, const char *target, int *exit_status);
int _plxkx_getnodelist(int **ids);
void _plxkx_freenodelist(int *ids);
int _plxkx_binddevs(void);
int _plxkx_bindclusterdevs(mdc_err_t ***list);
int _plxkx_gettransportbynode(int nodeid, char **host);
void _plxkx_free_mdcerr_list(mdc_err_t **list);
int _plxkx_property_get(const char *set, const char *prop, char **value);
int _plxkx_property_set(const char *set, const char *prop, const char *value);
int _plxkx_get_services(char ***names);
int _plxkx_get_services_free(char **names);
int _plxkx_suspend(const char *set);
int _plxkx_convert_cluster_path(const char *path, char **out);
int _plxkx_convert_ctd_path(const char *path, char **out);
void _plxkx_convert_path_free(char *path);
int _plxkx_notify_service(const char *set, int what);
char *_plxkx_cm_nm2nid(char *buf);
int _plxkx_cm_sr_nm2nid(struct md_set_record *sr);
char *_plxkx_cm_nid2nm(char *buf);
int _plxkx_cm_sr_nid2nm(struct md_set_record *sr);
int _plxkx_get_priv_ipaddr(const char *host, struct in_addr *addr);

/* Asks a node's daemon to bind its device trees; not bound by programs. */
int _plxkx_clnt_bind_devs(const char *host, mdc_err_t *record);

#ifdef __cplusplus
}
#endif

#endif
