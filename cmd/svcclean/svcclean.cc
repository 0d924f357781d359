// svcclean: run on every cluster node at boot. A node that goes down between
// the begin and end steps of a set's creation or deletion leaves the set's
// device service in state "create" or "delete". For each such service this
// node made, svcclean returns it to "commit" when the set still exists here,
// and finishes its deletion when the set is gone. With -c it only reports.
//
// Exit status: 1 when the plug-in cannot be bound, else 0 whatever was found.
#include <libintl.h>
#include <locale.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cluster_framework.h>
#include "meta_base.h"
#include "meta_names.h"
#include "plxkx_binding.h"

namespace {

const char *tr(const char *s) { return dgettext(TEXT_DOMAIN, s); }

const char kNodeProp[] = "node";
const char kStateProp[] = "state";
const char kCreate[] = "create";
const char kCommit[] = "commit";
const char kDelete[] = "delete";

// The catalogue directory the core library's programs use.
void bind_catalogue() {
  const char *root = std::getenv("MDROOT");
  std::string dir = std::string(root != nullptr ? root : "/usr") + "/lib/locale";
  bindtextdomain(TEXT_DOMAIN, dir.c_str());
}

// A service property as a new text, or none when the service or the
// property is missing.
char *property(const char *service, const char *name) {
  char *value = nullptr;
  if (plxkx_property_get(service, name, &value) != PLXKX_OK) {
    std::free(value);
    return nullptr;
  }
  return value;
}

// Whether a "node" property (consumed) names this node. A node that cannot
// tell its own id made nothing.
bool made_here(char *node_value) {
  long node = std::strtol(node_value, nullptr, 0);
  std::free(node_value);
  int id = 0;
  return _cladm(KX_CLADM_CONFIG, KX_CLADM_NODEID, &id) == 0 && node == id;
}

// The service of a set that exists on this host: a creation or deletion
// this node left unfinished goes back to "commit".
void check_set(const char *set, bool repair) {
  if (char *node = property(set, kNodeProp)) {
    if (!made_here(node)) return;  // another node's service is its own business
  } else {
    std::printf(tr("%s: failed to find service for set\n"), set);
  }
  char *state = property(set, kStateProp);
  if (state == nullptr) {
    std::printf(tr("%s: service doesn't have 'state' property\n"), set);
    return;
  }
  if (std::strcmp(state, kCreate) == 0) {
    if (repair)
      (void)plxkx_property_set(set, kStateProp, kCommit);
    else
      std::printf(tr("%s: in create state\n"), set);
  } else if (std::strcmp(state, kDelete) == 0) {
    if (repair)
      (void)plxkx_property_set(set, kStateProp, kCommit);
    else
      std::printf(tr("%s: in delete state\n"), set);
  }
  std::free(state);
}

// Prints an error record after the catalogue text, whose own line end the
// record's printer supplies.
void print_error(md_error_t *ep, const char *text) {
  std::string caller = text;
  if (!caller.empty() && caller.back() == '\n') caller.pop_back();
  std::fflush(stdout);
  mde_perror(ep, "%s", caller.c_str());
  mdclrerror(ep);
}

// Walks the set numbers of this host (set 0, the local set, has no
// service). False when they could not all be read: the service scan then
// cannot tell a service whose set is gone from one whose set it missed.
bool scan_sets(bool repair) {
  md_error_t status = mdnullerror;
  set_t count = get_max_sets(&status);
  if (count == 0) {
    print_error(&status, tr("Can't find max sets\n"));
    return false;
  }
  for (set_t setno = 1; setno < count; ++setno) {
    mdsetname_t *sp = metasetnosetname(setno, &status);
    if (sp == nullptr) {
      if (mdiserror(&status, MDEC_VOID, MDE_NO_SET)) {
        mdclrerror(&status);  // an unused set number
        continue;
      }
      print_error(&status, tr("Can't read the sets of this host; no service is changed\n"));
      return false;
    }
    check_set(sp->setname, repair);
  }
  return true;
}

// A service of this node that is not committed after the set scan has no
// set here any more: its deletion is finished.
void check_service(const char *service, bool repair) {
  char *node = property(service, kNodeProp);
  if (node == nullptr) {
    std::printf(tr("Service %s doesn't have node property\n"), service);
    return;
  }
  if (!made_here(node)) return;
  char *state = property(service, kStateProp);
  if (state == nullptr) {
    std::printf(tr("Service %s doesn't have state property\n"), service);
    return;
  }
  bool committed = std::strcmp(state, kCommit) == 0;
  std::free(state);
  if (committed) return;
  if (!repair) {
    std::printf(tr("Service %s has invalid state and should be removed\n"), service);
    return;
  }
  if (plxkx_property_set(service, kStateProp, kDelete) != PLXKX_OK) {
    std::printf(tr("Can't change state of %s\n"), service);
    return;
  }
  if (plxkx_delete_end(service, PLXKX_DELETE_FINISH) != PLXKX_OK)
    std::printf(tr("Couldn't clean up bogus service %s\n"), service);
}

void scan_services(bool repair) {
  char **names = nullptr;
  if (plxkx_get_services(&names) != PLXKX_OK || names == nullptr) {
    std::printf("%s", tr("failed to find any services\n"));
    return;
  }
  for (char **name = names; *name != nullptr; ++name) check_service(*name, repair);
  plxkx_get_services_free(names);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0] != nullptr) {
    const char *slash = std::strrchr(argv[0], '/');
    myname = slash != nullptr ? slash + 1 : argv[0];
  }
  setlocale(LC_ALL, "");
  bind_catalogue();

  if (plxkx_bind_library() != 0) {
    std::printf("%s", tr("Can't load cluster support library.\n"));
    return 1;
  }
  bool repair = true;
  for (int c; (c = getopt(argc, argv, "c")) != -1;)
    if (c == 'c') repair = false;

  // Sets first: that returns the services of sets that exist here to
  // "commit", so the service scan only finds services whose set is gone.
  bool sets_read = scan_sets(repair);
  scan_services(repair && sets_read);
  std::fflush(stdout);
  return 0;
}
