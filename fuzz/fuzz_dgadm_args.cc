// Fuzz target: dgadm's command line, the input split at NUL bytes into the
// arguments. A command line it accepts names a set of a valid length, one
// action with what that action needs, and names only where they belong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dgadm_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"dgadm"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (!cur.empty()) args.push_back(cur);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  dgadm::Command c;
  std::string why = dgadm::parse(static_cast<int>(args.size()), argv.data(), c);
  if (!why.empty()) return 0;
  const std::string& act = c.action;
  if (c.set.empty() || c.set.size() > 50) std::abort();
  if (act != "" && act != "a" && act != "d" && act != "b" && act != "C" && act != "am" && act != "dm") std::abort();
  if ((act == "a" || act == "d") != !c.names.empty()) std::abort();
  if (act == "C" && c.operand != "take" && c.operand != "release" && c.operand != "destroy") std::abort();
  if (c.dbsize != 0 && (act != "a" || c.dbsize < 16)) std::abort();
  for (const auto& n : c.names)
    if (n.empty() || n.size() >= 64) std::abort();
  return 0;
}
