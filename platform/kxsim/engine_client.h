// Which back end answers the framework calls, and the library's side of the
// engine-backed one: bounded, time-limited requests to the node's table
// daemon (kxcpgd), which keeps the device-service table replicated over the
// cluster engine and takes nodes and their status from it.
#pragma once

#include <cstdint>
#include <string>

#include "engine_wire.h"
#include "state.h"

// The node's framework setting: "file" (the default: the state file in the
// directory all nodes share) or "corosync". The environment variable, when
// set, overrides the file.
#define KXSIM_FRAMEWORK_FILE "/etc/cluster/framework"
#define KXSIM_FRAMEWORK_ENV "KXSIM_FRAMEWORK"
// The table daemon's socket, in the node's own /run.
#define KXCPGD_SOCKET_DIR "/run/kxcpgd"
#define KXCPGD_SOCKET KXCPGD_SOCKET_DIR "/socket"

namespace kxsim {

// True when this node's framework is the cluster engine.
bool engine_backed();

// Milliseconds on the monotonic clock, for the time limits.
long long engine_now_ms();

// How long a read and a change may take, including the wait for the change
// to be applied everywhere in agreed order.
inline constexpr int kEngineReadMs = 5000;
inline constexpr int kEngineChangeMs = 15000;

// The daemon's view, decoded: st holds the nodes and the table. A KX_ status;
// KX_ESTATE with why when the daemon cannot be reached or answers nonsense.
int engine_read(State& st, wire::View& view, std::string& why);
// Replaces the table with st when it is still at base: KX_OK once applied,
// wire::kConflict when another change came first, KX_ENOQUORUM without
// quorum, another KX_ status on failure.
int engine_change(uint64_t base, const State& st);

// One request to the daemon at path: sends a frame, returns the reply's
// kind and payload. 0, or an errno value (ETIMEDOUT past timeout_ms).
int engine_call(const std::string& path, uint32_t kind, const std::string& payload, int timeout_ms,
                uint32_t& reply_kind, std::string& reply);

}  // namespace kxsim
