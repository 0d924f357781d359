// globalize [-a] [-s set] [-v]: registers disk sets as cluster device
// services and renames their components, drives and replicas to the
// device-identity names every node shares. With -a it runs on every online
// node in turn, on the others through the command proxy.
//
// Exit status: 0 on success, 1 on any failure that stops the run.
#include <libintl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "globalize.h"
#include "meta_sets.h"
#include "plxkx_binding.h"

namespace globalize {
namespace {

// Every shared set of this host (set 0, the local set, is never converted).
int convert_all_sets() {
  md_error_t status = mdnullerror;
  set_t count = get_max_sets(&status);
  if (count == 0) {
    print_error(&status, tr("Can't find max number of sets\n"));
    md_exit(nullptr, 1);
  }
  for (set_t setno = 1; setno < count; ++setno) {
    mdsetname_t *sp = metasetnosetname(setno, &status);
    if (sp == nullptr) {
      if (mdiserror(&status, MDEC_VOID, MDE_NO_SET)) {
        mdclrerror(&status);  // an unused set number
        continue;
      }
      mdclrerror(&status);
      return 0;
    }
    note(tr("\n======= Working on %s ===========\n"), sp->setname);
    if (convert_set(sp) == 1) return 1;
  }
  return 0;
}

int convert_named_set(const std::string &name) {
  md_error_t status = mdnullerror;
  mdsetname_t *sp = metasetname(name.c_str(), &status);
  if (sp == nullptr) {
    print_error(&status, "");
    return 1;
  }
  return convert_set(sp);
}

int convert_here(const std::string &set) { return set.empty() ? convert_all_sets() : convert_named_set(set); }

// The proxy prints the remote output and hands back the remote exit status;
// a call that never reached the node prints only the failure text and
// reports status 0. The output is caught to tell the two apart.
bool proxy_reached(const char *output, const char *node) {
  std::string text = output;
  std::string header = dgettext(TEXT_DOMAIN, "Proxy command to: %s\n");
  size_t at = header.find("%s");
  if (at != std::string::npos) header.replace(at, 2, node);
  if (text.compare(0, header.size(), header) == 0) text.erase(0, header.size());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text != dgettext(TEXT_DOMAIN, "rpc failure");
}

// Runs globalize on another node; true when it ran there and succeeded.
bool run_on(const char *node, const std::string &set) {
  std::vector<std::string> words = {"/usr/sbin/globalize"};
  if (verbose) words.push_back("-v");
  if (!set.empty()) {
    words.push_back("-s");
    words.push_back(set);
  }
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int caught = memfd_create("globalize-proxy", MFD_CLOEXEC);
  if (saved < 0 || caught < 0 || dup2(caught, STDOUT_FILENO) < 0) {
    if (saved >= 0) close(saved);
    if (caught >= 0) close(caught);
    return false;
  }
  int exit_status = -1;
  int rc = plxkx_cmd_proxy(static_cast<int>(words.size()), argv.data(), node, &exit_status);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string output;
  char buf[4096];
  for (off_t off = 0;;) {
    ssize_t n = pread(caught, buf, sizeof buf, off);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
    off += n;
  }
  close(caught);
  std::fwrite(output.data(), 1, output.size(), stdout);
  return rc == PLXKX_PROXIED && exit_status == 0 && proxy_reached(output.c_str(), node);
}

int convert_everywhere(const std::string &set) {
  int *ids = nullptr;
  if (plxkx_getnodelist(&ids) != PLXKX_OK || ids == nullptr) {
    std::printf("%s", tr("Can't find list of nodes in cluster\n"));
    md_exit(nullptr, 1);
  }
  const char *self = mynode();
  for (int *id = ids; *id != -1; ++id) {
    char node[64];
    std::snprintf(node, sizeof node, "%d", *id);
    plxkx_cm_nid2nm(node);
    if (std::strcmp(node, self) == 0) {
      if (convert_here(set) == 1) {
        plxkx_freenodelist(ids);
        md_exit(nullptr, 1);
      }
      continue;
    }
    if (!run_on(node, set)) {
      std::printf(tr("Proxy of globalize failed on node %s\n"), node);
      plxkx_freenodelist(ids);
      md_exit(nullptr, 1);
    }
  }
  plxkx_freenodelist(ids);
  md_exit(nullptr, 0);
}

}  // namespace
}  // namespace globalize

int main(int argc, char **argv) {
  using namespace globalize;
  // Progress lines reach a log or a watching pipe as each step starts, and
  // none is lost when the run is killed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (plxkx_bind_library() != 0) {
    std::printf("%s", tr("No running as part of a cluster\n"));
    return 1;
  }
  md_error_t status = mdnullerror;
  if (md_init(argc, argv, 1, 0, 1, &status) != 0) {
    print_error(&status, "");
    md_exit(nullptr, 1);
  }
  (void)set_snarf(&status);
  mdclrerror(&status);

  bool all_nodes = false;
  std::string set;
  opterr = 0;  // other letters are ignored
  for (int c; (c = getopt(argc, argv, "as:v")) != -1;) {
    if (c == 'a') all_nodes = true;
    if (c == 's') set = optarg;
    if (c == 'v') verbose = true;
  }
  if (all_nodes) convert_everywhere(set);
  md_exit(nullptr, convert_here(set) == 1 ? 1 : 0);
}
