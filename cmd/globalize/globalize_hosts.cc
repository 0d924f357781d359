// Mediator host texts: an address is left as it is, a name is registered
// again; the names being registered again, as kept between runs.
#include "globalize_hosts.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "meta_sets.h"

namespace globalize {

// Tells mediator addresses from host names and turns the list of pending names into text and back,
// one name a line.
static_assert(kMaxPendingHosts == MED_MAX_HOSTS, "one pending name per mediator host of a set");

bool looks_like_ipv4(const char *text) {
  int dots = 0;
  std::size_t group = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '.') {
      if (group == 0) return false;
      ++dots;
      group = 0;
    } else if (std::isxdigit(static_cast<unsigned char>(*p))) {
      ++group;
    } else {
      return false;
    }
  }
  return dots == 3 && group > 0;
}

namespace {

bool host_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

}  // namespace

std::vector<std::string> parse_pending_hosts(const std::string &text) {
  std::vector<std::string> hosts;
  for (std::size_t at = 0; at < text.size() && hosts.size() < kMaxPendingHosts;) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(at, end - at);
    // Without a final newline, end is text.size(), so this steps past the end and the loop stops.
    at = end + 1;
    // A name of exactly MD_MAX_NODENAME characters is skipped too, as it would leave no room for
    // the terminating NUL.
    if (name.empty() || name.size() >= MD_MAX_NODENAME) continue;
    if (!std::all_of(name.begin(), name.end(), host_name_char)) continue;
    if (std::find(hosts.begin(), hosts.end(), name) == hosts.end()) hosts.push_back(name);
  }
  return hosts;
}

std::string format_pending_hosts(const std::vector<std::string> &hosts) {
  std::string text;
  for (const std::string &h : hosts) text += h + "\n";
  return text;
}

}  // namespace globalize
