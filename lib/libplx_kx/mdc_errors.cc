// The node daemon's error-number table.
#include "mdc_errors.h"

#include <libintl.h>

namespace {

// Indexed by the negated error number, so the order of the entries is the numbering itself: an
// insertion in the middle would shift each later message to a wrong number. Numbers -4 and -6
// share one text.
const char* const kMessages[] = {
    "No Error",                                   // 0
    "a local device is not configurable",         // -1
    "a local device cannot be accessed",          // -2
    "this cluster does not have any disk sets",   // -3
    "cannot convert local diskset to global",     // -4
    "metadevice shared area is not accessible",   // -5
    "cannot convert local diskset to global",     // -6
    "rpc failure",                                // -7
    "cannot access the cluster configuration",    // -8
    "access failure",                             // -9
    "this host is not in a cluster",              // -10
    "remote command exit code was non-zero",      // -11
    "remote daemon could not fork",               // -12
    "remote daemon killed by signal",             // -13
};

constexpr int kCount = sizeof kMessages / sizeof kMessages[0];

}  // namespace

extern "C" const char* mdc_errmsg(int err_number) {
  // Tested before the negation, so that no number outside the table indexes it: with 14 entries,
  // -13 gives kMessages[13] and -14 gives null, as does a positive errno.
  if (err_number > 0 || err_number <= -kCount) return nullptr;
  return kMessages[-err_number];
}

extern "C" const char* mdc_errmsg_text(int err_number) {
  const char* msg = mdc_errmsg(err_number);
  return msg ? dgettext(MDC_TEXT_DOMAIN, msg) : nullptr;
}
