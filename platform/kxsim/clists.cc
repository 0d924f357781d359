// Building and releasing the C lists of the framework calls.
#include "clists.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kxsim {

namespace {

// The link is read before its entry is freed. Entries whose strings were never copied are fine,
// since free accepts null.
void free_props(kxconf_prop_t* p) {
  while (p) {
    kxconf_prop_t* next = p->kp_next;
    free(p->kp_name);
    free(p->kp_value);
    free(p);
    p = next;
  }
}

void free_devs(kxconf_devrange_t* d) {
  while (d) {
    kxconf_devrange_t* next = d->kd_next;
    free(d);
    d = next;
  }
}

// Zeroed memory gives each new record null links and strings, so a list is terminated at every
// moment and a half-built record can be released.
template <typename T>
T* zalloc() {
  return static_cast<T*>(calloc(1, sizeof(T)));
}

// One service record; null when memory runs out (nothing is left allocated).
kxconf_ds_t* make_ds(const Service& s) {
  auto* ds = zalloc<kxconf_ds_t>();
  if (!ds) return nullptr;
  ds->ds_name = strdup(s.name.c_str());
  ds->ds_class = strdup(s.cls.c_str());
  // The extra element leaves a 0 after the last id: nodes 2, 3 become 2, 3, 0. It also keeps the
  // size above zero for a service without nodes, so that null here means a failed allocation.
  ds->ds_nodes = static_cast<int*>(calloc(s.nodes.size() + 1, sizeof(int)));
  ds->ds_ordered = s.ordered;
  ds->ds_failback = s.failback;
  bool ok = ds->ds_name && ds->ds_class && ds->ds_nodes;
  for (size_t i = 0; ok && i < s.nodes.size(); ++i) ds->ds_nodes[i] = s.nodes[i];
  // Points at the link to fill next, which appends in order without walking the list.
  kxconf_devrange_t** dtail = &ds->ds_devs;
  for (size_t i = 0; ok && i < s.devs.size(); ++i) {
    auto* d = zalloc<kxconf_devrange_t>();
    // Clearing ok also skips the property loop below and leads to the release at the end.
    if (!(ok = d != nullptr)) break;
    d->kd_major = s.devs[i].major;
    d->kd_minor_first = s.devs[i].first;
    d->kd_minor_last = s.devs[i].last;
    *dtail = d;
    dtail = &d->kd_next;
  }
  kxconf_prop_t** ptail = &ds->ds_props;
  for (size_t i = 0; ok && i < s.props.size(); ++i) {
    auto* p = zalloc<kxconf_prop_t>();
    if (!(ok = p != nullptr)) break;
    *ptail = p;
    // The entry is linked before its strings are copied, so if a strdup fails it is released along
    // with the record.
    ptail = &p->kp_next;
    p->kp_name = strdup(s.props[i].first.c_str());
    p->kp_value = strdup(s.props[i].second.c_str());
    ok = p->kp_name && p->kp_value;
  }
  if (!ok) {
    // ds_next is still null here, so this frees the one record and whatever already hangs from it.
    free_ds_list(ds);
    return nullptr;
  }
  return ds;
}

}  // namespace

// The caller owns the list and releases it with free_ds_list. It is stored in out only when
// complete: out is untouched on KX_ENOMEM and null for no services.
int make_ds_list(const std::vector<const Service*>& services, kxconf_ds_t** out) {
  kxconf_ds_t* head = nullptr;
  kxconf_ds_t** tail = &head;
  for (const Service* s : services) {
    kxconf_ds_t* ds = make_ds(*s);
    if (!ds) {
      free_ds_list(head);
      return KX_ENOMEM;
    }
    *tail = ds;
    tail = &ds->ds_next;
  }
  *out = head;
  return KX_OK;
}

// Also takes null and records that make_ds left incomplete.
void free_ds_list(kxconf_ds_t* list) {
  while (list) {
    kxconf_ds_t* next = list->ds_next;
    free(list->ds_name);
    free(list->ds_class);
    free(list->ds_nodes);
    free_devs(list->ds_devs);
    free_props(list->ds_props);
    free(list);
    list = next;
  }
}

int make_did_list(const DidInstance& d, kxconf_didpath_t** out) {
  kxconf_didpath_t* head = nullptr;
  kxconf_didpath_t** tail = &head;
  for (const auto& p : d.paths) {
    auto* dp = zalloc<kxconf_didpath_t>();
    char* path = strdup(p.path.c_str());
    // The new entry is not in the list yet, so it and its path are freed apart from head;
    // whichever of the two is null is ignored by free.
    if (!dp || !path) {
      free(dp);
      free(path);
      free_did_list(head);
      return KX_ENOMEM;
    }
    dp->dp_path = path;
    dp->dp_nodeid = p.node;
    *tail = dp;
    tail = &dp->dp_next;
  }
  *out = head;
  return KX_OK;
}

void free_did_list(kxconf_didpath_t* list) {
  while (list) {
    kxconf_didpath_t* next = list->dp_next;
    free(list->dp_path);
    free(list);
    list = next;
  }
}

int add_node_names(const State& st, char** names, std::vector<int>& ids) {
  // Works on a copy, so an unknown name late in the array leaves ids as it was.
  std::vector<int> result = ids;
  // The array ends with a null pointer; a null array adds nothing.
  for (char** n = names; n && *n; ++n) {
    const Node* node = st.node_named(*n);
    if (!node) return KX_ENOENT;
    if (std::find(result.begin(), result.end(), node->id) == result.end()) result.push_back(node->id);
  }
  ids = result;
  return KX_OK;
}

// Edits a copy of the node list, so the service is unchanged on failure. A name given twice fails
// with KX_ENOENT, because its id is already erased the second time.
int remove_node_names(const State& st, char** names, Service& s) {
  std::vector<int> keep = s.nodes;
  for (char** n = names; n && *n; ++n) {
    const Node* node = st.node_named(*n);
    auto it = node ? std::find(keep.begin(), keep.end(), node->id) : keep.end();
    if (it == keep.end()) return KX_ENOENT;
    keep.erase(it);
  }
  s.nodes = keep;
  // Runs after s.nodes is replaced, so that the removed primary is no longer a candidate. An
  // offline service, or one that keeps its primary, is not placed again.
  if (s.online && std::find(keep.begin(), keep.end(), s.primary) == keep.end()) st.place(s);
  return KX_OK;
}

// Adds to what out already holds, without looking for duplicate or overlapping ranges.
void copy_devs(const kxconf_devrange_t* devs, std::vector<DevRange>& out) {
  for (const kxconf_devrange_t* d = devs; d; d = d->kd_next)
    out.push_back(DevRange{d->kd_major, d->kd_minor_first, d->kd_minor_last});
}

int set_props(const kxconf_prop_t* props, std::vector<std::pair<std::string, std::string>>& out) {
  // Changes gather in a copy, so an invalid entry further down the list leaves out untouched. Of
  // entries with the same name the last one wins.
  auto result = out;
  for (const kxconf_prop_t* p = props; p; p = p->kp_next) {
    if (!p->kp_name || !p->kp_value) return KX_EINVAL;
    auto it = std::find_if(result.begin(), result.end(),
                           [&](const auto& kv) { return kv.first == p->kp_name; });
    if (it != result.end())
      it->second = p->kp_value;
    else
      result.emplace_back(p->kp_name, p->kp_value);
  }
  out = result;
  return KX_OK;
}

}  // namespace kxsim
