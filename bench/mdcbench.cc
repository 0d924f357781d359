// mdcbench: the timed loops of bench_nodeproxyd, run inside a cluster node.
//
//   mdcbench null HOST PROGRAM N    N null calls on one client handle
//   mdcbench nullpair HOST PROGRAM N  N null calls each to the node daemon
//                                   and to PROGRAM, alternating in blocks
//   mdcbench proxypair HOST N       N each of proxy and local, alternating
//   mdcbench proxy HOST N           N proxied /bin/true through the plug-in
//   mdcbench local HOST N           N local /bin/true, each with one null call
//   mdcbench bindall N              N bindings of the device trees on all nodes
//   mdcbench rbind HOST N           N bindings of HOST's device trees through
//                                   its daemon (one remote node's share)
//   mdcbench spawn HOST N           N processes one after the other, each one
//                                   proxied /bin/true; prints "failures=F
//                                   elapsed_ms=T time_wait=W" (W: how many
//                                   more reserved ports of this node are in
//                                   TIME_WAIT than before)
//   mdcbench once HOST              one proxied /bin/true (exit 0 when it ran)
//
// The timed loops print "ns_per_op=T" on standard output, the paired ones
// "a_ns=T b_ns=T".
#include <rpc/rpc.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "mdc_prot.h"
#include "plxkx_binding.h"

extern "C" char* mynode(void) {
  static char name[sizeof(utsname::nodename)];
  utsname u;
  if (!name[0] && uname(&u) == 0) std::snprintf(name, sizeof name, "%s", u.nodename);
  return name;
}

extern char** environ;

namespace {

template <typename F>
xdrproc_t xdrproc(F* fn) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(fn));
}

CLIENT* open_client(const char* host, unsigned long prog) {
  timeval t{25, 0};
  CLIENT* cl = clnt_create_timed(host, prog, 1, "tcp", &t);
  if (!cl) {
    clnt_pcreateerror(host);
    std::exit(1);
  }
  return cl;
}

void null_call(CLIENT* cl, unsigned long prog) {
  timeval t{25, 0};
  clnt_stat st;
  if (prog == MDC_PROG) {
    mdc_bind_res_t res{};
    st = mdc_null_1(nullptr, &res, cl);
    xdr_free(xdrproc(xdr_mdc_bind_res_t), reinterpret_cast<char*>(&res));
  } else {
    st = clnt_call(cl, NULLPROC, xdrproc(xdr_void), nullptr, xdrproc(xdr_void), nullptr, t);
  }
  if (st != RPC_SUCCESS) {
    clnt_perror(cl, "null call");
    std::exit(1);
  }
}

void run_true() {
  pid_t pid;
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) std::exit(1);
  int st;
  waitpid(pid, &st, 0);
}

void bind_plugin() {
  if (plxkx_bind_library() != 0) {
    std::fprintf(stderr, "mdcbench: the plug-in is not bound\n");
    std::exit(1);
  }
}

// The last report of timed, for a caller whose output went elsewhere.
std::string last_report;

// Times n runs of op after a few untimed ones.
void timed(long n, const std::function<void()>& op) {
  for (int i = 0; i < 5; ++i) op();
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) op();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  last_report = "ns_per_op=" + std::to_string(ns / (n > 0 ? n : 1)) + "\n";
  std::fputs(last_report.c_str(), stdout);
}

// Times n runs each of a and b, alternating in blocks so that both see the
// same load on the host; prints "a_ns=T b_ns=T" per operation.
void paired(long n, long block, const std::function<void()>& a, const std::function<void()>& b) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 5; ++i) {
    a();
    b();
  }
  Clock::duration ta{}, tb{};
  for (long done = 0; done < n; done += block) {
    long k = std::min(block, n - done);
    auto t0 = Clock::now();
    for (long i = 0; i < k; ++i) a();
    auto t1 = Clock::now();
    for (long i = 0; i < k; ++i) b();
    ta += t1 - t0;
    tb += Clock::now() - t1;
  }
  auto per = [&](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / (n > 0 ? n : 1));
  };
  last_report = "a_ns=" + std::to_string(per(ta)) + " b_ns=" + std::to_string(per(tb)) + "\n";
  std::fputs(last_report.c_str(), stdout);
}

// Runs proxied /bin/true with the proxy's progress line going nowhere; true
// when it was proxied and exited 0.
bool proxy_true(const char* host) {
  char prog[] = "/bin/true";
  char* args[] = {prog, nullptr};
  int status = -1;
  return plxkx_cmd_proxy(1, args, host, &status) == PLXKX_PROXIED && status == 0;
}

// Connections of this node's network in TIME_WAIT whose local port is reserved.
int reserved_in_time_wait() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  int n = 0;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    if (!(f >> slot >> local >> remote >> state) || state != "06") continue;
    unsigned port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
    if (port < 1024) ++n;
  }
  return n;
}

int spawn_proxies(const char* self, const char* host, long n) {
  long failures = 0;
  int time_wait_before = reserved_in_time_wait();
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    char once[] = "once";
    char* args[] = {const_cast<char*>(self), once, const_cast<char*>(host), nullptr};
    pid_t pid;
    int st = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, args, environ) != 0 || waitpid(pid, &st, 0) != pid ||
        !WIFEXITED(st) || WEXITSTATUS(st) != 0)
      ++failures;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("failures=%ld elapsed_ms=%lld time_wait=%d\n", failures, static_cast<long long>(ms),
              reserved_in_time_wait() - time_wait_before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "nullpair" && argc == 5) {
    unsigned long other = std::strtoul(argv[3], nullptr, 0);
    CLIENT* daemon = open_client(argv[2], MDC_PROG);
    CLIENT* baseline = open_client(argv[2], other);
    // Short blocks (about 2 ms each) keep a burst of load on the host from
    // falling on one side only.
    paired(std::atol(argv[4]), 50, [&] { null_call(daemon, MDC_PROG); }, [&] { null_call(baseline, other); });
    clnt_destroy(daemon);
    clnt_destroy(baseline);
    return 0;
  }
  if (cmd == "proxypair" && argc == 4) {
    bind_plugin();
    CLIENT* cl = open_client(argv[2], MDC_PROG);
    int failures = 0;
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    paired(
        std::atol(argv[3]), 20, [&] { failures += proxy_true(argv[2]) ? 0 : 1; },
        [&] {
          run_true();
          null_call(cl, MDC_PROG);
        });
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    clnt_destroy(cl);
    if (failures) {
      std::fprintf(stderr, "mdcbench: %d proxied commands failed\n", failures);
      return 1;
    }
    std::fputs(last_report.c_str(), stdout);
    return 0;
  }
  if (cmd == "null" && argc == 5) {
    unsigned long prog = std::strtoul(argv[3], nullptr, 0);
    CLIENT* cl = open_client(argv[2], prog);
    timed(std::atol(argv[4]), [&] { null_call(cl, prog); });
    clnt_destroy(cl);
    return 0;
  }
  if (cmd == "proxy" && argc == 4) {
    bind_plugin();
    int failures = 0;
    // The proxy prints a progress line per command: timed with standard
    // output going nowhere, and the report written afterwards.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    timed(std::atol(argv[3]), [&] {
      if (!proxy_true(argv[2])) ++failures;
    });
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    if (failures) {
      std::fprintf(stderr, "mdcbench: %d proxied commands failed\n", failures);
      return 1;
    }
    std::fputs(last_report.c_str(), stdout);
    return 0;
  }
  if (cmd == "local" && argc == 4) {
    CLIENT* cl = open_client(argv[2], MDC_PROG);
    timed(std::atol(argv[3]), [&] {
      run_true();
      null_call(cl, MDC_PROG);
    });
    clnt_destroy(cl);
    return 0;
  }
  if (cmd == "rbind" && argc == 4) {
    bind_plugin();
    void* lib = dlopen(PLXKX_LIBRARY_PATH, RTLD_LAZY | RTLD_NOLOAD);
    auto fn = lib ? reinterpret_cast<int (*)(const char*, mdc_err_t*)>(dlsym(lib, "_plxkx_clnt_bind_devs")) : nullptr;
    if (!fn) return 1;
    timed(std::atol(argv[3]), [&] {
      mdc_err_t rec{};
      if (fn(argv[2], &rec) != 0 || rec.err_number != 0) std::exit(1);
      free(rec.host);
      free(rec.text);
    });
    return 0;
  }
  if (cmd == "spawn" && argc == 4) return spawn_proxies("/proc/self/exe", argv[2], std::atol(argv[3]));
  if (cmd == "once" && argc == 3) {
    bind_plugin();
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    return proxy_true(argv[2]) ? 0 : 1;
  }
  if (cmd == "bindall" && argc == 3) {
    bind_plugin();
    timed(std::atol(argv[2]), [] {
      mdc_err_t** list = nullptr;
      if (plxkx_bindclusterdevs(&list) != PLXKX_OK) std::exit(1);
      plxkx_free_mdcerr_list(list);
    });
    return 0;
  }
  std::fprintf(stderr, "usage: mdcbench null HOST PROGRAM N | nullpair HOST PROGRAM N | proxypair HOST N | proxy HOST N | local HOST N | bindall N | rbind HOST N | spawn HOST N | once HOST\n");
  return 2;
}
