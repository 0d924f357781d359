// Configuration calls of the cluster framework stand-in.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "clists.h"
#include <cluster_framework.h>
#include "state.h"

using kxsim::State;

extern "C" {

// The handle holds nothing: every call reads the shared state afresh. Opening
// it is the membership check.
int kxconf_cltr_openhandle(void*) {
  State st;
  return kxsim::member_state(st, nullptr);
}

// Opening acquired nothing, so this succeeds for any handle, null included.
int kxconf_cltr_releasehandle(void*) { return KX_OK; }

int kxconf_get_ds_config(const char* key, int how, kxconf_ds_t** list) {
  if (!list) return KX_EINVAL;
  *list = nullptr;
  // *list is cleared before these checks, so when they fail the caller sees null and not an old
  // pointer.
  if (!key || (how != KXCONF_DS_BY_NAME && how != KXCONF_DS_BY_CLASS)) return KX_EINVAL;
  std::shared_ptr<const State> shared;
  if (int rc = kxsim::member_state_shared(shared, nullptr)) return rc;
  const State& st = *shared;
  // These pointers lead into the state that shared holds, so shared must live until the list is
  // made.
  std::vector<const kxsim::Service*> found;
  for (const auto& s : st.services)
    if (how == KXCONF_DS_BY_NAME ? s.name == key : s.cls == key) found.push_back(&s);
  // A name that matches nothing is an error, but a class without services is not: it goes on with
  // an empty selection.
  if (how == KXCONF_DS_BY_NAME && found.empty()) return KX_ENOENT;
  return kxsim::make_ds_list(found, list);
}

void kxconf_free_ds_config(kxconf_ds_t* list) { kxsim::free_ds_list(list); }

int kxconf_add_ds(const char* cls, const char* name, char** nodes, int ordered,
                  kxconf_devrange_t* devs, int failback, kxconf_prop_t* props, void* reserved) {
  if (!cls || !*cls || !name || !*name || reserved) return KX_EINVAL;
  int self;
  {
    // This copy serves only the membership check and is dropped. The change below works on the
    // state update_state hands it, since the cluster may have changed in between.
    State st;
    if (int rc = kxsim::member_state(st, &self)) return rc;
  }
  return kxsim::update_state([&](State& st) -> int {
    // Tested inside the change and not before it, so that two callers adding the same name cannot
    // both find it free.
    if (st.service(name)) return KX_EEXIST;
    kxsim::Service s;
    s.cls = cls;
    s.name = name;
    s.ordered = ordered != 0;
    s.failback = failback != 0;
    if (int rc = kxsim::add_node_names(st, nodes, s.nodes)) return rc;
    kxsim::copy_devs(devs, s.devs);
    if (int rc = kxsim::set_props(props, s.props)) return rc;
    // Needs s.nodes filled, as it makes the first online node of that list the primary: with nodes
    // 3, 1, 2 and node 3 down, the service starts online on node 1.
    st.place(s);
    st.services.push_back(s);
    return KX_OK;
  });
}

int kxconf_change_ds(const char* name, char** nodes, int ordered, kxconf_devrange_t* devs,
                     int failback, kxconf_prop_t* props, void* reserved) {
  if (!name || reserved) return KX_EINVAL;
  {
    State st;
    if (int rc = kxsim::member_state(st, nullptr)) return rc;
  }
  return kxsim::update_state([&](State& st) -> int {
    kxsim::Service* s = st.service(name);
    if (!s) return KX_ENOENT;
    // The edits go straight into the state copy. If a later step fails, the error returned keeps
    // update_state from storing any of them in the state file.
    if (int rc = kxsim::add_node_names(st, nodes, s->nodes)) return rc;
    // Zero means "leave as it is", so these two flags can be turned on here but not off. The
    // primary and the online state are not touched either, since place is not called.
    if (ordered) s->ordered = true;
    if (failback) s->failback = true;
    if (devs) {
      s->devs.clear();
      kxsim::copy_devs(devs, s->devs);
    }
    if (int rc = kxsim::set_props(props, s->props)) return rc;
    return KX_OK;
  });
}

int kxconf_rm_ds(const char* name, char** nodes, kxconf_devrange_t* devs, kxconf_prop_t* props,
                 void* reserved) {
  if (!name || reserved) return KX_EINVAL;
  {
    State st;
    if (int rc = kxsim::member_state(st, nullptr)) return rc;
  }
  return kxsim::update_state([&](State& st) -> int {
    kxsim::Service* s = st.service(name);
    if (!s) return KX_ENOENT;
    // With no nodes, ranges or properties named, the service as a whole is removed.
    if (!nodes && !devs && !props) {
      // The distance from the start of the vector gives the index. erase makes s invalid, so
      // nothing may use it after this.
      st.services.erase(st.services.begin() + (s - st.services.data()));
      return KX_OK;
    }
    if (int rc = kxsim::remove_node_names(st, nodes, *s)) return rc;
    if (devs) s->devs.clear();
    for (const kxconf_prop_t* p = props; p; p = p->kp_next) {
      if (!p->kp_name) return KX_EINVAL;
      // Erasing a property the service does not have changes nothing and is no error.
      std::erase_if(s->props, [&](const auto& kv) { return kv.first == p->kp_name; });
    }
    return KX_OK;
  });
}

int kxconf_get_nodeid(const char* name, int* id) {
  if (!id) return KX_EINVAL;
  std::shared_ptr<const State> shared;
  int self;
  if (int rc = kxsim::member_state_shared(shared, &self)) return rc;
  const State& st = *shared;
  // A null name asks for the id of this host.
  if (!name) {
    *id = self;
    return KX_OK;
  }
  const kxsim::Node* n = st.node_named(name);
  if (!n) return KX_ENOENT;
  *id = n->id;
  return KX_OK;
}

int kxconf_get_phost_nodeid(const char* phost, int* id) {
  if (!phost || !id) return KX_EINVAL;
  State st;
  if (int rc = kxsim::member_state(st, nullptr)) return rc;
  // Nodes without a private host are passed over, so an empty phost does not match them.
  for (const auto& n : st.nodes)
    if (!n.priv_host.empty() && n.priv_host == phost) {
      *id = n.id;
      return KX_OK;
    }
  return KX_ENOENT;
}

int kxconf_get_nodename(int id, char** name) {
  if (!name) return KX_EINVAL;
  std::shared_ptr<const State> shared;
  if (int rc = kxsim::member_state_shared(shared, nullptr)) return rc;
  const State& st = *shared;
  const kxsim::Node* n = st.node(id);
  if (!n) return KX_ENOENT;
  // The name belongs to the shared state, which may go away after the return, so the caller gets a
  // strdup copy of its own to release with free.
  char* copy = strdup(n->name.c_str());
  if (!copy) return KX_ENOMEM;
  *name = copy;
  return KX_OK;
}

int kxconf_get_node_privateipaddr(int id, struct in_addr* addr) {
  if (!addr) return KX_EINVAL;
  State st;
  if (int rc = kxsim::member_state(st, nullptr)) return rc;
  const kxsim::Node* n = st.node(id);
  struct in_addr a;
  // A private address that is not dotted IPv4, an empty one included, gives the same KX_ENOENT as
  // an unknown node. Parsing into a local leaves *addr untouched in that case.
  if (!n || inet_pton(AF_INET, n->priv_addr.c_str(), &a) != 1) return KX_ENOENT;
  *addr = a;
  return KX_OK;
}

int kxconf_get_did_config(const char* instance, kxconf_didpath_t** cfg) {
  if (!instance || !cfg) return KX_EINVAL;
  *cfg = nullptr;
  State st;
  if (int rc = kxsim::member_state(st, nullptr)) return rc;
  const kxsim::DidInstance* d = st.did(instance);
  if (!d) return KX_ENOENT;
  return kxsim::make_did_list(*d, cfg);
}

void kxconf_free_did_config(kxconf_didpath_t* cfg) { kxsim::free_did_list(cfg); }

}  // extern "C"
