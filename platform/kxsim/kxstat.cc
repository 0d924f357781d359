// Status and switch-over calls of the cluster framework stand-in, and the
// cluster-administration call.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <cluster_framework.h>
#include "state.h"

using kxsim::State;

namespace {

// The services named in a {name, ..., null} vector; KX_EINVAL for an empty
// vector, KX_ENOENT when one of them does not exist.
int services_named(State& st, char** names, std::vector<kxsim::Service*>& out) {
  // An error can leave earlier matches in out, so callers use it only after KX_OK. The pointers
  // lead into st.services and hold only while no service is added or removed.
  if (!names || !names[0]) return KX_EINVAL;
  for (char** n = names; *n; ++n) {
    kxsim::Service* s = st.service(*n);
    if (!s) return KX_ENOENT;
    out.push_back(s);
  }
  return KX_OK;
}

// Lets the two switch calls turn away a host that is no member; update_state makes no such check
// on its way to the state file.
int member() {
  State st;
  return kxsim::member_state(st, nullptr);
}

}  // namespace

extern "C" {

int kxstat_get_nodes(kxstat_node_t** list) {
  if (!list) return KX_EINVAL;
  *list = nullptr;
  std::shared_ptr<const State> shared;
  if (int rc = kxsim::member_state_shared(shared, nullptr)) return rc;
  const State& st = *shared;
  kxstat_node_t* head = nullptr;
  // tail points at the link to fill next, first head and then the sn_next of the last entry, so
  // the list keeps the order of st.nodes and the first entry needs no special case. calloc has
  // already nulled the link that ends the list.
  kxstat_node_t** tail = &head;
  for (const auto& n : st.nodes) {
    auto* e = static_cast<kxstat_node_t*>(calloc(1, sizeof(kxstat_node_t)));
    char* name = strdup(n.name.c_str());
    // Either allocation may have failed alone. free accepts null, so both are released before the
    // list built so far.
    if (!e || !name) {
      free(e);
      free(name);
      kxstat_free_nodes(head);
      return KX_ENOMEM;
    }
    e->sn_name = name;
    e->sn_status = n.online ? KXSTAT_NODE_ONLINE : KXSTAT_NODE_OFFLINE;
    *tail = e;
    tail = &e->sn_next;
  }
  *list = head;
  return KX_OK;
}

void kxstat_free_nodes(kxstat_node_t* list) {
  while (list) {
    // Taken before the entry is freed, because its link cannot be read afterwards.
    kxstat_node_t* next = list->sn_next;
    free(list->sn_name);
    free(list);
    list = next;
  }
}

int kxstat_get_ds_status(const char* name, kxstat_ds_t** status) {
  if (!name || !status) return KX_EINVAL;
  *status = nullptr;
  State st;
  if (int rc = kxsim::member_state(st, nullptr)) return rc;
  const kxsim::Service* s = st.service(name);
  if (!s) return KX_ENOENT;
  auto* ds = static_cast<kxstat_ds_t*>(calloc(1, sizeof(kxstat_ds_t)));
  if (!ds) return KX_ENOMEM;
  ds->ds_state = s->online ? KXSTAT_DS_ONLINE : KXSTAT_DS_OFFLINE;
  kxstat_ds_node_t** tail = &ds->ds_nodes;
  for (int id : s->nodes) {
    const kxsim::Node* n = st.node(id);
    auto* e = static_cast<kxstat_ds_node_t*>(calloc(1, sizeof(kxstat_ds_node_t)));
    // A null nm has two causes: strdup ran out of memory, or the service names a node the state
    // does not have. The return below tells them apart by n.
    char* nm = n ? strdup(n->name.c_str()) : nullptr;
    if (!e || !nm) {
      free(e);
      free(nm);
      kxstat_free_ds_status(ds);
      return n ? KX_ENOMEM : KX_ESTATE;
    }
    e->dn_name = nm;
    // With nodes 1, 2, 3, primary 2 and node 3 down, the entries read secondary, primary, offline.
    // When the service itself is offline all of them read offline, even on nodes that are up.
    if (s->online && s->primary == id)
      e->dn_state = KXSTAT_REPL_PRIMARY;
    else if (s->online && n->online)
      e->dn_state = KXSTAT_REPL_SECONDARY;
    else
      e->dn_state = KXSTAT_REPL_OFFLINE;
    *tail = e;
    tail = &e->dn_next;
  }
  *status = ds;
  return KX_OK;
}

void kxstat_free_ds_status(kxstat_ds_t* status) {
  if (!status) return;
  for (kxstat_ds_node_t* e = status->ds_nodes; e;) {
    kxstat_ds_node_t* next = e->dn_next;
    free(e->dn_name);
    free(e);
    e = next;
  }
  free(status);
}

int kxswitch_switch_service(char** names, const char* node) {
  if (!node) return KX_EINVAL;
  if (int rc = member()) return rc;
  return kxsim::update_state([&](State& st) -> int {
    std::vector<kxsim::Service*> services;
    if (int rc = services_named(st, names, services)) return rc;
    const kxsim::Node* n = st.node_named(node);
    if (!n) return KX_ENOENT;
    if (!n->online) return KX_ENODEDOWN;
    for (kxsim::Service* s : services)
      if (std::find(s->nodes.begin(), s->nodes.end(), n->id) == s->nodes.end()) return KX_EINVAL;
    // The checks above cover all the services before this loop changes the first, so one that
    // cannot run on the node stops the switch for all. An offline service is brought online by it.
    for (kxsim::Service* s : services) {
      s->online = true;
      s->primary = n->id;
      // Counts the request, even when the service was already on that node.
      ++s->changes;
    }
    return KX_OK;
  });
}

int kxswitch_take_service_offline(char** names) {
  if (int rc = member()) return rc;
  return kxsim::update_state([&](State& st) -> int {
    std::vector<kxsim::Service*> services;
    if (int rc = services_named(st, names, services)) return rc;
    for (kxsim::Service* s : services) {
      s->online = false;
      // Must go with online = false: references_hold refuses an offline service whose primary is
      // not 0.
      s->primary = 0;
      ++s->changes;
    }
    return KX_OK;
  });
}

int _cladm(int facility, int command, void* arg) {
  if (facility != KX_CLADM_CONFIG || command != KX_CLADM_NODEID || !arg) return KX_EINVAL;
  // Asks only for this host's id and, unlike the calls above, makes no member_state check; an id
  // of 0 means the host is no member.
  int id = kxsim::local_node_id();
  if (id == 0) return KX_ENOTMEMBER;
  *static_cast<int*>(arg) = id;
  return KX_OK;
}

}  // extern "C"
