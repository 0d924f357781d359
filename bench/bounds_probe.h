// Probes for bench_bounds: work run by a child process inside one node's
// network (connections held open, null calls timed) and what /proc tells
// of a daemon's memory, descriptors and processor time.
#pragma once

#include <rpc/rpc.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace probe {

// Work for a child inside a node's network. It calls ready() once what it
// sets up is in place, then runs until stopping(ms) (which waits up to ms
// milliseconds, -1: until then) says it was released. What it returns is
// its report to the parent.
using Work = std::function<std::string(const std::function<void()>& ready, const std::function<bool(int)>& stopping)>;

// A child running Work in the network of the node whose first process is
// node_pid. The constructor returns once the child is ready, or has ended.
class Child {
 public:
  Child(pid_t node_pid, const Work& work);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ready() const { return ready_; }
  // Releases the child and waits for it; its report ("" when it failed).
  std::string release();

 private:
  pid_t pid_ = -1;
  int stop_ = -1, report_ = -1;
  bool ready_ = false;
};

// Runs fn in a child inside a node's network and returns what it returned.
std::string in_node(pid_t node_pid, const std::function<std::string()>& fn);

// A TCP connection to addr:port, from a reserved port when reserved is set
// (the caller is root), that gives up connecting after timeout_ms; -1 then.
int connect_tcp(const std::string& addr, int port, bool reserved, int timeout_ms = 10000,
                const std::string& from = "");

// Raises the descriptor limit to its hard limit (more for root).
bool raise_fd_limit(rlim_t want);

// One null call on cl; true when it was answered as it should be.
using NullCall = bool (*)(CLIENT* cl);

struct Latencies {
  std::vector<double> us;  // of the calls answered, sorted
  int failed = 0;
  double median() const;
  double max() const;
};

// count null calls, each on a new connection from a reserved port, to
// program prog on addr:port, timed from connect to reply. Runs in the
// calling process (inside the node's network).
Latencies null_calls(const std::string& addr, int port, unsigned long prog, NullCall call, int count);
std::string to_text(const Latencies& l);
Latencies from_text(const std::string& text);

// The port of prog version 1 on TCP at addr, from its binder; 0 if none.
int rpc_port(const std::string& addr, unsigned long prog);

// What /proc says of a process.
long status_kb(pid_t pid, const char* field);  // "VmRSS", "VmHWM"; -1
int descriptors(pid_t pid);
long long cpu_ns(pid_t pid);  // time spent on a processor; -1

}  // namespace probe
