// The device-service table as every node's daemon holds it, driven by the
// events of the group in agreed order: membership changes, the members'
// tables after a join, and changes.
//
// Every member sees the same events in the same order, so every member of a
// partition holds the same table and version. Invariants:
// - Only a quorate partition (more than half of the engine's nodes in the
//   group) changes the table; there is at most one at a time, so versions
//   are one history and a higher version holds every change of a lower one.
// - After a join every member sends its table (a Sync for that membership);
//   changes that arrive meanwhile are queued, and once every member's table
//   is in, all adopt the highest version and then apply the queue in order.
// - A change carries the version its table was made from and is applied only
//   at that version, and only if every online service's primary is online
//   (a change made while a node that has left was online is made again).
//   Each change, and each membership change that moves a service, advances
//   the version.
// - A primary that leaves a quorate partition hands its services to the next
//   online node of each; a minority moves nothing. A failback service goes
//   back to a node earlier in its list when that node comes up.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine_wire.h"
#include "state.h"

namespace kxcpgd {

// What became of a change: for the origin (node, process) to answer its
// waiting caller.
struct Result {
  uint32_t node = 0;
  uint32_t pid = 0;
  uint64_t request = 0;
  int status = 0;
};

class Table {
 public:
  // nodes: the engine's node list; self: this node's id; path: the table
  // file ("" keeps it in memory only).
  Table(std::vector<kxsim::Node> nodes, std::string cluster, uint32_t self, std::string path);

  // Reads the table file. A missing file is an empty table at version 0; a
  // damaged one is moved aside (path + ".damaged") and why says what is wrong.
  bool load(std::string& why);

  // A membership of the group, ascending node ids. Returns this member's
  // Sync to send when the membership calls for one.
  std::optional<kxsim::wire::Sync> membership(const std::vector<uint32_t>& members);
  std::vector<Result> sync(uint32_t from, const kxsim::wire::Sync& s);
  std::vector<Result> cast(uint32_t from, uint32_t pid, const kxsim::wire::Cast& c);

  kxsim::wire::View view() const;
  bool quorate() const;
  bool member() const;
  bool syncing() const { return syncing_; }
  uint64_t version() const { return version_; }
  // The text of the last failure to store the table, empty when none.
  const std::string& store_error() const { return store_error_; }

 private:
  struct Queued {
    uint32_t from, pid;
    kxsim::wire::Cast cast;
  };
  Result apply(uint32_t from, uint32_t pid, const kxsim::wire::Cast& c);
  // This table with the services and device instances of a state text;
  // false when it does not decode or names nodes the engine does not have.
  bool candidate(const std::string& text, kxsim::State& next) const;
  bool adopt(const std::string& text);
  void mark_online();
  // The reaction of a quorate partition to a new membership: services of a
  // primary that left move on, and failback services go back to a node of
  // came_up earlier in their list.
  void settle(const std::vector<int>& came_up);
  // Who came up with a join, alike on every member: online now, and not
  // online in the quorate partition before (from the members' Syncs).
  std::vector<int> came_up_after_join() const;
  std::vector<Result> finish_sync();
  void store();
  std::string text() const;

  kxsim::State st_;
  uint64_t version_ = 0;
  uint32_t self_;
  std::string path_;
  std::vector<uint32_t> members_;
  bool syncing_ = false;
  std::map<uint32_t, std::pair<uint64_t, std::string>> got_;
  std::deque<Queued> queue_;
  std::string store_error_;
};

}  // namespace kxcpgd
