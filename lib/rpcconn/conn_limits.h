// Which connections a server keeps: at most so many in all and so many from
// one source address, none idle for longer than a time-out. A newcomer
// beyond a bound takes the place of the oldest connection that has not yet
// sent anything, else of the one idle longest if that one has been idle for
// a moment; else the newcomer is the one turned away. So a flood of silent
// connections costs a bounded amount of memory and cannot keep a caller
// that talks from getting in, nor push out one that is talking. The table
// decides; the server closes what it is told to.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace rpcconn {

using Clock = std::chrono::steady_clock;

struct ConnLimits {
  int total = 128;
  int per_address = 32;
  Clock::duration idle = std::chrono::seconds(30);
  // How long a connection that has talked must have been idle before a
  // newcomer may take its place.
  Clock::duration displace_after = std::chrono::seconds(1);
};

class ConnTable {
 public:
  explicit ConnTable(const ConnLimits& limits) : limits_(limits) {}

  // A new connection fd from peer. Returns the connections to close now:
  // those it displaces, or fd itself when it is turned away. A connection
  // returned is no longer in the table.
  std::vector<int> admit(int fd, const sockaddr_storage& peer, Clock::time_point now);
  // The connection sent something (a request, or part of one).
  void touch(int fd, Clock::time_point now);
  // The connection is gone.
  void forget(int fd);
  // Connections idle past the time-out, taken out of the table.
  std::vector<int> expire(Clock::time_point now);
  // When the next connection would expire, or Clock::time_point::max().
  Clock::time_point next_expiry() const;

  bool has(int fd) const { return conns_.count(fd) != 0; }
  int size() const { return static_cast<int>(conns_.size()); }
  int from(const sockaddr_storage& peer) const;

 private:
  struct Conn {
    std::string address;
    Clock::time_point last;
    bool talked = false;
  };
  // The connection idle longest among those from address (all when empty),
  // among the silent ones only when silent is set; -1 when none.
  int idlest(const std::string& address, bool silent) const;
  // Makes room among the connections from address (all when empty): false
  // when none may give way.
  bool make_room(const std::string& address, Clock::time_point now, std::vector<int>& closed);

  ConnLimits limits_;
  std::map<int, Conn> conns_;
  std::map<std::string, int> per_address_;
};

}  // namespace rpcconn
