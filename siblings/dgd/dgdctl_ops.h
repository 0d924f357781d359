// dgdctl's changes across the set daemons of several hosts. Each returns the
// command's exit status, having printed what failed.
#pragma once

#include <string>
#include <vector>

#include "meta_sets.h"

namespace dgdctl {

// The set on every host, hosts in side order; complete on all of them, or
// on none, with the host that failed named.
int create(const char *name, set_t setno, const std::vector<std::string> &hosts);

// Adds hosts to a set without drives that this node's daemon knows: the
// hosts it has learn the new ones, the new ones get the set.
int addhosts(const char *name, const std::vector<std::string> &added);

// The set's records on every host; a host without the set counts as done.
int remove(const char *name, const std::vector<std::string> &hosts);

}  // namespace dgdctl
