// Client of the set daemon: the cache of client handles, one per host.
#include <sys/time.h>

#include "meta_base.h"

namespace {

// One cached handle and the host it talks to.
struct handle_entry {
  char *host;              // owned
  struct timeval created;  // when the handle was made
  CLIENT *clntp;           // or none
};

// Null-terminated table of entries; none until a handle is first cached.
handle_entry **handle_cache = nullptr;

}  // namespace

extern "C" void metarpccloseall(void) {
  if (handle_cache == nullptr) return;
  for (handle_entry **hp = handle_cache; *hp != nullptr; hp++) {
    handle_entry *entry = *hp;
    if (entry->clntp != nullptr) {
      if (entry->clntp->cl_auth != nullptr) auth_destroy(entry->clntp->cl_auth);
      clnt_destroy(entry->clntp);
    }
    Free(entry->host);
    Free(entry);
  }
  Free(handle_cache);
  handle_cache = nullptr;
}
