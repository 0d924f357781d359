// Writes the seed corpus of the node-daemon protocol's target (see
// make_seeds.cc for the others) into <dir>/mdc_prot/seed-<what>.
//   make_seeds_mdc DIR
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "mdc_prot.h"

namespace {

std::string out_dir;

void seed(const std::string& target, const std::string& what, const std::string& bytes) {
  std::string dir = out_dir + "/" + target;
  mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/seed-" + what).c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    mdfuzz::fail("cannot write a seed");
}

std::string sel(int n) { return std::string(1, static_cast<char>(n)); }

// ---- node-daemon protocol ----

void node_daemon_seeds() {
  char prog[] = "/usr/sbin/metaset", a1[] = "-s", a2[] = "blue", a3[] = "-t", empty[] = "";
  char e1[] = "PATH=/usr/sbin:/usr/bin", e2[] = "LANG=C";
  char* argv[] = {prog, a1, a2, a3, empty};
  char* envp[] = {e1, e2, empty};
  mdcrpc_proxy_args_t args{{5, argv}, {3, envp}};
  seed("mdc_prot", "proxy", sel(0) + mdfuzz::xdr_encode(xdr_mdcrpc_proxy_args_t, args));
  char host[] = "n2", text[] = "metaset: blue: set is busy\n";
  mdc_bind_res_t ok{{0, 0, host, empty}};
  mdc_bind_res_t failed{{MDC_EEXITCODE, 1, host, text}};
  seed("mdc_prot", "bind-ok", sel(1) + mdfuzz::xdr_encode(xdr_mdc_bind_res_t, ok));
  seed("mdc_prot", "proxy-exit1", sel(1) + mdfuzz::xdr_encode(xdr_mdc_bind_res_t, failed));
  seed("mdc_prot", "err", sel(2) + mdfuzz::xdr_encode(xdr_mdc_err_t, failed.status));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds_mdc DIR\n");
    return 2;
  }
  out_dir = argv[1];
  node_daemon_seeds();
  return 0;
}
