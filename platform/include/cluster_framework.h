/* The cluster framework's interface: its configuration, status and
 * switch-over calls and the cluster-administration call. Every call sees the
 * cluster's current state; changes are seen by every node at once. All lists
 * handed out are newly allocated and released with the matching free call. */
#ifndef CLUSTER_FRAMEWORK_H
#define CLUSTER_FRAMEWORK_H

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every call: 0 on success. */
enum kx_status {
  KX_OK = 0,
  KX_ENOTMEMBER = 1, /* this host is not an active member of a cluster */
  KX_EINVAL = 2,     /* a malformed argument */
  KX_ENOENT = 3,     /* no node, service or device instance of that name */
  KX_EEXIST = 4,     /* a service of that name exists already */
  KX_ESTATE = 5,     /* the cluster state cannot be read or written */
  KX_ENOMEM = 6,     /* out of memory */
  KX_ENODEDOWN = 7,  /* the node named is not online */
  KX_ENOQUORUM = 8   /* this node's part of the cluster has no quorum: no changes */
};

/* Lookup modes of kxconf_get_ds_config. */
#define KXCONF_DS_BY_NAME 4  /* the one service of that name */
#define KXCONF_DS_BY_CLASS 8 /* every service of that class */

typedef struct kxconf_prop {
  char *kp_name;
  char *kp_value;
  struct kxconf_prop *kp_next;
} kxconf_prop_t;

/* Device numbers that belong to a service. */
typedef struct kxconf_devrange {
  unsigned int kd_major;
  unsigned int kd_minor_first;
  unsigned int kd_minor_last;
  struct kxconf_devrange *kd_next;
} kxconf_devrange_t;

typedef struct kxconf_ds {
  char *ds_name;
  char *ds_class;
  int *ds_nodes; /* node ids in preference order, closed by 0 */
  int ds_ordered;  /* the node list is a preference order */
  int ds_failback; /* switch back to a preferred node when it comes up */
  kxconf_devrange_t *ds_devs;
  kxconf_prop_t *ds_props;
  struct kxconf_ds *ds_next;
} kxconf_ds_t;

/* One path of a device-identity instance. */
typedef struct kxconf_didpath {
  char *dp_path;
  int dp_nodeid;
  struct kxconf_didpath *dp_next;
} kxconf_didpath_t;

/* Opens the process's configuration handle: 0 when this host is an active
 * member. The argument is reserved (null). */
int kxconf_cltr_openhandle(void *reserved);
int kxconf_cltr_releasehandle(void *reserved);

/* how = KXCONF_DS_BY_NAME: the service named key (KX_ENOENT when there is
 * none); KXCONF_DS_BY_CLASS: every service of class key, in creation order
 * (an empty class yields 0 and a null list). */
int kxconf_get_ds_config(const char *key, int how, kxconf_ds_t **list);
void kxconf_free_ds_config(kxconf_ds_t *list);

/* Creates a service on the named nodes (a null-closed vector of node names).
 * It comes up on the first online node of the list, or offline when none is
 * online. reserved must be null. */
int kxconf_add_ds(const char *cls, const char *name, char **nodes, int ordered,
                  kxconf_devrange_t *devs, int failback, kxconf_prop_t *props,
                  void *reserved);
/* Changes a service: appends the listed nodes it does not have yet, sets the
 * ordered and failback flags when non-zero, replaces the device ranges when
 * devs is given, and sets each listed property (adding it when absent). */
int kxconf_change_ds(const char *name, char **nodes, int ordered,
                     kxconf_devrange_t *devs, int failback,
                     kxconf_prop_t *props, void *reserved);
/* Removes the listed nodes, device ranges (all of them) and properties (by
 * name) from a service; with all three null, removes the service. */
int kxconf_rm_ds(const char *name, char **nodes, kxconf_devrange_t *devs,
                 kxconf_prop_t *props, void *reserved);

/* The id of the named node, of this node when name is null; KX_ENOENT (3)
 * when no node has that name. */
int kxconf_get_nodeid(const char *name, int *id);
/* The id of the node whose private-interconnect host name this is. */
int kxconf_get_phost_nodeid(const char *phost, int *id);
/* A new copy of the node's name (free it with free). */
int kxconf_get_nodename(int id, char **name);
int kxconf_get_node_privateipaddr(int id, struct in_addr *addr);

/* The paths of one device-identity instance (such as "d4"), one per node
 * that sees the device. */
int kxconf_get_did_config(const char *instance, kxconf_didpath_t **cfg);
void kxconf_free_did_config(kxconf_didpath_t *cfg);

/* Node status. */
#define KXSTAT_NODE_OFFLINE 0
#define KXSTAT_NODE_ONLINE 1

typedef struct kxstat_node {
  char *sn_name;
  int sn_status;
  struct kxstat_node *sn_next;
} kxstat_node_t;

int kxstat_get_nodes(kxstat_node_t **list);
void kxstat_free_nodes(kxstat_node_t *list);

/* Service state and the per-node states of a service. */
#define KXSTAT_DS_ONLINE 0
#define KXSTAT_DS_OFFLINE 2
#define KXSTAT_REPL_PRIMARY 0
#define KXSTAT_REPL_SECONDARY 1
#define KXSTAT_REPL_OFFLINE 2

typedef struct kxstat_ds_node {
  char *dn_name;
  int dn_state;
  struct kxstat_ds_node *dn_next;
} kxstat_ds_node_t;

typedef struct kxstat_ds {
  int ds_state;
  kxstat_ds_node_t *ds_nodes; /* the service's nodes in preference order */
} kxstat_ds_t;

int kxstat_get_ds_status(const char *name, kxstat_ds_t **status);
void kxstat_free_ds_status(kxstat_ds_t *status);

/* names: {service name, null}. Makes the named node the primary of each
 * service listed; the node must be online and one of the service's nodes. */
int kxswitch_switch_service(char **names, const char *node);
int kxswitch_take_service_offline(char **names);

/* Cluster administration: facility KX_CLADM_CONFIG, command
 * KX_CLADM_NODEID stores this node's id in *(int *)arg; non-zero on a host
 * outside a cluster. */
#define KX_CLADM_CONFIG 1
#define KX_CLADM_NODEID 0
int _cladm(int facility, int command, void *arg);

#ifdef __cplusplus
}
#endif

#endif
