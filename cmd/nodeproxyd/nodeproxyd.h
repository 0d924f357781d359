// rpc.nodeproxyd: the node daemon. Shared between its source units.
#pragma once

#include <poll.h>
#include <rpc/rpc.h>

#include <chrono>
#include <cstdarg>
#include <string>
#include <vector>

#include "mdc_prot.h"

// The daemon's identity in the system log and in its refusal record.
inline constexpr const char* kDaemonName = "rpc.nodeproxyd";

// Largest request record the daemon accepts on a connection; proxied
// argument vectors and environments are far smaller.
inline constexpr int kMaxRequestRecord = 1 << 20;

// Proxied commands that may run at once; more are refused until one ends.
inline constexpr size_t kMaxCommands = 8;
// How long output is still taken after a command has exited, from whatever
// it left running with the output pipe.
inline constexpr auto kOutputGrace = std::chrono::seconds(2);

extern "C" char* mynode(void);

namespace nodeproxyd {

struct Connection;

// Fills a record: frees the strings it held, then number, status, this
// node's name and a copy of message ("No Error" when message is null).
void set_record(mdc_err_t* rec, int number, const char* message, int status);
void clear_record(mdc_err_t* rec);

// The log text of an error number: the table's message, "unknown metadisk
// cluster errno %d\n", the system's text or "errno %d out of range".
std::string error_text(int err_number);

// Logs one line at error priority: this node's name, text, the formatted
// words and the text of err_number (0: none), each present only when
// non-empty and followed by ": ". Also written to standard error when that
// is a terminal.
void log_error(const char* text, int err_number, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Why a caller was refused, or null when it may use the privileged
// procedures: root by its credentials, from a reserved port, and from an
// address whose name leads back to it and names this node or a cluster node
// that is up.
const char* refuse_reason(const svc_req* rq);

// A socket the daemon serves on: a listening endpoint or one connection
// handed over by a listener, with the network id of its transport.
struct Endpoint {
  int fd;
  bool listening;
  const char* netid;
};

// Serves the endpoints until the daemon is killed.
[[noreturn]] void serve(std::vector<Endpoint> endpoints);

// Starts a proxied command for the request that arrived on caller, which
// gets its reply once the command is done; false, with result filled in
// (too many commands, fork failure), when it is not started.
bool start_proxied(const mdcrpc_proxy_args_t* args, Connection* caller, mdc_err_t* result);

// Adds the running commands' descriptors to a poll set; returns the latest
// time the loop should look at the commands again.
std::chrono::steady_clock::time_point command_fds(std::vector<pollfd>& fds);

// Takes what poll reported for them and answers the commands that are done.
void commands_progress(const std::vector<pollfd>& fds, std::chrono::steady_clock::time_point now);

}  // namespace nodeproxyd
