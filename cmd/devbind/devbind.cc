// devbind: makes "/dev/md/shared" and the per-set links in "/dev/md" agree
// with the disk sets registered with the cluster framework. Prints nothing;
// exits with -1 (status 255) when the plug-in cannot be bound or the binding
// fails, else 0. Arguments are ignored.
#include "plxkx_binding.h"

int main() {
  if (plxkx_bind_library() != 0) return -1;
  return plxkx_binddevs() != 0 ? -1 : 0;
}
