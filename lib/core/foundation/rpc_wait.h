// Remote calls that a terminating signal can end.
//
// The RPC library blocks every signal in the calling thread while a call
// waits for its answer, and a set daemon call may wait a day. While an
// RpcWait is open, a helper thread is the one left to take SIGINT and
// SIGTERM: outside roll-back mode the process frame's handler then shuts
// the call's connection down, so that the call ends at once with an RPC
// error, and the caller ends the process through md_exit. Inside roll-back
// mode the handler defers the signal as always and the call goes on.
#pragma once

#include <pthread.h>
#include <rpc/rpc.h>

#include "meta_base.h"

// Called by RpcWait: the descriptor a call waits on (-1 when none), and the
// signal that ended the wait (0 when none), cleared by the next begin.
extern "C" {
void md_rpc_wait_begin(int fd);
int md_rpc_wait_end(void);
}

namespace mdcore {

class RpcWait {
 public:
  explicit RpcWait(CLIENT *clntp);
  ~RpcWait() { end(); }
  RpcWait(const RpcWait &) = delete;
  RpcWait &operator=(const RpcWait &) = delete;

  // Closes the wait; the signal that ended it, or 0.
  int end();

 private:
  int wake_fd_ = -1;  // tells the helper thread the call is over
  bool thread_ = false;
  bool open_ = false;
  pthread_t thread_id_{};
  int sig_ = 0;
};

// The wait was ended by signal sig: reports the call's error (ep) and ends
// the process through md_exit with status 1.
[[noreturn]] void rpc_interrupted(md_error_t *ep);

}  // namespace mdcore
