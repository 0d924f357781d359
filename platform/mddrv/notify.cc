// Event queues of the stand-in driver.
//
// The queues live in the state file "notify": one line per queue, then one
// line per queued event naming its queue, oldest first. A queue that is not
// permanent belongs to the process that created it and goes when that
// process does; as the stand-in sees no process exit, every request first
// drops the queues whose creator is gone. A process is told from a later one
// with the same id by its start time.
#include "notify.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <metadisk.h>
#include "state.h"

namespace mddrv {
namespace {

const char kNotifyKind[] = "notify";
constexpr int kNotifyVersion = 1;

int refuse(int err) {
  errno = err;
  return -1;
}

std::string name_hex(const std::string& name) { return to_hex(std::vector<uint8_t>(name.begin(), name.end())); }

bool name_from_hex(const std::string& word, std::string& out) {
  std::vector<uint8_t> bytes;
  if (!from_hex(word, MD_NOTIFY_NAMESZ - 1, bytes) || bytes.empty()) return false;
  out.assign(bytes.begin(), bytes.end());
  return out.find('\0') == std::string::npos;
}

// The start time of process pid in clock ticks since boot; 0 when there is
// no such process (or its /proc entry cannot be read).
unsigned long long start_time_of(long pid) {
  std::string path = "/proc/";
  path += std::to_string(pid);
  path += "/stat";
  std::ifstream in(path);
  std::string text;
  if (!std::getline(in, text)) return 0;
  // The command name in parentheses may hold blanks; the fields follow its last ")".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // State is the third field of the line, the start time the 22nd.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return 0;
  unsigned long value = 0;
  if (!parse_number(field, ~0UL, value)) return 0;
  return value;
}

bool creator_alive(const Queue& q) { return q.permanent || start_time_of(q.creator) == q.started; }

Queue* find_queue(std::vector<Queue>& queues, const std::string& name) {
  for (Queue& q : queues)
    if (q.name == name) return &q;
  return nullptr;
}

bool parse_queue(const std::vector<std::string>& w, Queue& q) {
  unsigned long pid = 0, started = 0, permanent = 0;
  if (w.size() != 5 || !name_from_hex(w[1], q.name) || !parse_number(w[2], 0x7fffffffUL, pid) ||
      !parse_number(w[3], ~0UL, started) || !parse_number(w[4], 1, permanent))
    return false;
  q.creator = static_cast<long>(pid);
  q.started = started;
  q.permanent = permanent != 0;
  return true;
}

bool parse_event(const std::vector<std::string>& w, std::string& qname, QueuedEvent& ev) {
  unsigned long v[6];
  if (w.size() != 8 || !name_from_hex(w[1], qname)) return false;
  for (int i = 0; i < 6; ++i)
    if (!parse_number(w[static_cast<size_t>(i) + 2], 0xffffffffUL, v[i])) return false;
  ev.tag = static_cast<uint32_t>(v[0]);
  ev.setno = static_cast<uint32_t>(v[1]);
  ev.obj = static_cast<uint32_t>(v[2]);
  ev.event = static_cast<uint32_t>(v[3]);
  ev.udata[0] = static_cast<uint32_t>(v[4]);
  ev.udata[1] = static_cast<uint32_t>(v[5]);
  return true;
}

// The queue name of a request: false when it is not terminated in its field.
bool request_name(const md_event_ioctl_t& req, std::string& out) {
  const void* end = std::memchr(req.qname, '\0', sizeof req.qname);
  if (end == nullptr) return false;
  out.assign(req.qname, static_cast<const char*>(end));
  return true;
}

void fill_event(md_event_ioctl_t& req, const QueuedEvent& ev) {
  req.obj_tag = htonl(ev.tag);
  req.ev_setno = htonl(ev.setno);
  req.obj = htonl(ev.obj);
  req.event = htonl(ev.event);
  req.udata[0] = htonl(ev.udata[0]);
  req.udata[1] = htonl(ev.udata[1]);
}

// One look at the queues under the lock: 0 when the request is done,
// EAGAIN when a get found the queue empty, else the errno to refuse with.
int notify_once(md_event_ioctl_t& req, uint32_t cmd, const std::string& name) {
  StateLock lock(true);
  if (lock.error()) return lock.error();
  std::vector<Queue> queues;
  if (int rc = load_queues(queues)) return rc;
  size_t before = queues.size();
  std::erase_if(queues, [](const Queue& q) { return !creator_alive(q); });
  bool changed = queues.size() != before;
  int result = 0;
  Queue* q = find_queue(queues, name);
  switch (cmd) {
    case EQ_ON: {
      if (q != nullptr) {
        result = EEXIST;
        break;
      }
      if (queues.size() >= kMaxQueues) {
        result = ENOSPC;
        break;
      }
      Queue fresh;
      fresh.name = name;
      fresh.creator = static_cast<long>(getpid());
      fresh.started = start_time_of(fresh.creator);
      fresh.permanent = ntohl(req.permanent) != 0;
      // Without a start time to know the creator by, the queue could not be
      // told apart from a later process with its id: keep it instead.
      if (fresh.started == 0) fresh.permanent = true;
      queues.push_back(std::move(fresh));
      changed = true;
      break;
    }
    case EQ_OFF:
      if (q == nullptr) {
        result = ENOENT;
        break;
      }
      std::erase_if(queues, [&](const Queue& x) { return x.name == name; });
      changed = true;
      break;
    case EQ_PUT: {
      QueuedEvent ev{ntohl(req.obj_tag), ntohl(req.ev_setno), ntohl(req.obj), ntohl(req.event),
                     {ntohl(req.udata[0]), ntohl(req.udata[1])}};
      for (Queue& each : queues) {
        if (each.events.size() >= kMaxQueuedEvents) continue;
        each.events.push_back(ev);
        changed = true;
      }
      break;
    }
    default:  // the two gets
      if (q == nullptr) {
        result = ENOENT;
        break;
      }
      if (q->events.empty()) {
        fill_event(req, QueuedEvent{});
        result = EAGAIN;
        break;
      }
      fill_event(req, q->events.front());
      q->events.pop_front();
      changed = true;
      break;
  }
  if (changed) {
    if (int rc = save_queues(queues)) return rc;
  }
  return result;
}

}  // namespace

int load_queues(std::vector<Queue>& queues) {
  queues.clear();
  std::vector<std::string> lines;
  int rc = read_state(kNotifyKind, kNotifyVersion, lines);
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  for (const std::string& line : lines) {
    auto w = split_words(line);
    if (!w.empty() && w[0] == "queue") {
      Queue q;
      if (!parse_queue(w, q) || find_queue(queues, q.name) != nullptr || queues.size() >= kMaxQueues) {
        queues.clear();
        return EIO;
      }
      queues.push_back(std::move(q));
      continue;
    }
    std::string qname;
    QueuedEvent ev;
    Queue* q = nullptr;
    if (w.empty() || w[0] != "event" || !parse_event(w, qname, ev) || (q = find_queue(queues, qname)) == nullptr ||
        q->events.size() >= kMaxQueuedEvents) {
      queues.clear();
      return EIO;
    }
    q->events.push_back(ev);
  }
  return 0;
}

int save_queues(const std::vector<Queue>& queues) {
  if (queues.empty()) return remove_state(kNotifyKind);
  // Lines are built by appending: "text" + a temporary upsets g++ 12 at -O3.
  auto line = [](const char* kind, const std::string& name, std::initializer_list<unsigned long long> values) {
    std::string out = kind;
    out += ' ';
    out += name_hex(name);
    for (unsigned long long v : values) {
      out += ' ';
      out += std::to_string(v);
    }
    return out;
  };
  std::vector<std::string> lines;
  for (const Queue& q : queues)
    lines.push_back(line("queue", q.name, {static_cast<unsigned long long>(q.creator), q.started, q.permanent ? 1ull : 0ull}));
  for (const Queue& q : queues)
    for (const QueuedEvent& ev : q.events)
      lines.push_back(line("event", q.name, {ev.tag, ev.setno, ev.obj, ev.event, ev.udata[0], ev.udata[1]}));
  return write_state(kNotifyKind, kNotifyVersion, lines);
}

int forget_queues_locked() { return remove_state(kNotifyKind); }

int notify_request(void* data) {
  auto& req = *static_cast<md_event_ioctl_t*>(data);
  std::string name;
  if (ntohl(req.magic) != MD_NOTIFY_MAGIC || ntohl(req.rev) != MD_NOTIFY_REVISION || !request_name(req, name))
    return refuse(EINVAL);
  uint32_t cmd = ntohl(req.cmd);
  switch (cmd) {
    case EQ_ON:
    case EQ_OFF:
    case EQ_GET_NOWAIT:
    case EQ_GET_WAIT:
      if (name.empty()) return refuse(EINVAL);
      break;
    case EQ_PUT: break;
    default: return refuse(EINVAL);
  }
  if (cmd != EQ_GET_WAIT) {
    int rc = notify_once(req, cmd, name);
    return rc == 0 ? 0 : refuse(rc);
  }
  // A wait ends with a signal as a sleep in the driver would. Signals are
  // held off while the queue is looked at, and let in only by the sleep
  // itself, so that one arriving in between still ends the wait.
  sigset_t held, caller;
  sigfillset(&held);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&held, sig);
  pthread_sigmask(SIG_BLOCK, &held, &caller);
  int rc = 0;
  for (;;) {
    rc = notify_once(req, cmd, name);
    if (rc != EAGAIN) break;
    // The lock is not held while waiting, so that puts can come in.
    struct timespec pause = {0, kWaitPollMillis * 1000000L};
    if (ppoll(nullptr, 0, &pause, &caller) < 0 && errno == EINTR) {
      rc = EINTR;
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  return rc == 0 ? 0 : refuse(rc);
}

}  // namespace mddrv
