// The syntax of device names: metadevice, hot-spare-pool, replica and disk
// slice names, their canonical forms, and the drive part of a slice name.
// Text only: nothing here looks at devices or caches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mdnames {

// Matches the whole text against a pattern of literal characters and the
// conversions %u and %lu (decimal digits, value below 2^31), %03lu (one to
// three decimal digits), %[^/] (a non-empty run without "/"), %[^0-9/] (a
// non-empty run of neither digits nor "/") and %[a-h] (a non-empty run of
// the letters a to h). Conversions are greedy and never give back, as
// scanf's are. The captured texts are appended to out in order.
bool scan(std::string_view text, std::string_view pattern, std::vector<std::string>* out = nullptr);

// A metadevice name: d10, /dev/md/dsk/d10, blue/d10, /dev/md/blue/rdsk/d10.
struct MetaName {
  bool set_named = false;  // the text names a set (the local set by its paths)
  std::string set;         // the set named ("" for the local set's paths)
  uint32_t unit = 0;
};
bool parse_metaname(std::string_view text, MetaName& out);
// d<unit> in the local set (set empty), <set>/d<unit> otherwise.
std::string meta_canonical(const std::string& set, uint32_t unit);

// A hot-spare-pool name: hsp001 or blue/hsp001 (at most three digits).
struct HspName {
  bool set_named = false;
  std::string set;
  uint32_t number = 0;
};
bool parse_hspname(std::string_view text, HspName& out);
std::string hsp_canonical(const std::string& set, uint32_t number);

// A replica name: mddb<n>.
bool is_replica_name(std::string_view text);

// A controller-target-disk-slice name whose target may be hexadecimal (a
// world-wide name): c<n>t<hex>d<n>s<n>. The numbers read are returned.
bool parse_ctd(std::string_view text, uint32_t* ctlr, uint32_t* disk, uint32_t* slice);

// An old-style name: /dev/r<prefix><n><letter> (raw) or
// /dev/<prefix><n><letter> (block); letter a is slice 0.
struct OldStyle {
  bool raw = false;
  std::string prefix;
  uint32_t number = 0;
  std::string letters;
};
bool parse_old_style(std::string_view text, OldStyle& out);
// An old-style drive path: /dev/r<prefix><n> or /dev/<prefix><n>.
bool is_old_style_drive(std::string_view text);

// One of the full disk paths, with or without the slice part.
bool is_full_disk_path(std::string_view text);
// One of the short slice or drive names.
bool is_short_disk_name(std::string_view text);

// The last path component (the whole text when it has no "/").
std::string last_component(std::string_view text);

// The drive name of a slice name (drive_of_slice).
std::string drive_of_slice(std::string_view text);
// The drive cache key of a canonical name (drivekey_of).
std::string drivekey_of(std::string_view canonical);
// The slice number a name's last component carries, if it is a ctd, mctd,
// cd or d name with a slice part.
bool slice_of_text(std::string_view text, uint32_t& slice);

// The canonical form and kind of a name without looking at sets: kind 1 a
// replica name, 2 a metadevice name, 3 a pool name, 0 anything else.
std::string canonicalize(std::string_view text, int& kind);

}  // namespace mdnames
