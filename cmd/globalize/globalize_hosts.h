// Mediator host texts of a set record.
#pragma once

namespace globalize {

// Whether text is written like an IPv4 address (hex digits and three dots
// between four non-empty groups); anything else is a host name.
bool looks_like_ipv4(const char *text);

}  // namespace globalize
