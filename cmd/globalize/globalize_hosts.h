// Mediator host texts of a set record.
#pragma once

#include <string>
#include <vector>

namespace globalize {

// Whether text is written like an IPv4 address (hex digits and three dots
// between four non-empty groups); anything else is a host name.
bool looks_like_ipv4(const char *text);

// The mediator hosts a run is re-registering, as kept on disk between runs:
// one name a line. Reading keeps the first kMaxPendingHosts distinct names
// that fit a host-name slot and hold only letters, digits, '.', '-' and
// '_'; every other line is skipped.
inline constexpr std::size_t kMaxPendingHosts = 3;
std::vector<std::string> parse_pending_hosts(const std::string &text);
std::string format_pending_hosts(const std::vector<std::string> &hosts);

}  // namespace globalize
