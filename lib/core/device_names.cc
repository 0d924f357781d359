// Display names of units, devices and pools as the name records know them,
// and the flush of every name cache.
#include "meta_base.h"

// No name records are read yet, so none of these knows a name; callers fall
// back to the numeric forms.
extern "C" char* get_mdname(minor_t /* mnum */) { return nullptr; }

extern "C" char* get_devname(set_t /* setno */, dev_md_t /* dev */) { return nullptr; }

extern "C" char* get_hspname(hsp_t /* hsp */) { return nullptr; }

extern "C" void metaflushnames(int /* flush_sr */) {
  // The set name cache is the only name cache so far; the set record cache
  // (flush_sr) does not exist yet.
  metaflushsetnames();
}
