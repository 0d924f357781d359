// mdcbench: the timed loops of bench_nodeproxyd, run inside a cluster node.
//
//   mdcbench null HOST PROGRAM N    N null calls on one client handle
//   mdcbench proxy HOST N           N proxied /bin/true through the plug-in
//   mdcbench local HOST N           N local /bin/true, each with one null call
//   mdcbench bindall N              N bindings of the device trees on all nodes
//
// Prints "ns_per_op=T" on standard output.
#include <rpc/rpc.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "null" && argc == 5) {
    unsigned long prog = std::strtoul(argv[3], nullptr, 0);
    CLIENT* cl = open_client(argv[2], prog);
    timed(std::atol(argv[4]), [&] { null_call(cl, prog); });
    clnt_destroy(cl);
    return 0;
  }
  if (cmd == "proxy" && argc == 4) {
    bind_plugin();
    char prog[] = "/bin/true";
    char* args[] = {prog, nullptr};
    int failures = 0;
    // The proxy prints a progress line per command: timed with standard
    // output going nowhere, and the report written afterwards.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    timed(std::atol(argv[3]), [&] {
      int status = -1;
      if (plxkx_cmd_proxy(1, args, argv[2], &status) != PLXKX_PROXIED || status != 0) ++failures;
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
  if (cmd == "bindall" && argc == 3) {
    bind_plugin();
    timed(std::atol(argv[2]), [] {
      mdc_err_t** list = nullptr;
      if (plxkx_bindclusterdevs(&list) != PLXKX_OK) std::exit(1);
      plxkx_free_mdcerr_list(list);
    });
    return 0;
  }
  std::fprintf(stderr, "usage: mdcbench null HOST PROGRAM N | proxy HOST N | local HOST N | bindall N\n");
  return 2;
}
