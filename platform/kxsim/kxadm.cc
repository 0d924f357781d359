// kxadm: administration command of the simulated cluster (docs/cluster-sim.md).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cluster_framework.h>
#include "engine_client.h"
#include "kxsim_admin.h"
#include "state.h"

namespace {

// Runs one administration command against the simulated cluster. main passes the words to run,
// which picks a branch by the first word and, for some commands, the number of words; the handlers
// turn text into ids, paths and properties and call the matching kxsim function. The return value
// carries two things: a negative one means the words made no valid command and ends in the usage
// text and exit code 2, while any other value but KX_OK is a cluster status, reported on stderr
// with exit code 1.
const char kUsage[] =
    "usage: kxadm create NAME | destroy\n"
    "       kxadm node add ID NAME [--private-host HOST] [--private-addr ADDR] [--down]\n"
    "       kxadm node up|down NODE\n"
    "       kxadm join ID\n"
    "       kxadm disk add NAME ID:PATH...\n"
    "       kxadm did set INSTANCE ID:PATH...\n"
    "       kxadm service add CLASS NAME [NODE...] [--prop KEY=VALUE]... [--failback]\n"
    "       kxadm service rm|offline NAME\n"
    "       kxadm service set NAME KEY=VALUE\n"
    "       kxadm service switch NAME NODE\n"
    "       kxadm show [nodes|services [CLASS]|dids]\n";

// A code without a case here prints only as "failed", so a new KX_ status needs its own line to be
// explained to the user.
const char* status_text(int rc) {
  switch (rc) {
    case KX_ENOTMEMBER: return "no cluster is defined";
    case KX_EINVAL: return "invalid argument";
    case KX_ENOENT: return "no such node, service or instance";
    case KX_EEXIST: return "already exists";
    case KX_ESTATE: return "cannot read or write the cluster state";
    case KX_ENOMEM: return "out of memory";
    case KX_ENODEDOWN: return "node is down";
    case KX_ENOQUORUM: return "this part of the cluster has no quorum: changes are refused";
    default: return "failed";
  }
}

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool parse_id(const std::string& s, int& id) {
  // strtol turns an empty text into 0 with *end at the terminator, so without this test it would
  // pass as id 0.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol reports overflow through errno but never clears it, so a value left from an earlier
  // call would make a good number fail.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // The whole text must be the number: "12" gives 12, but "12a" leaves end at the a and fails.
  // Zero is let through because join takes it to mean no member.
  if (errno || *end || v < 0 || v > INT_MAX) return false;
  id = static_cast<int>(v);
  return true;
}

// Parses ID:PATH arguments.
bool parse_paths(const std::vector<std::string>& args, size_t from, kxsim::DidPaths& out) {
  for (size_t i = from; i < args.size(); ++i) {
    // Splits at the first colon, so the path may hold more of them: 2:/dev/a:b gives node 2 and
    // the path /dev/a:b.
    auto colon = args[i].find(':');
    int id;
    if (colon == std::string::npos || !parse_id(args[i].substr(0, colon), id)) return false;
    out.emplace_back(id, args[i].substr(colon + 1));
  }
  return true;
}

bool split_kv(const std::string& s, std::pair<std::string, std::string>& kv) {
  auto eq = s.find('=');
  // The key must not be empty but the value may be: "a=" gives an empty value, and "a=b=c" gives
  // the value "b=c".
  if (eq == std::string::npos || eq == 0) return false;
  kv = {s.substr(0, eq), s.substr(eq + 1)};
  return true;
}

int show(const std::vector<std::string>& a) {
  std::string what = a.size() > 1 ? a[1] : "";
  if (!what.empty() && what != "nodes" && what != "services" && what != "dids") return -1;
  // The parts are gathered here and printed at the end, so when a later part fails nothing of the
  // listing is printed.
  std::string out, part;
  int rc = KX_OK;
  if (what.empty() || what == "nodes") {
    if ((rc = kxsim::show_nodes(part))) return rc;
    out += part;
  }
  if (what.empty() || what == "services") {
    if ((rc = kxsim::show_services(a.size() > 2 ? a[2] : "", part))) return rc;
    out += part;
  }
  if (what.empty() || what == "dids") {
    if ((rc = kxsim::show_dids(part))) return rc;
    out += part;
  }
  std::fputs(out.c_str(), stdout);
  return KX_OK;
}

int node_cmd(const std::vector<std::string>& a) {
  if (a.size() >= 4 && a[1] == "add") {
    kxsim::NodeSpec spec;
    if (!parse_id(a[2], spec.id)) return -1;
    spec.name = a[3];
    // The options may come in any order after the name. One that takes a value needs a word after
    // it, which ++i consumes; without that word it falls to the last branch and gives the usage
    // text.
    for (size_t i = 4; i < a.size(); ++i) {
      if (a[i] == "--down") {
        spec.online = false;
      } else if (a[i] == "--private-host" && i + 1 < a.size()) {
        spec.priv_host = a[++i];
      } else if (a[i] == "--private-addr" && i + 1 < a.size()) {
        spec.priv_addr = a[++i];
      } else {
        return -1;
      }
    }
    return kxsim::add_node(spec);
  }
  if (a.size() == 3 && (a[1] == "up" || a[1] == "down")) return kxsim::set_node_online(a[2], a[1] == "up");
  return -1;
}

int service_cmd(const std::vector<std::string>& a) {
  if (a.size() >= 4 && a[1] == "add") {
    std::vector<std::string> nodes;
    std::vector<std::pair<std::string, std::string>> props;
    bool failback = false;
    for (size_t i = 4; i < a.size(); ++i) {
      if (a[i] == "--failback") {
        failback = true;
      } else if (a[i] == "--prop" && i + 1 < a.size()) {
        std::pair<std::string, std::string> kv;
        if (!split_kv(a[++i], kv)) return -1;
        props.push_back(kv);
      } else {
        // Words that are not options are node names, passed on in the order given, also when
        // options stand between them.
        nodes.push_back(a[i]);
      }
    }
    return kxsim::add_service(a[2], a[3], nodes, props, failback);
  }
  if (a.size() == 3 && a[1] == "rm") return kxsim::remove_service(a[2]);
  if (a.size() == 3 && a[1] == "offline") return kxsim::take_offline(a[2]);
  if (a.size() == 4 && a[1] == "switch") return kxsim::switch_over(a[2], a[3]);
  if (a.size() == 4 && a[1] == "set") {
    std::pair<std::string, std::string> kv;
    if (!split_kv(a[3], kv)) return -1;
    return kxsim::set_property(a[2], kv.first, kv.second);
  }
  return -1;
}

int run(const std::vector<std::string>& a) {
  const std::string& cmd = a[0];
  // The word count is part of each test here, so "create" without a name matches no branch and
  // ends in the -1 at the bottom.
  if (cmd == "create" && a.size() == 2) return kxsim::create_cluster(a[1]);
  if (cmd == "destroy" && a.size() == 1) return kxsim::destroy_cluster();
  if (cmd == "node") return node_cmd(a);
  if (cmd == "join" && a.size() == 2) {
    int id;
    return parse_id(a[1], id) ? kxsim::join(id) : -1;
  }
  if (cmd == "disk" && a.size() >= 3 && a[1] == "add") {
    kxsim::DidPaths paths;
    return parse_paths(a, 3, paths) ? kxsim::add_disk(a[2], paths) : -1;
  }
  if (cmd == "did" && a.size() >= 3 && a[1] == "set") {
    kxsim::DidPaths paths;
    return parse_paths(a, 3, paths) ? kxsim::set_did(a[2], paths) : -1;
  }
  if (cmd == "service") return service_cmd(a);
  if (cmd == "show") return show(a);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // run reads a[0] without checking, so an empty command line must be caught here.
  if (args.empty()) return usage();
  int rc = run(args);
  if (rc < 0) return usage();
  if (rc != KX_OK) {
    // A damaged state file says what is wrong with it.
    kxsim::State st;
    // The status alone does not tell what is damaged, so for KX_ESTATE the state is read a second
    // time to get the reason. If that read succeeds or gives no reason, the plain status text is
    // printed.
    std::string why;
    // The commands that deal with the cluster itself and its nodes. With an engine behind the
    // cluster, KX_EINVAL from one of them is reported as the engine's ownership of the nodes.
    bool engines = args[0] == "create" || args[0] == "destroy" || args[0] == "node" || args[0] == "join";
    if (rc == KX_EINVAL && engines && kxsim::engine_backed())
      std::fprintf(stderr, "kxadm: the nodes and their status are the cluster engine's\n");
    else if (rc == KX_ESTATE && kxsim::read_state(st, why) == KX_ESTATE && !why.empty())
      std::fprintf(stderr, "kxadm: %s: %s\n", status_text(rc), why.c_str());
    else
      std::fprintf(stderr, "kxadm: %s\n", status_text(rc));
    return 1;
  }
  return 0;
}
