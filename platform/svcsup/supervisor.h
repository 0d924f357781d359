// Keeps one daemon running: starts it, restarts it with a growing delay
// when it fails, logs each end with its exit status or signal, and keeps its
// RPC registration true (a dead daemon's registration is removed before the
// next one starts, which registers afresh).
//
// The supervisor is a child subreaper: a daemon that detaches (forks, and
// its first process exits) stays its child, so it is waited for like one
// that runs in the foreground, and whatever a dead daemon leaves behind is
// ended before it is started again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "rpcreg.h"

namespace svcsup {

struct Options {
  std::string name;                // in log lines
  std::vector<std::string> argv;   // argv[0] an absolute path
  bool forking = false;            // the program detaches; its first process exits 0
  RpcService rpc;                  // registered by the daemon, or none
  std::string log;                 // the daemon's output (appended), or /dev/null
  std::string pidfile;             // "<daemon pid> <supervisor pid>\n" while it runs
  int min_delay_ms = 100;          // first restart
  int max_delay_ms = 5000;         // the delay doubles up to this
  int stable_ms = 30000;           // a run this long resets the delay
  int ready_ms = 10000;            // an RPC daemon not registered by then is ended
  int stop_ms = 5000;              // SIGTERM, then SIGKILL after this
};

// Runs until SIGTERM or SIGINT (the daemon is stopped and unregistered, 0)
// or until the daemon exits with status 0 (0). 1 when supervision cannot be
// set up.
int supervise(const Options& opts);

}  // namespace svcsup
