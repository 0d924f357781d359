// Administration of the simulated cluster: defining the cluster, its nodes,
// raw disks and device-identity paths, and showing what it holds. Used by
// the kxadm command and by tests. These calls act on the shared cluster
// state directly and work on any host, member or not. Each returns a KX_
// status (cluster_framework.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

// The node-local setting that makes a host a cluster member: its node id in
// decimal.
#define KXSIM_NODEID_FILE "/etc/cluster/nodeid"

namespace kxsim {

struct NodeSpec {
  int id = 0;
  std::string name;
  std::string priv_host;  // default "clusternode<id>-priv"
  std::string priv_addr;  // default "172.16.4.<id>"
  bool online = true;
};

// Defines a new, empty cluster; KX_EEXIST when one is defined already.
int create_cluster(const std::string& name);
// Removes the whole cluster state.
int destroy_cluster();
// Adds a node (ids 1 to 64, names unique and not empty).
int add_node(const NodeSpec& node);
// Brings a node (by id or name) up or down. A node going down hands the
// services it is primary of to the next online node of each, or takes them
// offline; a node coming up takes back the services that fail back to it.
int set_node_online(const std::string& node, bool online);

// Makes this host the node with that id (writes the node-local setting), or
// with 0 makes it no member at all.
int join(int id);

using DidPaths = std::vector<std::pair<int, std::string>>;  // {node id, path}

// Registers a raw disk: a service of class "rawdisk" named name on the nodes
// that see it, and the device-identity instance (the part of name after its
// last "/") with those paths.
int add_disk(const std::string& name, const DidPaths& paths);
// Sets the paths of a device-identity instance, creating it when needed.
int set_did(const std::string& instance, const DidPaths& paths);

// Creates a service on the named nodes with the given properties (as a
// framework client would, but without the membership check); with failback
// it goes back to a node earlier in its list when that node comes up.
int add_service(const std::string& cls, const std::string& name,
                const std::vector<std::string>& nodes,
                const std::vector<std::pair<std::string, std::string>>& props, bool failback = false);
int remove_service(const std::string& name);
int set_property(const std::string& service, const std::string& prop, const std::string& value);
int take_offline(const std::string& service);
// Makes the named node the service's primary.
int switch_over(const std::string& service, const std::string& node);

// How many switch-overs, offline requests and fail-overs the service has
// seen; -1 when there is no such service.
long status_changes(const std::string& service);

// Human-readable listings (the kxadm show output).
int show_nodes(std::string& out);
int show_services(const std::string& cls, std::string& out);  // all classes when cls is empty
int show_dids(std::string& out);

}  // namespace kxsim
