// The library's side of the engine-backed framework.
#include "engine_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <cluster_framework.h>

#include "fileio.h"

namespace kxsim {

long long engine_now_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345.
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

namespace {

long long now_ms() { return engine_now_ms(); }

// Waits for events on fd until the deadline: 0, or an errno value.
int wait_fd(int fd, short events, long long deadline) {
  for (;;) {
    // Worked out again on every pass, so interruptions by signals do not extend the wait.
    long long left = deadline - now_ms();
    // Also keeps a negative timeout from poll, which would take it as waiting without limit.
    if (left <= 0) return ETIMEDOUT;
    struct pollfd p {fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // An error or hangup on the socket counts as ready too; the caller's next send or recv reports
    // it.
    if (n > 0) return 0;
  }
}

// Sends first and waits only when the socket takes no more. A partial send moves at forward, and
// the rest follows on the next pass.
int send_all(int fd, const std::string& bytes, long long deadline) {
  size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE result; otherwise SIGPIPE could end the
    // program that uses the library.
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errno;
    if (int err = wait_fd(fd, POLLOUT, deadline)) return err;
  }
  return 0;
}

int recv_exact(int fd, char* buf, size_t len, long long deadline) {
  size_t at = 0;
  while (at < len) {
    ssize_t n = recv(fd, buf + at, len - at, 0);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    // The peer closed before len bytes arrived, so the reply is cut short. A len of 0 never gets
    // here and succeeds at once.
    if (n == 0) return ECONNRESET;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    if (int err = wait_fd(fd, POLLIN, deadline)) return err;
  }
  return 0;
}

}  // namespace

bool engine_backed() {
  // A non-empty variable decides alone: any value but "corosync" gives false, even when the file
  // names the engine. An empty one counts as unset.
  if (const char* env = std::getenv(KXSIM_FRAMEWORK_ENV); env && *env) return std::strcmp(env, "corosync") == 0;
  std::string text;
  if (mdsim::read_file_bounded(KXSIM_FRAMEWORK_FILE, 4096, text) != 0) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text == "corosync";
}

int engine_call(const std::string& path, uint32_t kind, const std::string& payload, int timeout_ms,
                uint32_t& reply_kind, std::string& reply) {
  // One deadline covers the sending, the header and the payload, so a slow step leaves less time
  // for the next.
  long long deadline = now_ms() + timeout_ms;
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  // Equal length is refused as well, since the copy below includes the terminating null.
  if (path.size() >= sizeof sa.sun_path) return ENAMETOOLONG;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking is what makes the deadline hold: send and recv return EAGAIN, and the waiting is
  // left to wait_fd.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  int err = 0;
  // A full backlog answers EAGAIN on a Unix socket: a daemon too busy to
  // accept is one not to wait for.
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) err = errno;
  if (!err) err = send_all(fd, wire::frame(kind, payload), deadline);
  unsigned char header[wire::kHeaderSize];
  uint32_t length = 0;
  if (!err) err = recv_exact(fd, reinterpret_cast<char*>(header), sizeof header, deadline);
  // The header gives the length of the payload, so it has to be parsed before the reply is sized
  // and read.
  if (!err && !wire::parse_header(header, reply_kind, length)) err = EPROTO;
  if (!err) {
    reply.assign(length, '\0');
    err = recv_exact(fd, reply.data(), length, deadline);
  }
  // Each step above is skipped once err is set, so every path after socket() ends here and the
  // descriptor is closed once.
  close(fd);
  return err;
}

int engine_read(State& st, wire::View& view, std::string& why) {
  // Cleared first, so a caller never sees an earlier table after a failed request.
  st = State{};
  uint32_t kind = 0;
  std::string reply;
  if (int err = engine_call(KXCPGD_SOCKET, wire::kRead, "", kEngineReadMs, kind, reply)) {
    why = std::string("the cluster table daemon does not answer: ") + std::strerror(err);
    return KX_ESTATE;
  }
  if (kind != wire::kView || !wire::decode_view(reply, view)) {
    why = "the cluster table daemon's answer is damaged";
    return KX_ESTATE;
  }
  // A status reported by the daemon is passed on before the table is decoded: view is filled in,
  // st stays empty and why is not set.
  if (view.status != KX_OK) return view.status;
  if (int rc = decode_state(view.state, st, why)) return rc;
  return KX_OK;
}

int engine_change(uint64_t base, const State& st) {
  uint32_t kind = 0;
  std::string reply;
  wire::Change c{base, encode_state(st)};
  // A timeout can also strike after the request was sent, so KX_ESTATE does not prove that the
  // table is unchanged.
  if (engine_call(KXCPGD_SOCKET, wire::kChange, wire::encode_change(c), kEngineChangeMs, kind, reply) != 0)
    return KX_ESTATE;
  int status = KX_ESTATE;
  if (kind != wire::kResult || !wire::decode_result(reply, status)) return KX_ESTATE;
  return status;
}

}  // namespace kxsim
