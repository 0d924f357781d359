// The helper thread of an interruptible remote call (rpc_wait.h).
#include "rpc_wait.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "meta_base.h"

namespace mdcore {
namespace {

// Takes SIGINT and SIGTERM (the process frame's handler runs here) until
// the call is over.
void *take_signals(void *arg) {
  int wake_fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, SIGINT);
  sigdelset(&mask, SIGTERM);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  uint64_t v = 0;
  while (read(wake_fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
  return nullptr;
}

}  // namespace

RpcWait::RpcWait(CLIENT *clntp) {
  int fd = -1;
  if (!clnt_control(clntp, CLGET_FD, reinterpret_cast<char *>(&fd))) fd = -1;
  md_rpc_wait_begin(fd);
  open_ = true;
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return;  // the call waits as it always did
  // The thread starts with every signal blocked and opens only its two.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = pthread_create(&thread_id_, nullptr, take_signals,
                           reinterpret_cast<void *>(static_cast<intptr_t>(wake_fd_))) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int RpcWait::end() {
  if (!open_) return sig_;
  open_ = false;
  if (thread_) {
    uint64_t one = 1;
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    pthread_join(thread_id_, nullptr);
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  sig_ = md_rpc_wait_end();
  return sig_;
}

void rpc_interrupted(md_error_t *ep) {
  if (!mdisok(ep)) mde_perror(ep, "");
  mdclrerror(ep);
  md_exit(nullptr, 1);
}

}  // namespace mdcore
