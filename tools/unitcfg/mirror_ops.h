// unitcfg's mirror operations: submirrors online, offline, attached and
// detached, components replaced and enabled, options and pass number.
#pragma once

#include "meta_units.h"

namespace unitcfg {

// Whether np is a mirror (its module, as the driver names it).
bool is_mirror(mdname_t* np);

// The verbs (argv[0] the verb): online mirror sub; offline [-f] mirror sub;
// detach [-f] mirror sub; params mirror [-r roundrobin|geometric|first]
// [-w parallel|serial] [-p pass]. 0, 1 on a failure (reported), 2 on a
// usage error. Nothing else reaches here.
int mirror_verb(mdsetname_t* sp, int argc, char** argv, md_error_t* ep);
bool is_mirror_verb(const char* verb);

// attach, replace and enable when the unit is a mirror: -1 with ep filled.
int mirror_attach(mdsetname_t* sp, mdname_t* np, mdnamelist_t* nlp, md_error_t* ep);

}  // namespace unitcfg
