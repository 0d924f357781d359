// The notification module of the stand-in driver: named event queues kept
// as node-wide state (state.h), so that every process of the node puts into
// and takes from the same queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace mddrv {

// Queues a node may have, and events one queue holds. A reader that does
// not keep up loses the newest events for its own queue only: a put reaches
// every queue and never fails for one that is full.
constexpr size_t kMaxQueues = 32;
constexpr size_t kMaxQueuedEvents = 256;
// How often a waiting get looks again.
constexpr long kWaitPollMillis = 10;

struct QueuedEvent {
  uint32_t tag = 0, setno = 0, obj = 0, event = 0;
  uint32_t udata[2] = {0, 0};
};

struct Queue {
  std::string name;                 // 1 to 63 bytes, no NUL
  long creator = 0;                 // process id of the creator
  unsigned long long started = 0;   // its start time, so that a reused id is not it
  bool permanent = false;           // survives its creator
  std::deque<QueuedEvent> events;   // oldest first
};

// The queues as the state holds them: 0, or EIO when the state is damaged,
// or another errno. save_queues needs an exclusive StateLock.
int load_queues(std::vector<Queue>& queues);
int save_queues(const std::vector<Queue>& queues);

// Drops every queue, as a restart of the driver does; the caller holds an
// exclusive StateLock. 0 or errno.
int forget_queues_locked();

// MD_IOC_NOTIFY on a 168-byte md_event_ioctl_t: 0, or -1 with errno.
int notify_request(void* data);

}  // namespace mddrv
