// The table daemon's link to the cluster engine: the node list from its
// configuration map, the process group the daemons share, and its quorum.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "state.h"

namespace kxcpgd {

// The engine's node list: id, name, private host name and address (the
// node's own keys priv_host and priv_addr, else its name and ring address).
// false with why when the engine cannot be asked or the list is unusable.
bool read_node_list(std::vector<kxsim::Node>& nodes, std::string& cluster, std::string& why);

class EngineLink {
 public:
  using Deliver = std::function<void(uint32_t node, uint32_t pid, const std::string& bytes)>;
  using Members = std::function<void(const std::vector<uint32_t>& nodes)>;

  EngineLink(Deliver deliver, Members members) : deliver_(std::move(deliver)), members_(std::move(members)) {}
  ~EngineLink();
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  // Connects and joins the group; fd() is then the descriptor to poll.
  bool open(const std::string& group, std::string& why);
  int fd() const { return fd_; }
  uint32_t self() const { return self_; }
  // Runs the callbacks of what has arrived; false once the engine is gone.
  bool dispatch();
  // Sends bytes to every member in agreed order; false when the engine does
  // not take them within a few seconds.
  bool multicast(const std::string& bytes);
  // The engine's own verdict; false when it cannot be asked.
  bool engine_quorate();

  // For the C callbacks.
  void on_deliver(uint32_t node, uint32_t pid, const void* msg, size_t len);
  void on_members(const std::vector<uint32_t>& nodes);

 private:
  Deliver deliver_;
  Members members_;
  uint64_t cpg_ = 0;
  uint64_t quorum_ = 0;
  bool have_cpg_ = false, have_quorum_ = false;
  int fd_ = -1;
  uint32_t self_ = 0;
};

}  // namespace kxcpgd
