// dgadm's command line: options, their operands and the names after them.
#include "dgadm_args.h"

#include <cstdlib>

#include "meta_sets.h"

namespace dgadm {

// Options and names may come in any order: the loop sorts each word into c, and the rules that
// join several options are checked only after it. c is filled along the way, so it may be half
// filled when a reason is returned.
std::string parse(int argc, char **argv, Command &c) {
  // Gives false once an action is chosen, so "-a -d" is refused, and so is "-a -a".
  auto set_action = [&](const std::string &a) {
    if (!c.action.empty()) return false;
    c.action = a;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_next = i + 1 < argc;
    if (a == "-s") {
      if (!has_next) return "-s needs a set name";
      c.set = argv[++i];
    } else if (a == "-a" || a == "-d" || a == "-b") {
      if (!set_action(a.substr(1))) return "only one of -a, -d, -b, -C, -am, -dm";
    } else if (a == "-C" || a == "-am" || a == "-dm") {
      if (!set_action(a.substr(1))) return "only one of -a, -d, -b, -C, -am, -dm";
      if (!has_next) return a + " needs an operand";
      // The next word is taken whatever it looks like: "-C -f" makes "-f" the operand, which the
      // check on -C's operand then refuses.
      c.operand = argv[++i];
    } else if (a == "-h") {
      c.hosts = true;
    } else if (a == "-f") {
      c.force = true;
    } else if (a == "-S") {
      if (!has_next) return "-S needs a size";
      char *end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      // "64k" stops at the k and is refused; an empty word reads as 0 and fails the lower bound.
      // That bound also keeps 0 free to mean that no size was given.
      if (*end != '\0' || v < 16 || v > 1000000) return "-S needs a size in blocks";
      c.dbsize = static_cast<int>(v);
    } else if (!a.empty() && a[0] == '-') {
      return "unknown option " + a;
    } else {
      c.names.push_back(a);
    }
  }
  if (c.set.empty()) return "-s SET is required";
  if (c.set.size() > MD_MAX_SETNAME) return "set name too long";
  const std::string &act = c.action;
  bool lists = act == "a" || act == "d";
  if (!lists && (c.hosts || !c.names.empty())) return "names are given only with -a or -d";
  if (lists && c.names.empty()) return "-" + act + " needs hosts or drives";
  if (c.dbsize != 0 && act != "a") return "-S goes with -a";
  if (c.force && !(act == "d" || (act == "C" && c.operand == "take"))) return "-f goes with -d or -C take";
  if (act == "C" && c.operand != "take" && c.operand != "release" && c.operand != "destroy")
    return "-C takes take, release or destroy";
  for (const auto &n : c.names)
    if (n.empty() || n.size() >= MD_MAX_NODENAME) return "bad name " + n;
  return {};
}

}  // namespace dgadm
