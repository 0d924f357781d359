// Administration of the simulated cluster.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "fileio.h"
#include <cluster_framework.h>
#include "engine_client.h"
#include "kxsim_admin.h"
#include "simdev.h"
#include "state.h"

namespace kxsim {

namespace {

// The key may be a name or a decimal id, and the first node in list order that matches either way
// wins: a node named "2" that stands before the node with id 2 takes the key "2". The pointer
// leads into st.nodes, so use it before that list changes.
Node* find_node(State& st, const std::string& key) {
  for (auto& n : st.nodes)
    if (n.name == key || std::to_string(n.id) == key) return &n;
  return nullptr;
}

// Callers test the result as a condition and return it when it is not zero, which relies on KX_OK
// being 0.
int defined(const State& st) { return st.exists ? KX_OK : KX_ENOTMEMBER; }

// On the cluster engine the nodes, their ids and their status are the
// engine's: its node list and its membership. Changing them here would be
// accepted and then silently ignored by the table daemons.
bool nodes_are_the_engines() { return engine_backed(); }

// The part after the last slash: "a/b/d3" gives "d3", and a name without a slash comes back whole.
// A trailing slash gives an empty string, which add_disk refuses.
std::string instance_of(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Fails on the first entry with an unknown node or an empty path; an empty list passes. Callers
// run it before store_did, which checks nothing itself.
int check_paths(const State& st, const DidPaths& paths) {
  for (const auto& [id, path] : paths)
    if (!st.node(id) || path.empty()) return KX_EINVAL;
  return KX_OK;
}

// An instance already present is replaced as a whole, not merged: a path that the new list leaves
// out is gone.
void store_did(State& st, const std::string& instance, const DidPaths& paths) {
  DidInstance d{instance, {}};
  for (const auto& [id, path] : paths) d.paths.push_back(DidPath{id, path});
  for (auto& old : st.dids)
    if (old.name == instance) {
      old = d;
      return;
    }
  st.dids.push_back(d);
}

// An id that is no node's is shown as its number, so a listing never fails over it.
std::string node_name(const State& st, int id) {
  const Node* n = st.node(id);
  return n ? n->name : std::to_string(id);
}

}  // namespace

int create_cluster(const std::string& name) {
  if (name.empty()) return KX_EINVAL;
  return update_state([&](State& st) -> int {
    if (st.exists) return KX_EEXIST;
    // Starting from a fresh State keeps nodes, services or instances still held in st out of the
    // new cluster.
    st = State{};
    st.exists = true;
    st.cluster = name;
    return KX_OK;
  });
}

// Removes the state file itself instead of going through update_state. A file that is already gone
// counts as success, so the call can be repeated.
int destroy_cluster() {
  if (nodes_are_the_engines()) return KX_EINVAL;
  std::string file = state_file();
  if (unlink(file.c_str()) != 0 && errno != ENOENT) return KX_ESTATE;
  return KX_OK;
}

int add_node(const NodeSpec& spec) {
  if (nodes_are_the_engines()) return KX_EINVAL;
  if (spec.id < 1 || spec.id > 64 || spec.name.empty()) return KX_EINVAL;
  Node n{spec.id, spec.name, spec.online, spec.priv_host, spec.priv_addr};
  if (n.priv_host.empty()) n.priv_host = "clusternode" + std::to_string(spec.id) + "-priv";
  if (n.priv_addr.empty()) n.priv_addr = "172.16.4." + std::to_string(spec.id);
  struct in_addr a;
  // Takes only a dotted IPv4 address. The check comes after the default is filled in and before
  // update_state, so a bad address leaves the state untouched.
  if (inet_pton(AF_INET, n.priv_addr.c_str(), &a) != 1) return KX_EINVAL;
  return update_state([&](State& st) -> int {
    if (int rc = defined(st)) return rc;
    if (st.node(n.id) || st.node_named(n.name)) return KX_EEXIST;
    // Inserting before the first larger id keeps the list ascending: adding 3 to 1, 4 puts it
    // before 4. With no larger id the search gives end() and the node is appended.
    auto at = std::find_if(st.nodes.begin(), st.nodes.end(), [&](const Node& o) { return o.id > n.id; });
    st.nodes.insert(at, n);
    return KX_OK;
  });
}

int set_node_online(const std::string& key, bool online) {
  if (nodes_are_the_engines()) return KX_EINVAL;
  return update_state([&](State& st) -> int {
    if (int rc = defined(st)) return rc;
    Node* n = find_node(st, key);
    if (!n) return KX_ENOENT;
    // Set before the services are walked, so that st.place below works with the new status of the
    // node.
    n->online = online;
    int id = n->id;
    for (auto& s : st.services) {
      // Only services whose primary is this node move when it goes down; the rest keep their
      // primary and their count.
      if (!online && s.online && s.primary == id) {
        st.place(s);
        ++s.changes;
      }
      // An offline service stays offline when a node comes up. The node's earlier status is not
      // looked at, so setting an online node online again can also cause a failback.
      if (online && s.online && s.failback) {
        // Fails back when the node comes before the current primary.
        auto me = std::find(s.nodes.begin(), s.nodes.end(), id);
        auto cur = std::find(s.nodes.begin(), s.nodes.end(), s.primary);
        // With nodes 2, 1, 3 and primary 3, node 1 coming up compares position 1 with 2 and takes
        // over. A node outside the list gives end(), which is before nothing, so it never takes
        // the service.
        if (me < cur) {
          s.primary = id;
          ++s.changes;
        }
      }
    }
    return KX_OK;
  });
}

// Works on this node's id file only: 0 removes it, and a positive id is written without a check
// that the cluster has such a node.
int join(int id) {
  if (nodes_are_the_engines()) return KX_EINVAL;
  if (id < 0) return KX_EINVAL;
  if (id == 0) return unlink(KXSIM_NODEID_FILE) == 0 || errno == ENOENT ? KX_OK : KX_ESTATE;
  // The result is not checked because the directory usually exists; if it cannot be made,
  // replace_file fails and gives KX_ESTATE.
  mkdir("/etc/cluster", 0755);
  return mdsim::replace_file(KXSIM_NODEID_FILE, std::to_string(id) + "\n") == 0 ? KX_OK : KX_ESTATE;
}

// Adds a service and its device instance in one update, so a failed check leaves neither behind.
// The instance is named by the last part of the service name.
int add_disk(const std::string& name, const DidPaths& paths) {
  if (name.empty() || instance_of(name).empty()) return KX_EINVAL;
  return update_state([&](State& st) -> int {
    if (int rc = defined(st)) return rc;
    if (st.service(name)) return KX_EEXIST;
    if (int rc = check_paths(st, paths)) return rc;
    Service s;
    s.cls = "rawdisk";
    s.name = name;
    // The order of the paths becomes the node order, and a node with several paths is listed once,
    // at its first.
    for (const auto& p : paths)
      if (std::find(s.nodes.begin(), s.nodes.end(), p.first) == s.nodes.end()) s.nodes.push_back(p.first);
    // Has to follow the loop that fills s.nodes, since the primary is chosen for the service as it
    // stands here.
    st.place(s);
    st.services.push_back(s);
    store_did(st, instance_of(name), paths);
    return KX_OK;
  });
}

// Creates the instance when there is none by that name, and leaves the services and their node
// lists alone.
int set_did(const std::string& instance, const DidPaths& paths) {
  if (instance.empty()) return KX_EINVAL;
  return update_state([&](State& st) -> int {
    if (int rc = defined(st)) return rc;
    if (int rc = check_paths(st, paths)) return rc;
    store_did(st, instance, paths);
    return KX_OK;
  });
}

int add_service(const std::string& cls, const std::string& name, const std::vector<std::string>& nodes,
                const std::vector<std::pair<std::string, std::string>>& props, bool failback) {
  if (cls.empty() || name.empty()) return KX_EINVAL;
  return update_state([&](State& st) -> int {
    if (int rc = defined(st)) return rc;
    if (st.service(name)) return KX_EEXIST;
    Service s;
    s.cls = cls;
    s.name = name;
    s.ordered = true;
    s.failback = failback;
    // Names become ids in the order given, which set_node_online later reads as preference for
    // failback. A repeated name is dropped, and an unknown one ends the call before the service is
    // added.
    for (const auto& nm : nodes) {
      const Node* n = st.node_named(nm);
      if (!n) return KX_ENOENT;
      if (std::find(s.nodes.begin(), s.nodes.end(), n->id) == s.nodes.end()) s.nodes.push_back(n->id);
    }
    for (const auto& [k, v] : props) {
      // A repeated property keeps its first position and takes the last value. The key is captured
      // under a new name because C++17 lambdas cannot capture a structured binding directly.
      auto it = std::find_if(s.props.begin(), s.props.end(), [&key = k](const auto& kv) { return kv.first == key; });
      if (it != s.props.end())
        it->second = v;
      else
        s.props.emplace_back(k, v);
    }
    st.place(s);
    st.services.push_back(s);
    return KX_OK;
  });
}

// Takes out the service only; a device instance stored along with it by add_disk stays in st.dids.
int remove_service(const std::string& name) {
  return update_state([&](State& st) -> int {
    auto it = std::find_if(st.services.begin(), st.services.end(), [&](const Service& s) { return s.name == name; });
    if (it == st.services.end()) return KX_ENOENT;
    st.services.erase(it);
    return KX_OK;
  });
}

// An existing property is overwritten where it stands, and a new one goes to the end. The
// service's change count does not move.
int set_property(const std::string& service, const std::string& prop, const std::string& value) {
  if (prop.empty()) return KX_EINVAL;
  return update_state([&](State& st) -> int {
    Service* s = st.service(service);
    if (!s) return KX_ENOENT;
    for (auto& kv : s->props)
      if (kv.first == prop) {
        kv.second = value;
        return KX_OK;
      }
    s->props.emplace_back(prop, value);
    return KX_OK;
  });
}

int take_offline(const std::string& service) {
  return update_state([&](State& st) -> int {
    Service* s = st.service(service);
    if (!s) return KX_ENOENT;
    s->online = false;
    // 0 stands for no primary; add_node accepts ids from 1 only.
    s->primary = 0;
    ++s->changes;
    return KX_OK;
  });
}

// Also brings an offline service online. Naming the node that is already primary succeeds too and
// still raises the change count.
int switch_over(const std::string& service, const std::string& node) {
  return update_state([&](State& st) -> int {
    Service* s = st.service(service);
    Node* n = find_node(st, node);
    if (!s || !n) return KX_ENOENT;
    if (!n->online) return KX_ENODEDOWN;
    if (std::find(s->nodes.begin(), s->nodes.end(), n->id) == s->nodes.end()) return KX_EINVAL;
    s->online = true;
    s->primary = n->id;
    ++s->changes;
    return KX_OK;
  });
}

// Returns -1 both for a state that cannot be read and for an unknown service, so a caller cannot
// tell the two apart.
long status_changes(const std::string& service) {
  State st;
  if (read_state(st) != KX_OK) return -1;
  const Service* s = st.service(service);
  return s ? static_cast<long>(s->changes) : -1;
}

int show_nodes(std::string& out) {
  State st;
  if (int rc = read_state(st)) return rc;
  if (int rc = defined(st)) return rc;
  std::ostringstream o;
  o << "cluster " << st.cluster << "\n";
  for (const auto& n : st.nodes)
    o << "node " << n.id << " " << n.name << " " << (n.online ? "up" : "down") << " private " << n.priv_host
      << " " << n.priv_addr << "\n";
  // Assigned only here, so out keeps its old content when the state cannot be read or no cluster
  // is defined.
  out = o.str();
  return KX_OK;
}

// An empty cls lists the services of every class; a class without services gives an empty text and
// KX_OK.
int show_services(const std::string& cls, std::string& out) {
  State st;
  if (int rc = read_state(st)) return rc;
  if (int rc = defined(st)) return rc;
  std::ostringstream o;
  for (const auto& s : st.services) {
    if (!cls.empty() && s.cls != cls) continue;
    o << "service " << s.cls << " " << s.name << " ";
    if (s.online)
      o << "online primary " << node_name(st, s.primary);
    else
      o << "offline";
    o << "\n  nodes";
    for (int id : s.nodes) o << " " << node_name(st, id);
    o << "\n";
    for (const auto& r : s.devs) o << "  devices " << r.major << " " << r.first << "-" << r.last << "\n";
    for (const auto& [k, v] : s.props) o << "  property " << k << "=" << v << "\n";
  }
  out = o.str();
  return KX_OK;
}

int show_dids(std::string& out) {
  State st;
  if (int rc = read_state(st)) return rc;
  if (int rc = defined(st)) return rc;
  std::ostringstream o;
  for (const auto& d : st.dids) {
    o << "did " << d.name << "\n";
    for (const auto& p : d.paths) o << "  " << node_name(st, p.node) << " " << p.path << "\n";
  }
  out = o.str();
  return KX_OK;
}

}  // namespace kxsim
