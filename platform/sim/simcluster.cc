// simcluster: start, inspect, break and stop a simulated cluster.
//
//   simcluster start      --dir STATE [--nodes N] [--names a,b,...] [--hooks DIR] [--hook-timeout SECONDS]
//                         [--framework file|corosync]
//   simcluster status     --dir STATE
//   simcluster exec       --dir STATE NODE -- command [args...]
//   simcluster stop-node  --dir STATE NODE           clean: SIGTERM, a grace, then off
//   simcluster crash-node --dir STATE NODE           every process killed at once
//   simcluster start-node --dir STATE NODE [--fresh] with its root disk, or an empty one
//   simcluster cut        --dir STATE NODE
//   simcluster heal       --dir STATE NODE
//   simcluster stop       --dir STATE [--keep shared] [--keep logs] [--keep roots]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cluster.h"

namespace {

// Returns 2 so that main can return it directly; a cluster operation that fails gives 1 through
// fail, which lets a script tell a bad command line from a failed action.
int usage() {
  std::fprintf(stderr,
               "usage: simcluster start --dir STATE [--nodes N] [--names a,b,...] [--hooks DIR]\n"
               "                        [--hook-timeout SECONDS] [--framework file|corosync]\n"
               "       simcluster status --dir STATE\n"
               "       simcluster exec --dir STATE NODE -- command [args...]\n"
               "       simcluster stop-node|crash-node|cut|heal --dir STATE NODE\n"
               "       simcluster start-node --dir STATE NODE [--fresh]\n"
               "       simcluster stop --dir STATE [--keep shared] [--keep logs] [--keep roots]\n");
  return 2;
}

// Filled by parse without regard to the verb; main then checks which of these fields the verb
// needs or refuses.
struct Args {
  mdsim::ClusterOptions opts;
  std::string node;
  std::vector<std::string> keep;
  std::vector<std::string> command;
  bool fresh = false;
};

// Accepts a whole decimal string within lo..hi and leaves out untouched otherwise: "12x" fails
// because end stops at the x, "" because end never moves.
bool number(const char* s, long lo, long hi, long& out) {
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success, so an old value
  // would reject a good number.
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parse(int argc, char** argv, Args& a) {
  a.opts.guard = false;  // the cluster outlives this command
  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    long n = 0;
    if (opt == "--") {
      // Everything after the separator is taken verbatim, so options such as "-l" reach the
      // command instead of being parsed here. A trailing "--" leaves the command empty, which exec
      // refuses.
      a.command.assign(argv + i + 1, argv + argc);
      return true;
    }
    if (opt == "--fresh") {
      a.fresh = true;
      continue;
    }
    // From here on each option takes a value, so the valueless "--" and "--fresh" have to be
    // handled above this check. It also keeps v non-null in the branches below.
    if (opt.rfind("--", 0) == 0 && !v) return false;
    if (opt == "--dir") {
      a.opts.dir = v;
    } else if (opt == "--nodes") {
      if (!number(v, 1, mdsim::kMaxClusterNodes, n)) return false;
      a.opts.nodes = static_cast<int>(n);
    } else if (opt == "--names") {
      std::string list = v;
      for (size_t start = 0;;) {
        size_t comma = list.find(',', start);
        // For the last name comma is npos, and the huge count is cut to the rest of the string:
        // "a,b" gives "a" from 0 and "b" from 2.
        a.opts.names.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (opt == "--hooks") {
      a.opts.hooks_dir = v;
    } else if (opt == "--framework") {
      a.opts.framework = v;
    } else if (opt == "--hook-timeout") {
      if (!number(v, 1, 24 * 3600, n)) return false;
      // The limit of 24 hours keeps the product at 86,400,000 at most, which fits an int.
      a.opts.hook_timeout_ms = static_cast<int>(n * 1000);
    } else if (opt == "--keep") {
      a.keep.push_back(v);
    } else if (opt.rfind("--", 0) != 0 && a.node.empty()) {
      // The one bare word is the node; a second one falls through to the error. It has no value,
      // so continue skips the extra step at the loop's end.
      a.node = opt;
      continue;
    } else {
      return false;
    }
    ++i;
  }
  return true;
}

void print_status(mdsim::Cluster& c) {
  for (const auto& n : c.nodes()) {
    // A node not marked up is "down" whatever running says; "lost" means it is marked up but not
    // running.
    const char* state = !n.up ? "down" : n.running ? "up" : "lost";
    std::printf("%-16s %2d  %-12s %s%s\n", n.name.c_str(), n.index, n.addr.c_str(), state, n.cut ? ", cut off" : "");
  }
}

int fail(const mdsim::Cluster& c) {
  std::fprintf(stderr, "simcluster: %s\n", c.error().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string verb = argv[1];
  Args a;
  if (!parse(argc, argv, a) || a.opts.dir.empty()) return usage();
  mdsim::Cluster c;
  if (verb == "start") {
    if (!a.node.empty() || !a.command.empty()) return usage();
    if (!c.start(a.opts)) return fail(c);
    c.release();
    print_status(c);
    return 0;
  }
  if (verb == "stop") {
    if (!a.node.empty()) return usage();
    std::string err;
    if (!mdsim::stop_cluster(a.opts.dir, a.keep, &err)) {
      std::fprintf(stderr, "simcluster: %s\n", err.c_str());
      return 1;
    }
    return 0;
  }
  // start and stop have returned by now; the remaining verbs work on an existing cluster found
  // through its state directory.
  if (!c.attach(a.opts.dir)) return fail(c);
  if (verb == "status") {
    print_status(c);
    return 0;
  }
  if (a.node.empty()) return usage();
  if (verb == "exec") {
    if (a.command.empty()) return usage();
    if (!c.join(a.node)) {
      std::fprintf(stderr, "simcluster: %s\n", c.error().c_str());
      // 125 and 127 set a failed join and a failed exec apart from the usage and operation codes.
      return 125;
    }
    // The pointers refer to the strings in a.command, which must stay unchanged until execvp; the
    // closing null ends the argument list. execvp returns only on failure.
    std::vector<char*> cmd;
    for (auto& s : a.command) cmd.push_back(s.data());
    cmd.push_back(nullptr);
    execvp(cmd[0], cmd.data());
    std::fprintf(stderr, "simcluster: %s: %s\n", cmd[0], std::strerror(errno));
    return 127;
  }
  if (a.fresh && verb != "start-node") return usage();
  bool ok = false;
  if (verb == "stop-node") ok = c.stop_node(a.node);
  else if (verb == "crash-node") ok = c.crash_node(a.node);
  else if (verb == "start-node") ok = c.start_node(a.node, a.fresh);
  else if (verb == "cut") ok = c.cut(a.node);
  else if (verb == "heal") ok = c.heal(a.node);
  else return usage();
  return ok ? 0 : fail(c);
}
