// The ownership daemon stand-in: the reservations this node holds, the
// drive listing, and the gate every request passes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "mhd_prot.h"

namespace ownerd {

using Clock = std::chrono::steady_clock;

// The answer to one drive: 0, MHD_E_OTHER_RESERVED, or an errno.
struct DriveAnswer {
  std::string drive;
  int errnum = 0;
};

// Reserves the set's drives for this node and keeps them reserved; on an
// error the drives this call took are given back. The answer's number and
// name go into res.
void take(const mhd_tkown_args_t &args, mhd_error_t *res);
// Gives the drives up and stops renewing them.
void release(const mhd_relown_args_t &args, mhd_error_t *res);
// Whether each drive is reserved by another node or cannot be reached.
std::vector<DriveAnswer> status(const mhd_set_t &set);
// Checks every reservation held; a lost one gets its set's failfast
// action. Returns how long until the next check.
Clock::duration renew();

// What is held, by set: the sets, and the drives of one.
std::vector<std::string> held_sets();
std::vector<std::string> held_drives(const std::string &set);
// Gives the drives of the set up and stops renewing them.
void give_up(const std::string &set, const std::vector<std::string> &drives);
// Under a framework that owns reservations: holds the drives of the sets
// whose service this node is primary of, and only those.
void follow_framework();

// The drives under root (none: /dev/rdsk) with the identities flags asks
// for; 0 or an errno.
int list(const char *root, mhd_did_flags_t flags, mhd_drive_info_list_t *out);

// Opens a drive by its raw name (a slice device of it, or the name itself).
// A descriptor, or -1 with errno.
int open_drive(const std::string &name);

// Only root on this node may ask; an answer of false has been sent.
bool admitted(struct svc_req *rqstp);

}  // namespace ownerd
