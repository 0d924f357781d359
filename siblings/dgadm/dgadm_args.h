// dgadm's command line, as parsed before anything is touched.
#pragma once

#include <string>
#include <vector>

namespace dgadm {

struct Command {
  std::string set;
  std::string action;   // "", "a", "d", "C", "b", "am", "dm"
  std::string operand;  // of -C, -am, -dm
  bool hosts = false, force = false;
  int dbsize = 0;       // 0: the default replica size
  std::vector<std::string> names;
};

// Parses argv into c; an empty string when the command line is sound, else
// why it is not.
std::string parse(int argc, char **argv, Command &c);

}  // namespace dgadm
