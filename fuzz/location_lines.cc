// Location lines with the checksums they call for (see fuzz_support.h); a
// source of its own so that targets without the core library link without it.
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "meta_replicas.h"

namespace mdfuzz {

std::string seal_location_lines(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(at, end - at);
    at = end;
    std::istringstream in(line);
    std::string name, mnum, blk, sum;
    if (in >> name >> mnum >> blk >> sum) {
      char* e1 = nullptr;
      char* e2 = nullptr;
      unsigned long m = std::strtoul(mnum.c_str(), &e1, 10);
      long b = std::strtol(blk.c_str(), &e2, 10);
      size_t pos = line.find(sum, line.find(blk, line.find(mnum, name.size())) + blk.size());
      if (*e1 == '\0' && *e2 == '\0' && pos != std::string::npos)
        line.replace(pos, sum.size(), std::to_string(meta_db_loc_cksum(name.c_str(), m, b)));
    }
    out += line;
  }
  return out;
}

}  // namespace mdfuzz
