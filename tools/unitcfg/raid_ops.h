// unitcfg's RAID operations: whether a unit is a RAID (attach, replace and
// enable then go to the RAID's own operations), and the verbs only a RAID
// has.
#pragma once

#include "meta_units.h"

namespace unitcfg {

bool unit_is_raid(mdname_t* np);

// unitcfg [-s set] regen unit: parity regeneration.
// unitcfg [-s set] hsp unit (pool | none): the RAID's hot-spare pool.
// argv[0] is the verb. 0, or -1 with ep filled; 2 on a usage error.
int raid_verb(mdsetname_t* sp, int argc, char** argv, md_error_t* ep);

}  // namespace unitcfg
