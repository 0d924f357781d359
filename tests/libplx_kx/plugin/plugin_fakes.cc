// Test doubles of the hosting program's functions that the plug-in calls
// back; test_plugin_core runs the same paths against the core library's own.
#include "plugin_fixture.h"

Callbacks g_callbacks;

namespace {
int g_set_record;  // stands for the set name record
}

mdsetname_s* fake_set() { return reinterpret_cast<mdsetname_s*>(&g_set_record); }

// The hosting program's functions that the plug-in calls back.
extern "C" {
mdsetname_s* metasetname(const char* name, void*) {
  g_callbacks.setnames.push_back(name ? name : "(null)");
  return fake_set();
}

int meta_unlock(mdsetname_s* sp, void*) {
  g_callbacks.unlocked.push_back(sp);
  if (g_callbacks.on_unlock) g_callbacks.on_unlock();
  return 0;
}

char* mynode(void) {
  static char name[] = "mynode";
  return name;
}
}
