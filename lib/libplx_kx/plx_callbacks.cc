// Calls back into the program that loaded the plug-in. These functions are
// the program's own (it exports them) and are resolved at their first call,
// so a program that never takes these paths need not provide them. Their
// record types stay opaque here.
#include "plx_internal.h"

extern "C" {
struct mdsetname_s;
struct mdsetname_s* metasetname(const char* sname, void* ep);
int meta_unlock(struct mdsetname_s* sp, void* ep);
}

namespace plx {

void release_set_lock(const char* set) {
  // Without a set name record there is no lock of this process to release.
  if (struct mdsetname_s* sp = metasetname(set, nullptr)) meta_unlock(sp, nullptr);
}

}  // namespace plx
