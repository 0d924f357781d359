// Conversions between the state and the C lists the calls hand out.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <cluster_framework.h>
#include "state.h"

namespace kxsim {

int make_ds_list(const std::vector<const Service*>& services, kxconf_ds_t** out);
void free_ds_list(kxconf_ds_t* list);
int make_did_list(const DidInstance& d, kxconf_didpath_t** out);
void free_did_list(kxconf_didpath_t* list);

// Appends the ids of the named nodes that ids does not hold yet; KX_ENOENT
// when a name is no node's.
int add_node_names(const State& st, char** names, std::vector<int>& ids);
// Removes the named nodes from the service; KX_ENOENT when one is not among
// its nodes. A primary that is removed hands over to the next online node.
int remove_node_names(const State& st, char** names, Service& s);
void copy_devs(const kxconf_devrange_t* devs, std::vector<DevRange>& out);
// Sets each property of the list, adding those not present; KX_EINVAL for
// an entry without name or value.
int set_props(const kxconf_prop_t* props, std::vector<std::pair<std::string, std::string>>& out);

}  // namespace kxsim
