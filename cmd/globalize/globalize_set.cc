// One set: its cluster device service (checked, joined or created), then
// its units and its drives.
#include <libintl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cluster_framework.h>
#include "dgd_prot.h"
#include "globalize.h"
#include "meta_sets.h"
#include "plxkx_binding.h"

extern char **environ;

namespace globalize {

bool verbose = false;

const char *tr(const char *s) { return dgettext(TEXT_DOMAIN, s); }

void note(const char *fmt, ...) {
  if (!verbose) return;
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
}

void print_error(md_error_t *ep, const char *text) {
  std::string caller = text;
  if (!caller.empty() && caller.back() == '\n') caller.pop_back();
  std::fflush(stdout);
  mde_perror(ep, "%s", caller.c_str());
  mdclrerror(ep);
}

std::string command_line(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  std::string out(text);
  std::free(text);
  return out;
}

RunResult run_command(const std::vector<std::string> &argv) {
  RunResult r;
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return r;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR) return r;
  r.started = true;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

void refresh_set_daemon() {
  md_error_t status = mdnullerror;
  CLIENT *clnt = metarpcopen(mynode(), 86400, &status);
  if (clnt == nullptr) {
    mdclrerror(&status);
    return;
  }
  mdrpc_null_args args;
  std::memset(&args, 0, sizeof args);
  mdrpc_generic_res res;
  std::memset(&res, 0, sizeof res);
  if (mdrpc_flush_internal_1(&args, &res, clnt) == RPC_SUCCESS)
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_mdrpc_generic_res), reinterpret_cast<char *>(&res));
  metarpcclose(clnt);
}

namespace {

// Takes the set for this host through dgadm; true when it did.
bool take_set(mdsetname_t *sp) {
  std::string line = command_line("%s/sbin/dgadm -s %s -C take", "/usr", sp->setname);
  note("    %s\n", line.c_str());
  RunResult r = run_command({"/usr/sbin/dgadm", "-s", sp->setname, "-C", "take"});
  return r.started && r.status == 0;
}

// Registers the set as a service of this node and takes it offline; every
// failure is reported and the conversion goes on.
void create_service(mdsetname_t *sp) {
  note("%s", tr("... Creating DCS service\n"));
  char *hosts[] = {mynode(), nullptr};
  if (plxkx_create_begin(sp->setname, 1, hosts, static_cast<int>(sp->setno)) != PLXKX_OK) {
    std::printf(tr("Failed to create service for set %s\n"), sp->setname);
    return;
  }
  if (plxkx_create_end(sp->setname, PLXKX_CREATE_COMMIT) == PLXKX_OK) {
    (void)plxkx_suspend(sp->setname);
    return;
  }
  if (plxkx_create_end(sp->setname, PLXKX_CREATE_ABORT) != PLXKX_OK)
    std::printf(tr("Unknown error from failed cleanup for service %s\n"), sp->setname);
  else
    std::printf(tr("Failed to create service for set %s\n"), sp->setname);
}

// The service property prop of the set, or empty when it has none.
std::string property(mdsetname_t *sp, const char *prop) {
  char *value = nullptr;
  std::string out;
  if (plxkx_property_get(sp->setname, prop, &value) == PLXKX_OK && value != nullptr) out = value;
  std::free(value);
  return out;
}

// A creation this node began and never ended (its run was killed between
// the two steps) is ended as that run would have ended it: otherwise the
// service stays half-created, and only joining it never commits it.
void finish_own_creation(mdsetname_t *sp) {
  int self = 0;
  if (property(sp, "state") != "create" || _cladm(KX_CLADM_CONFIG, KX_CLADM_NODEID, &self) != 0) return;
  std::string node = property(sp, "node");
  if (node.empty() || std::strtol(node.c_str(), nullptr, 0) != self) return;
  note("%s", tr("... Creating DCS service\n"));
  if (plxkx_create_end(sp->setname, PLXKX_CREATE_COMMIT) == PLXKX_OK)
    (void)plxkx_suspend(sp->setname);
  else
    std::printf(tr("Failed to create service for set %s\n"), sp->setname);
}

// Drops every cached record and reads the set again by number.
mdsetname_t *reread(set_t setno) {
  md_error_t status = mdnullerror;
  sr_cache_flush(1);
  (void)set_snarf(&status);
  mdclrerror(&status);
  mdsetname_t *sp = metasetnosetname(setno, &status);
  mdclrerror(&status);
  if (sp == nullptr) std::printf("%s", tr("... Failed to find after take\n"));
  return sp;
}

}  // namespace

int convert_set(mdsetname_t *sp) {
  set_t setno = sp->setno;
  char *index = nullptr;
  if (plxkx_property_get(sp->setname, "index", &index) == PLXKX_OK && index != nullptr) {
    // Converted on another node already: this node only joins the service.
    int have = std::atoi(index);
    std::free(index);
    if (have != static_cast<int>(setno)) {
      std::printf(tr("Diskset %s has different index than existing DCS service (%d vers %d)\n"), sp->setname,
                  static_cast<int>(setno), have);
      return 1;
    }
    note("%s", tr("... Adding host to DCS service\n"));
    char *hosts[] = {mynode(), nullptr};
    if (plxkx_add_hosts(sp->setname, 1, hosts) != PLXKX_OK)
      std::printf(tr("Failed to add system name to service for set %s\n"), sp->setname);
    finish_own_creation(sp);
  } else {
    std::free(index);
    if (!take_set(sp)) {
      std::printf(tr("Failed to take set %s. Can't upgrade until take occurs\n"), sp->setname);
      return 1;
    }
    create_service(sp);
    if ((sp = reread(setno)) == nullptr) return 1;
  }
  convert_units(sp);
  if ((sp = reread(setno)) == nullptr) return 1;
  convert_drives(sp);
  return 0;
}

}  // namespace globalize
