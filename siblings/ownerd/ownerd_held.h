// The reservations the ownership daemon holds, by set, and their file: a
// daemon that is restarted (its supervisor starts it again after a crash)
// goes on renewing them. The file is in /run, so a node's boot forgets it
// with the reservations themselves.
#pragma once

#include <map>
#include <set>
#include <string>

#include "mhd_prot.h"

namespace ownerd {

struct Held {
  std::set<std::string> drives;
  mhd_ff_mode_t mode = MHD_FF_DRIVER;
  int check_millis = 1000;
};
using HeldSets = std::map<std::string, Held>;

inline constexpr const char *kHeldFile = "/run/ownerd.held";

// The table as text, and back: false for a text that is not one the daemon
// wrote (the table is then left empty).
std::string encode_held(const HeldSets &held);
bool decode_held(const std::string &text, HeldSets &held);

// The file, replaced atomically; 0 or an errno. Loading an absent file
// gives an empty table.
int save_held(const HeldSets &held);
int load_held(HeldSets &held);

}  // namespace ownerd
