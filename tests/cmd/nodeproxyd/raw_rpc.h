// Hand-made ONC RPC records for tests that talk to the node daemon below its
// client library: calls split into any number of record fragments, records
// left unfinished, replies read back with a bound on size and time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mdc_prot.h"

namespace rawrpc {

// A call of procedure proc with AUTH_SYS credentials (uid 0 unless given)
// and, for the proxy procedure, the argument vector argv (closing empty
// entry added) and the environment "PATH=/usr/bin:/bin".
std::vector<char> call_body(uint32_t xid, uint32_t proc, const std::vector<std::string>& argv = {},
                            uint32_t uid = 0);

// The body as a record of n fragments of about equal size, the last marked.
std::vector<char> as_fragments(const std::vector<char>& body, int n);

// A record mark announcing a last fragment of len bytes.
std::vector<char> record_mark(uint32_t len);

bool send_all(int fd, const void* p, size_t n);
inline bool send_all(int fd, const std::vector<char>& b) { return send_all(fd, b.data(), b.size()); }

// Reads one whole record (at most max bytes) within ms milliseconds.
bool read_record(int fd, std::vector<char>& record, int ms, size_t max = 8 << 20);

// Decodes an accepted, successful reply into res (freed by the caller with
// xdr_free); false for any other reply.
bool decode_reply(const std::vector<char>& record, uint32_t xid, mdc_bind_res_t* res);

// A TCP connection to addr:port, from a reserved port when reserved is set.
int connect_to(const char* addr, int port, bool reserved);

}  // namespace rawrpc
