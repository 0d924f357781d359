// Mediator host texts: an address is left as it is, a name is registered
// again.
#include <cctype>
#include <cstddef>

#include "globalize_hosts.h"

namespace globalize {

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

}  // namespace globalize
