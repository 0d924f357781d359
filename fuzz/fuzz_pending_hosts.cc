// Fuzz target: globalize's record of the mediator hosts it is registering
// again (a file it reads back on a later run). What it reads holds at most
// three distinct names, each one a host-name slot can hold, of letters,
// digits, '.', '-' and '_'; written again it reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "globalize_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> hosts = globalize::parse_pending_hosts(text);
  if (hosts.size() > globalize::kMaxPendingHosts) std::abort();
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string& h = hosts[i];
    if (h.empty() || h.size() >= 64) std::abort();
    for (char c : h)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_'))
        std::abort();
    for (size_t j = 0; j < i; ++j)
      if (hosts[j] == h) std::abort();
  }
  if (globalize::parse_pending_hosts(globalize::format_pending_hosts(hosts)) != hosts) std::abort();
  return 0;
}
