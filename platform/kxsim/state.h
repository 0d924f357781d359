// The simulated cluster's state and its file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kxsim {

struct Node {
  int id = 0;
  std::string name;
  bool online = true;
  std::string priv_host;  // private-interconnect host name
  std::string priv_addr;  // its IPv4 address, dotted
};

struct DevRange {
  unsigned major = 0, first = 0, last = 0;
};

struct Service {
  std::string cls;
  std::string name;
  std::vector<int> nodes;  // preference order
  bool ordered = false;
  bool failback = false;
  std::vector<DevRange> devs;
  std::vector<std::pair<std::string, std::string>> props;
  bool online = false;
  int primary = 0;              // node id while online
  unsigned long changes = 0;    // switch-overs and offline requests so far
};

struct DidPath {
  int node = 0;
  std::string path;
};

struct DidInstance {
  std::string name;
  std::vector<DidPath> paths;
};

struct State {
  bool exists = false;  // a cluster has been defined
  std::string cluster;
  std::vector<Node> nodes;
  std::vector<Service> services;
  std::vector<DidInstance> dids;

  const Node* node(int id) const;
  const Node* node_named(const std::string& name) const;
  Service* service(const std::string& name);
  const Service* service(const std::string& name) const;
  const DidInstance* did(const std::string& name) const;
  // Puts the service on its first online node, or takes it offline.
  void place(Service& s) const;
};

// The state file's path.
std::string state_file();

// Reads the state, from the copy last read while the file is unchanged (a
// stat of it tells); a missing file is an empty state (exists false).
// Returns a KX_ status; KX_ESTATE with why saying what is wrong with a
// damaged file.
int read_state(State& st);
int read_state(State& st, std::string& why);
// The same without a copy: the state shared with other readers, never
// changed (an empty state for a missing or unreadable file).
int read_state_shared(std::shared_ptr<const State>& st, std::string& why);
// The same for a node known not to be engine-backed: the file only.
int read_file_state_shared(std::shared_ptr<const State>& st, std::string& why);

// Runs change on the current state under the cluster lock and, when it
// returns KX_OK, stores the result atomically. Returns change's status or
// the status of reading or writing; KX_EINVAL when the result names a node
// the cluster does not have.
int update_state(const std::function<int(State&)>& change);

// This node's id from its node-local setting, or 0 when it has none.
int local_node_id();
// The same from the node-local file only.
int file_node_id();

// Reads the state and checks that this host is a member (online unless
// any_status). Fills st and *self_id; returns a KX_ status.
int member_state(State& st, int* self_id, bool any_status = false);
int member_state_shared(std::shared_ptr<const State>& st, int* self_id, bool any_status = false);

// Whether every node a service or device path names is a node of st and
// every online service has a primary among its nodes; why says what is not.
bool check_state(const State& st, std::string& why);

// update_state of the engine-backed framework: the change is made on the
// table the node's daemon holds and replaces it only if no other change came
// in between (else it is made again on the newer table).
int update_engine_state(const std::function<int(State&)>& change);
// read_state and member_state of the engine-backed framework.
int read_engine_state(State& st, std::string& why);
int engine_member_state(State& st, int* self_id, bool any_status);

// Text encoding of the state file, exposed for its tests.
std::string encode_state(const State& st);
int decode_state(const std::string& text, State& st);
int decode_state(const std::string& text, State& st, std::string& why);

}  // namespace kxsim
