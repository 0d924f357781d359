// One client connection of the node daemon: the daemon reads whole request
// records itself, without blocking and within bounds, and hands each to the
// generated dispatcher through a transport whose arguments come from memory
// and whose replies go to the connection's output buffer.
//
// Why not the RPC library's own connection handling: its non-blocking record
// reader loops without end on a partial record longer than its initial
// buffer, and mishandles records of several fragments; a blocking reader
// lets one stalled client hold up every other. Here a connection only ever
// costs the bytes it has actually sent, and at most two reads per turn of
// the loop.
#pragma once

#include <rpc/rpc.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "caller_names.h"
#include "mdc_prot.h"

namespace nodeproxyd {

using Clock = std::chrono::steady_clock;

// Most record fragments one request may come in.
inline constexpr int kMaxFragments = 4096;
// A client that neither completes a request nor takes its reply for this
// long is cut off: 20 seconds, or as many whole seconds (1 to 3600) as the
// environment variable MDC_IDLE_TIMEOUT gives, read once, so that a test
// can watch it happen without waiting the full time.
Clock::duration idle_timeout();

// Whether the address's port is one only a privileged process can bind.
bool is_reserved_port(const sockaddr_storage& addr);

struct Connection {
  enum class Read { kMore, kRecord, kClosed };

  Connection(int fd, const sockaddr_storage& peer, socklen_t peer_len, const char* netid);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One non-blocking read of what the current record still lacks (two when
  // a fragment's mark completes: the mark, then the fragment). kClosed when
  // the peer hung up, the read failed or the record breaks a bound.
  Read read_some();
  // One read of the current fragment; false when the connection must end.
  bool read_fragment();

  // Decodes the complete record, dispatches it and queues any reply; false
  // when the record is not an RPC call, which ends the connection.
  bool dispatch_record();

  // Writes what output is pending; false when the connection failed.
  bool flush();

  // Sends the reply to the request being served.
  void answer(::mdc_bind_res_t* res);

  bool wants_output() const { return out_at < out.size(); }
  bool closed() const { return fd < 0; }
  void close_now();

  // Bytes of the record being read.
  size_t buffered() const { return record.size(); }
  bool reserved_port() const { return is_reserved_port(peer); }

  int fd;
  SVCXPRT xprt{};
  sockaddr_storage peer;
  socklen_t peer_len;
  // When the connection is closed unless a request completes or output
  // moves.
  Clock::time_point deadline;
  // A request is being served and answered later: nothing more is read and
  // the connection is neither timed out nor closed for others meanwhile.
  bool serving = false;

  // Reading: the record so far, the mark being assembled and what is left
  // of the current fragment.
  std::vector<char> record;
  unsigned char mark[4]{};
  int mark_got = 0;
  uint32_t frag_left = 0;
  bool last_frag = false;
  int fragments = 0;

  // The request being dispatched: its arguments and transaction id.
  XDR* args = nullptr;
  uint32_t xid = 0;

  std::string out;
  size_t out_at = 0;

  // What the host database says about the peer (peer.cc).
  CallerNames caller;
};

}  // namespace nodeproxyd
