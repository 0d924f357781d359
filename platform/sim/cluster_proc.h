// Processes and files of the simulated cluster: commands run inside a node
// or a network namespace with a time-out, long-lived first processes, and
// the processes that carry a cluster's marks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "noderoot.h"
#include "simdev.h"

namespace mdsim::proc {

// Inside every node of a cluster: "<cluster id> <node name>\n".
inline constexpr const char* kNodeMarkFile = MDSIM_NODE_RUN_DIR "/cluster-node";
// Most output kept from one command.
inline constexpr size_t kMaxCapture = 4u << 20;
// How much of a log a failure message quotes.
inline constexpr size_t kLogTail = 2000;

std::string errno_text(const std::string& what);
std::string trim(std::string s);
bool parse_number(const std::string& s, long long lo, long long hi, long long& out);
bool write_all(int fd, const std::string& data);
// Reads at most max bytes from offset off of fd.
std::string read_fd(int fd, off_t off, size_t max);
bool read_file(const std::string& path, size_t max, std::string& out);
// Temporary file beside path, synced, renamed over it.
bool write_file_atomic(const std::string& path, const std::string& data, std::string& err);
std::string find_program(std::initializer_list<const char*> candidates);

struct Launch {
  std::vector<std::string> argv;
  pid_t node = 0;          // join every namespace of this node's first process
  pid_t net_of = 0;        // or only the network namespace of this process
  int exec_fd = -1;        // execute this open file instead of argv[0]
  bool boot_env = false;   // a boot-time environment instead of the caller's
  std::vector<std::string> env;  // NAME=value added
  int out = -1, err = -1;        // default /dev/null
  std::function<void()> before;  // in the child, after joining
};

pid_t launch(const Launch& l);
// Waits for a child, killing it after timeout_ms; its status as wait_status.
int wait_for(pid_t pid, int timeout_ms, bool* timed_out);
// Runs l to its end (124 after a time-out); stdout and stderr go to *output.
int run(Launch l, int timeout_ms, std::string* output, bool* timed_out = nullptr);
// Forks a long-lived first process that runs setup() and then sleeps;
// returns its pid once setup succeeded. Its messages go to the log file.
// With node options it is the init of a fresh node, setup runs inside it,
// and the node's main process (the one that sleeps) ignores SIGTERM.
pid_t fork_holder(const std::string& log, const std::string& title, const std::function<bool()>& setup,
                  std::string& err, const NodeOptions* node = nullptr);
// A node's clean shutdown: sends SIGTERM to every process of the PID
// namespace whose init is init (except init and what ignores the signal)
// and waits up to grace_ms for them to end.
void terminate_node(pid_t init, int grace_ms);
// Collects a killed child of ours; no-op for other processes.
void reap(pid_t pid);
// True once pid has ended (or is only a zombie waiting for its parent).
bool ended(pid_t pid);

// What marks the processes of one cluster: the nodes' marker files, and the
// process name of the switch's first process (which has no root of its own).
struct Marks {
  std::string node_prefix;  // "<id> " or "<id> <name>\n"
  std::string switch_name;  // empty: not the switch
};
std::string comm_of(pid_t pid);
bool has_mark(pid_t pid, const std::string& prefix);
std::vector<pid_t> marked_processes(const Marks& m);
// Kills the marked processes and waits until they have ended.
bool kill_marked(const Marks& m, std::string& err);
// Waits until the processes have ended (their zombies aside).
bool wait_ended(const std::vector<pid_t>& pids, std::string& err);

}  // namespace mdsim::proc
