// What the ownership client's calls share: how a handle of this node's
// ownership daemon is made, and the environment's switch that turns some
// of the calls off.
#pragma once

#include "mhd_prot.h"
#include "sibling_rpc.h"

namespace mdcore {

// Taking a set's drives can wait for the daemon's ownership delays; every
// call runs to completion.
inline const SiblingProg kOwnerd = {MHD_PROG, MHD_VERS, 10, 86400, MHD_MAX_REPLY,
                                    "ownerd clnt_create", "ownerd clnt_control", false};

// MD_NOMHIOCTL set: release, status and listing are not sent (and a line
// says so on standard error).
bool no_mh_ioctls();

}  // namespace mdcore
