// The table daemon's calls into the cluster engine's libraries.
#include "engine_link.h"

#include <arpa/inet.h>
#include <corosync/cmap.h>
#include <corosync/cpg.h>
#include <corosync/quorum.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace kxcpgd {

namespace {

// The engine's node list allows at most this many nodes here, as the
// file-backed framework does.
constexpr int kMaxNodes = 64;

// A missing key and an empty value both give "". The library allocates the string, so it is copied
// and freed here.
std::string cmap_text(cmap_handle_t h, const std::string& key) {
  char* v = nullptr;
  if (cmap_get_string(h, key.c_str(), &v) != CS_OK || !v) return "";
  std::string s(v);
  free(v);
  return s;
}

// The C callbacks get only the handle; the object comes from the context that open() stored in it.
EngineLink* link_of(cpg_handle_t h) {
  void* ctx = nullptr;
  return cpg_context_get(h, &ctx) == CS_OK ? static_cast<EngineLink*>(ctx) : nullptr;
}

void deliver_cb(cpg_handle_t h, const struct cpg_name*, uint32_t node, uint32_t pid, void* msg, size_t len) {
  if (EngineLink* l = link_of(h)) l->on_deliver(node, pid, msg, len);
}

// Only the full member list is passed on. The lists of nodes that left and joined are ignored, as
// Table::membership finds the newcomers by comparing with its previous members.
void confchg_cb(cpg_handle_t h, const struct cpg_name*, const struct cpg_address* members, size_t n,
                const struct cpg_address*, size_t, const struct cpg_address*, size_t) {
  std::vector<uint32_t> nodes;
  for (size_t i = 0; i < n; ++i) nodes.push_back(members[i].nodeid);
  if (EngineLink* l = link_of(h)) l->on_members(nodes);
}

}  // namespace

bool read_node_list(std::vector<kxsim::Node>& nodes, std::string& cluster, std::string& why) {
  nodes.clear();
  cmap_handle_t h;
  if (cmap_initialize(&h) != CS_OK) {
    why = "cannot reach the cluster engine's configuration map";
    return false;
  }
  cluster = cmap_text(h, "totem.cluster_name");
  std::set<int> ids;
  std::set<std::string> names;
  bool ok = true;
  // The list ends at the first index without a nodeid, so entries 0, 1 and 3 would yield two
  // nodes.
  for (int i = 0; ok; ++i) {
    std::string index = std::to_string(i);
    std::string key = "nodelist.node." + index + ".";
    uint32_t id = 0;
    if (cmap_get_uint32(h, (key + "nodeid").c_str(), &id) != CS_OK) break;
    kxsim::Node n;
    n.id = static_cast<int>(id);
    n.name = cmap_text(h, key + "name");
    std::string ring = cmap_text(h, key + "ring0_addr");
    n.priv_host = cmap_text(h, key + "priv_host");
    n.priv_addr = cmap_text(h, key + "priv_addr");
    if (n.priv_host.empty()) n.priv_host = n.name;
    struct in_addr a;
    // The ring address stands in only when it is a dotted IPv4 address; a host name there leaves
    // priv_addr empty.
    if (n.priv_addr.empty() && inet_pton(AF_INET, ring.c_str(), &a) == 1) n.priv_addr = ring;
    // The range is tested on the unsigned id, before the cast value is used. insert().second is
    // false for a duplicate. A refused entry ends the loop but is still appended, so the caller
    // must not use the list after false.
    if (id < 1 || id > kMaxNodes || n.name.empty() || !ids.insert(n.id).second || !names.insert(n.name).second) {
      why = "node list entry " + index + ": needs a unique nodeid (1 to 64) and a unique name";
      ok = false;
    }
    nodes.push_back(n);
  }
  cmap_finalize(h);
  if (ok && nodes.empty()) {
    why = "the cluster engine's configuration has no node list";
    ok = false;
  }
  return ok;
}

EngineLink::~EngineLink() {
  // Only handles that were really opened are closed, which also covers an open() that failed
  // halfway.
  if (have_cpg_) cpg_finalize(cpg_);
  if (have_quorum_) quorum_finalize(quorum_);
}

bool EngineLink::open(const std::string& group, std::string& why) {
  static cpg_callbacks_t callbacks = {deliver_cb, confchg_cb};
  cpg_handle_t h;
  if (cpg_initialize(&h, &callbacks) != CS_OK) {
    why = "cannot reach the cluster engine's process groups";
    return false;
  }
  cpg_ = h;
  // Recorded at once, so that the destructor releases the handle if a later step fails.
  have_cpg_ = true;
  // Set before joining, so that the first membership callback already finds this object.
  cpg_context_set(h, this);
  struct cpg_name name {};
  if (group.size() >= sizeof name.value) {
    why = "group name too long";
    return false;
  }
  name.length = static_cast<uint32_t>(group.size());
  std::memcpy(name.value, group.data(), group.size());
  cs_error_t rc;
  // Retries while the engine is busy: up to 100 pauses of 20 ms, about 2 seconds, then the last
  // error stands.
  for (int tries = 0; (rc = cpg_join(h, &name)) == CS_ERR_TRY_AGAIN && tries < 100; ++tries) usleep(20000);
  unsigned int self = 0;
  if (rc != CS_OK || cpg_local_get(h, &self) != CS_OK || cpg_fd_get(h, &fd_) != CS_OK) {
    why = "cannot join the group " + group;
    return false;
  }
  self_ = self;
  quorum_handle_t q;
  quorum_callbacks_t qcb {};
  uint32_t type = 0;
  // Failure here is not an error; engine_quorate() then answers true.
  if (quorum_initialize(&q, &qcb, &type) == CS_OK) {
    quorum_ = q;
    have_quorum_ = true;
  }
  return true;
}

// Runs the callbacks on the calling thread for all that is pending, then returns without waiting
// for more.
bool EngineLink::dispatch() { return cpg_dispatch(cpg_, CS_DISPATCH_ALL) == CS_OK; }

bool EngineLink::multicast(const std::string& bytes) {
  struct iovec iov {const_cast<char*>(bytes.data()), bytes.size()};
  // The engine refuses for a moment when its queue is full, or while a new
  // membership forms.
  for (int tries = 0; tries < 500; ++tries) {
    // Agreed order gives every member the same sequence of messages. The table relies on it: each
    // node checks a change's base against its own version and must reach the same verdict. With
    // 500 tries and 10 ms pauses, the call can block its caller for about 5 seconds.
    cs_error_t rc = cpg_mcast_joined(cpg_, CPG_TYPE_AGREED, &iov, 1);
    if (rc == CS_OK) return true;
    if (rc != CS_ERR_TRY_AGAIN) return false;
    usleep(10000);
  }
  return false;
}

bool EngineLink::engine_quorate() {
  int q = 0;
  // Without the quorum service (a configuration without a quorum provider)
  // the group's own majority decides alone.
  if (!have_quorum_) return true;
  // A failed query counts as no quorum, so changes are refused while the engine cannot say.
  return quorum_getquorate(quorum_, &q) == CS_OK && q == 1;
}

void EngineLink::on_deliver(uint32_t node, uint32_t pid, const void* msg, size_t len) {
  // The bytes are copied into a string, so the receiver keeps no pointer into the library's
  // buffer.
  deliver_(node, pid, std::string(static_cast<const char*>(msg), len));
}

void EngineLink::on_members(const std::vector<uint32_t>& nodes) { members_(nodes); }

}  // namespace kxcpgd
