// kxcpgd: the table daemon of the engine-backed cluster framework. It keeps
// the device-service table replicated over the cluster engine's process
// group (table.h) and answers the node's framework library on a Unix socket:
// one request per connection, a bounded frame read within a time limit, and
// a change answered only once it has been applied in agreed order here and
// by most of the cluster's nodes: the engine delivers a message to its
// sender at once, and a sender cut off before the others had it would
// otherwise have acknowledged a change the rest never saw.
//
//   kxcpgd                       run (in the foreground, under a supervisor)
//   kxcpgd --status              print this node's view
//   kxcpgd --wait SECONDS [N]    wait until this node is in a quorate group
//                                (with N nodes online, when given)
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <cluster_framework.h>

#include "daemon.h"
#include "engine_client.h"

namespace wire = kxsim::wire;

namespace {

volatile sig_atomic_t stopping = 0;
void on_term(int) { stopping = 1; }

int status(bool print, int wait_s, int want_online) {
  long long deadline = kxsim::engine_now_ms() + wait_s * 1000LL;
  std::string last = "no answer";
  for (;;) {
    kxsim::State st;
    wire::View v;
    std::string why;
    int rc = kxsim::engine_read(st, v, why);
    int online = 0;
    std::string names;
    for (const auto& n : st.nodes)
      if (n.online) {
        ++online;
        if (!names.empty()) names += ',';
        names += n.name;
      }
    std::string self = std::to_string(v.self), version = std::to_string(v.version), code = std::to_string(rc);
    if (rc == KX_OK)
      last = "node " + self + (v.member ? " member" : " not a member") +
             (v.quorate ? " quorate" : " without quorum") + " version " + version +
             " online " + (names.empty() ? "-" : names);
    else
      last = why.empty() ? "status " + code : why;
    bool ready = rc == KX_OK && v.member && v.quorate && online >= want_online;
    if (print || ready || kxsim::engine_now_ms() >= deadline) {
      std::printf("%s\n", last.c_str());
      return ready || (print && rc == KX_OK) ? 0 : 1;
    }
    usleep(50000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string a1 = argc > 1 ? argv[1] : "";
  if (a1 == "--status" && argc == 2) return status(true, 0, 0);
  if (a1 == "--wait" && (argc == 3 || argc == 4)) {
    int s = std::atoi(argv[2]), want = argc == 4 ? std::atoi(argv[3]) : 0;
    if (s < 0 || s > 3600 || want < 0) return 2;
    return status(false, s, want);
  }
  if (argc != 1) {
    std::fputs("usage: kxcpgd [--status | --wait SECONDS [NODES]]\n", stderr);
    return 2;
  }
  openlog("kxcpgd", LOG_PID, LOG_DAEMON);
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::vector<kxsim::Node> nodes;
  std::string cluster, why;
  if (!kxcpgd::read_node_list(nodes, cluster, why)) {
    kxcpgd::note(LOG_ERR, why);
    return 1;
  }
  kxcpgd::Daemon d(std::move(nodes), cluster);
  return d.run(&stopping);
}
