// The connection table of conn_limits.h.
#include "conn_limits.h"

#include <netinet/in.h>

namespace rpcconn {

namespace {

// The peer's address without its port: connections are counted per host.
std::string address_of(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    // The key is a tag plus the raw address bytes, 5 bytes here and 17 for IPv6. It is never
    // empty, because idlest takes an empty address to mean every connection.
    return std::string("4") + std::string(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return std::string("6") + std::string(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
  }
  return std::string("?");  // other families share one count
}

}  // namespace

int ConnTable::from(const sockaddr_storage& peer) const {
  auto it = per_address_.find(address_of(peer));
  return it == per_address_.end() ? 0 : it->second;
}

int ConnTable::idlest(const std::string& address, bool silent) const {
  int best = -1;
  Clock::time_point oldest = Clock::time_point::max();
  for (const auto& [fd, c] : conns_) {
    if ((!address.empty() && c.address != address) || (silent && c.talked)) continue;
    // The strict comparison leaves a tie with the lowest descriptor, as the map is walked in
    // order.
    if (c.last < oldest) {
      oldest = c.last;
      best = fd;
    }
  }
  return best;
}

bool ConnTable::make_room(const std::string& address, Clock::time_point now, std::vector<int>& closed) {
  int victim = idlest(address, true);
  if (victim < 0) {
    victim = idlest(address, false);
    // A silent victim goes at once; one that has talked must have been idle long enough. With the
    // default of one second, a connection last heard at 10.0 s survives a newcomer at 10.5 s but
    // yields at 11.0 s.
    if (victim < 0 || now - conns_.at(victim).last < limits_.displace_after) return false;
  }
  forget(victim);
  closed.push_back(victim);
  return true;
}

std::vector<int> ConnTable::admit(int fd, const sockaddr_storage& peer, Clock::time_point now) {
  std::vector<int> closed;
  std::string address = address_of(peer);
  auto count = per_address_.find(address);
  // Checked before the total, since a connection displaced here also frees a place there.
  if (count != per_address_.end() && count->second >= limits_.per_address && !make_room(address, now, closed))
    return {fd};
  if (size() >= limits_.total && !make_room(std::string(), now, closed)) {
    closed.push_back(fd);
    return closed;
  }
  // The descriptor must not be in the table yet, or its address would be counted twice.
  conns_[fd] = Conn{address, now};
  ++per_address_[address];
  return closed;
}

void ConnTable::touch(int fd, Clock::time_point now) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  it->second.last = now;
  it->second.talked = true;
}

void ConnTable::forget(int fd) {
  auto it = conns_.find(fd);
  // The serving loop also forgets descriptors that admit or expire already removed.
  if (it == conns_.end()) return;
  auto count = per_address_.find(it->second.address);
  if (--count->second == 0) per_address_.erase(count);
  conns_.erase(it);
}

std::vector<int> ConnTable::expire(Clock::time_point now) {
  std::vector<int> idle;
  for (const auto& [fd, c] : conns_)
    if (now - c.last >= limits_.idle) idle.push_back(fd);
  // Erasing inside the loop above would invalidate its iterator.
  for (int fd : idle) forget(fd);
  return idle;
}

Clock::time_point ConnTable::next_expiry() const {
  int fd = idlest(std::string(), false);
  return fd < 0 ? Clock::time_point::max() : conns_.at(fd).last + limits_.idle;
}

}  // namespace rpcconn
