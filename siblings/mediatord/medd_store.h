// What the mediator daemon keeps for each set on its node's disk: the set's
// mediator record and its data record, one file per set number, replaced
// whole at every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "meta_med.h"

namespace medd {

struct Entry {
  bool have_rec = false;
  bool have_data = false;
  med_rec_t rec{};
  med_data_t data{};
};

// The file's bytes, and back: 0, or the mediator error number that says
// what is wrong with them (a header or record that does not hold).
std::string encode(const Entry &e);
int decode(const uint8_t *bytes, size_t size, Entry &e);

// Where the entries live (tests of the daemon start it with another).
inline constexpr const char *kDefaultDir = "/var/lib/mediatord";

// The entry of setno from dir: 0 (an absent file is an empty entry), a
// mediator error number for a damaged file, or a positive errno.
int load(const std::string &dir, set_t setno, Entry &e);
// Replaces the entry's file atomically; 0 or an errno.
int store(const std::string &dir, set_t setno, const Entry &e);

}  // namespace medd
