// unitcfg's verbs for trans devices:
//   unitcfg [-s set] logattach unit log
//   unitcfg [-s set] logdetach [-f] unit
// and the replace of a trans unit's master or log (unitcfg replace).
#pragma once

#include <string>

#include "meta_units.h"

namespace unitcfg {

bool is_trans_verb(const std::string& verb);
// Runs a trans verb; argv[0] is the verb. The exit status.
int trans_verb(mdsetname_t* sp, int argc, char** argv, md_error_t* ep);
// Whether np is a trans unit (replace goes to the trans module then).
bool is_trans_unit(mdname_t* np);

}  // namespace unitcfg
