// The table daemon: the engine's process group on one side, the node's
// framework library on the other (see kxcpgd.cc).
#pragma once

#include <signal.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine_link.h"
#include "engine_wire.h"
#include "table.h"

namespace kxcpgd {

namespace wire = kxsim::wire;

// Writes a line to the system log and to standard error.
void note(int prio, const std::string& text);

// One local caller: a request read within its time limit, one answer.
struct Client {
  int fd = -1;
  std::string in, out;
  long long deadline = 0;
  bool waiting = false;  // for a change to be applied
  uint64_t request = 0;
  bool applied = false;  // here
  size_t confirmed = 0;  // nodes that have applied it, this one included
  bool done = false;     // close once out is sent
};

class Daemon {
 public:
  Daemon(std::vector<kxsim::Node> nodes, const std::string& cluster)
      : link_([this](uint32_t n, uint32_t p, const std::string& b) { delivered(n, p, b); },
              [this](const std::vector<uint32_t>& m) { members(m); }),
        nodes_(std::move(nodes)),
        cluster_(cluster) {}

  // Serves until *stop is set; the exit status.
  int run(const volatile sig_atomic_t* stop);

 private:
  void delivered(uint32_t node, uint32_t pid, const std::string& bytes);
  void members(const std::vector<uint32_t>& nodes);
  void answer(const std::vector<Result>& results);
  void confirmed(const wire::Applied& a);
  Client* waiting_for(uint64_t request);
  void accept_clients();
  void read_client(Client& c);
  void request(Client& c, uint32_t kind, const std::string& payload);
  void reply(Client& c, uint32_t kind, const std::string& payload);
  void write_client(Client& c);
  bool listen_socket();

  EngineLink link_;
  std::vector<kxsim::Node> nodes_;
  std::string cluster_;
  std::unique_ptr<Table> table_;
  int listen_fd_ = -1;
  std::list<Client> clients_;
  uint64_t next_request_ = 0;
};

}  // namespace kxcpgd
