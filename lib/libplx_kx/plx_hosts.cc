// Hosts of a set's service, node names and ids, and the cluster's nodes.
#include <libintl.h>
#include <netdb.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "meta_sets.h"
#include "plx_internal.h"

// The private-interconnect lookup is optional in a framework: when the
// framework library lacks it, this reference stays null.
extern "C" int kxconf_get_phost_nodeid(const char* phost, int* id) __attribute__((weak));

namespace plx {

void name_to_id(char* buf, size_t cap) {
  int id;
  int rc = kxconf_get_nodeid(buf, &id);
  if (rc == KX_ENOENT && kxconf_get_phost_nodeid) rc = kxconf_get_phost_nodeid(buf, &id);
  if (rc != 0) return;
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d", id);
  if (n > 0 && static_cast<size_t>(n) < cap) std::memcpy(buf, text, static_cast<size_t>(n) + 1);
}

void id_to_name(char* buf, size_t cap) {
  long id = std::strtol(buf, nullptr, 10);  // like atoi: a name reads as 0
  if (id < INT_MIN || id > INT_MAX) return;
  char* name = nullptr;
  if (kxconf_get_nodename(static_cast<int>(id), &name) != 0) return;
  // A framework name longer than the slot is left unconverted, not cut.
  size_t len = std::strlen(name);
  if (len < cap) std::memcpy(buf, name, len + 1);
  free(name);
}

}  // namespace plx

namespace {

// Applies a conversion to every non-empty host slot, then to every mediator
// alias name. Counts read from a record are clamped to the slots it has, and
// a slot without its NUL is no text and is left alone.
void convert_record(md_set_record* sr, void (*convert)(char*, size_t)) {
  if (!sr) return;
  auto apply = [&](char* slot) {
    if (slot[0] != '\0' && strnlen(slot, MD_MAX_NODENAME) < MD_MAX_NODENAME) convert(slot, MD_MAX_NODENAME);
  };
  for (auto& slot : sr->sr_nodes) apply(slot);
  int hosts = sr->sr_med.n_cnt < 0 ? 0 : sr->sr_med.n_cnt > MED_MAX_HOSTS ? MED_MAX_HOSTS : sr->sr_med.n_cnt;
  for (int h = 0; h < hosts; ++h) {
    md_h_t& host = sr->sr_med.n_lst[h];
    int names = host.a_cnt < 0 ? 0 : host.a_cnt > MAX_HOST_ADDRS ? MAX_HOST_ADDRS : host.a_cnt;
    for (int a = 0; a < names; ++a) apply(host.a_nm[a]);
  }
}

// Frees a vector of texts and the vector; null entries end it.
void free_vector(std::vector<char*>& v) {
  for (char* s : v) free(s);
  v.clear();
}

}  // namespace

extern "C" {

PLX_EXPORT char* _plxkx_cm_nm2nid(char* buf) {
  if (buf) plx::name_to_id(buf, MD_MAX_NODENAME);
  return buf;
}

PLX_EXPORT char* _plxkx_cm_nid2nm(char* buf) {
  if (buf) plx::id_to_name(buf, MD_MAX_NODENAME);
  return buf;
}

PLX_EXPORT int _plxkx_cm_sr_nm2nid(struct md_set_record* sr) {
  convert_record(sr, plx::name_to_id);
  return PLXKX_OK;
}

PLX_EXPORT int _plxkx_cm_sr_nid2nm(struct md_set_record* sr) {
  convert_record(sr, plx::id_to_name);
  return PLXKX_OK;
}

PLX_EXPORT int _plxkx_getnodelist(int** ids) {
  *ids = nullptr;
  kxstat_node_t* nodes = nullptr;
  if (kxstat_get_nodes(&nodes) != 0) return PLXKX_ERROR;
  size_t n = 0;
  for (kxstat_node_t* p = nodes; p; p = p->sn_next) n += p->sn_status == KXSTAT_NODE_ONLINE;
  auto* list = static_cast<int*>(calloc(n + 1, sizeof(int)));
  bool ok = list != nullptr;
  size_t i = 0;
  for (kxstat_node_t* p = nodes; ok && p; p = p->sn_next)
    if (p->sn_status == KXSTAT_NODE_ONLINE) ok = kxconf_get_nodeid(p->sn_name, &list[i++]) == 0;
  kxstat_free_nodes(nodes);
  if (!ok) {
    free(list);
    return PLXKX_ERROR;
  }
  list[n] = -1;
  *ids = list;
  return PLXKX_OK;
}

PLX_EXPORT void _plxkx_freenodelist(int* ids) { free(ids); }

PLX_EXPORT int _plxkx_get_priv_ipaddr(const char* host, struct in_addr* addr) {
  int id;
  if (!host || kxconf_get_nodeid(host, &id) != 0) return PLXKX_ERROR;
  return kxconf_get_node_privateipaddr(id, addr) == 0 ? PLXKX_OK : PLXKX_ERROR;
}

PLX_EXPORT int _plxkx_gettransportbynode(int nodeid, char** host) {
  char* name = nullptr;
  if (kxconf_get_nodename(nodeid, &name) != 0) return 1;
  std::string official = plx::look_up(name);
  if (!official.empty()) {
    if (char* copy = strdup(official.c_str())) *host = copy;
  }
  free(name);
  return 1;  // callers look at host alone
}

PLX_EXPORT int _plxkx_get_primary_host(const char* set, char* buf, int len) {
  kxstat_ds_t* status = nullptr;
  if (!set || kxstat_get_ds_status(set, &status) != 0) return PLXKX_NO_HOST;
  std::string primary;
  bool found = false;
  for (kxstat_ds_node_t* n = status->ds_nodes; n && !found; n = n->dn_next)
    if (n->dn_state == KXSTAT_REPL_PRIMARY && n->dn_name) {
      primary = n->dn_name;
      found = true;
    }
  kxstat_free_ds_status(status);
  // Named by id: the framework's copy of the name is released at once.
  auto name_of = [&](int id) {
    char* name = nullptr;
    if (kxconf_get_nodename(id, &name) != 0) return false;
    primary = name;
    free(name);
    return true;
  };
  if (!found) {
    int self;
    if (kxconf_get_nodeid(nullptr, &self) != 0) return PLXKX_ERROR;
    kxconf_ds_t* ds = plx::service_config(set);
    if (!ds) return PLXKX_NO_HOST;
    bool listed = false;
    for (int* id = ds->ds_nodes; id && *id; ++id) listed = listed || *id == self;
    int first = ds->ds_nodes ? ds->ds_nodes[0] : 0;
    kxconf_free_ds_config(ds);
    if (listed || first != 0) {
      if (!name_of(listed ? self : first)) return PLXKX_ERROR;
      found = true;
    }
  }
  if (!found) return PLXKX_NO_HOST;
  if (len <= 0 || primary.size() >= static_cast<size_t>(len)) return PLXKX_ERROR;
  std::memcpy(buf, primary.c_str(), primary.size() + 1);
  return PLXKX_OK;
}

PLX_EXPORT int _plxkx_add_hosts(const char* set, int nhosts, char** hosts) {
  if (nhosts < 1 || !hosts) return PLXKX_ERROR;
  kxconf_ds_t* ds = plx::service_config(set);
  if (!ds) return PLXKX_ERROR;
  std::vector<char*> current;  // names of the service's nodes, ours to free
  bool ok = true;
  for (int* id = ds->ds_nodes; ok && id && *id; ++id) {
    char* name = nullptr;
    ok = kxconf_get_nodename(*id, &name) == 0;
    if (ok) current.push_back(name);
  }
  kxconf_free_ds_config(ds);
  int rc = PLXKX_ERROR;
  if (ok) {
    std::vector<char*> all = current;
    all.insert(all.end(), hosts, hosts + nhosts);
    all.push_back(nullptr);
    if (kxconf_change_ds(set, all.data(), 0, nullptr, 0, nullptr, nullptr) == 0) rc = PLXKX_OK;
  }
  free_vector(current);
  return rc;
}

PLX_EXPORT int _plxkx_delete_hosts(const char* set, int nhosts, char** hosts) {
  if (nhosts < 0 || (nhosts > 0 && !hosts)) return PLXKX_ERROR;
  std::vector<char*> remove(hosts, hosts + nhosts);
  remove.push_back(nullptr);
  kxconf_ds_t* ds = plx::service_config(set);
  if (!ds) return PLXKX_ERROR;
  if (!ds->ds_nodes) {
    kxconf_free_ds_config(ds);
    return PLXKX_ERROR;
  }
  int count = 0;
  for (int* id = ds->ds_nodes; *id; ++id) ++count;
  kxconf_free_ds_config(ds);
  if (nhosts == count || count == 0) {
    // The last hosts leave: give up the set's lock and the service first.
    plx::release_set_lock(set);
    if (_plxkx_notify_service(set, PLXKX_NOTIFY_RELEASE) == PLXKX_ERROR)
      std::printf("%s", dgettext("QRVX_MD", "dgadm: failed to notify DCS of release\n"));
  }
  return kxconf_rm_ds(set, remove.data(), nullptr, nullptr, nullptr) == 0 ? PLXKX_OK : PLXKX_ERROR;
}

}  // extern "C"
