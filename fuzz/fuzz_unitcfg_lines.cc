// Fuzz target: a configuration file as unitcfg splits it into entries.
// Every entry has words, none empty or holding a blank, and starts on a
// line the text has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  long lines = 1;
  for (char c : text) lines += c == '\n';
  int last = 0;
  for (const auto& e : unitcfg::split_config(text)) {
    if (e.words.empty() || e.lineno < 1 || e.lineno > lines || e.lineno < last) std::abort();
    last = e.lineno;
    for (const auto& w : e.words)
      if (w.empty() || w.find_first_of(" \t\n#") != std::string::npos) std::abort();
  }
  return 0;
}
