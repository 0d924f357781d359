// Drives for the balancing tables: "c<ctlr>t<target>d0" with their
// replicas and room, turned into the entries balancing starts from.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "balance_internal.h"

namespace balancetest {

using namespace mdbalance;

inline constexpr int kSize = 1034;
inline constexpr md_daddr_t kRoomy = 100000;

// One drive: "c<ctlr>t<target>d0", its replicas and room, as the set has it
// (changed: named in the change as well, or only there).
struct D {
  int ctlr;
  int target;
  int dbcnt = 0;
  md_daddr_t room = kRoomy;
  bool unusable = false;
  uint32_t bus = 0;
};

inline std::string name_of(const D& d) {
  std::string name = "c";
  name += std::to_string(d.ctlr);
  name += 't';
  name += std::to_string(d.target);
  name += "d0";
  return name;
}

inline Entry entry(const D& d, bool changed) {
  Entry e;
  e.name = name_of(d);
  e.cinfo.ctype = static_cast<mhd_ctlrtype_t>(1);
  e.cinfo.cnum = static_cast<uint32_t>(d.ctlr);
  e.cinfo.bus = d.bus;
  std::strcpy(e.cinfo.cname, "simhba");
  e.ctlr = "simhba";
  e.unusable = d.unusable;
  e.changed = changed;
  e.dbcnt = changed ? 0 : d.dbcnt;
  e.dbsize = kSize;
  e.room = d.room;
  return e;
}

// The entries of a set whose drives are in_set, with added drives and the
// drives of the set that leave.
inline std::vector<Entry> entries(const std::vector<D>& in_set, const std::vector<D>& added = {},
                                  const std::vector<D>& leaving = {}) {
  std::vector<Entry> out;
  for (const D& d : in_set) out.push_back(entry(d, false));
  for (const D& d : added) out.push_back(entry(d, true));
  for (const D& d : leaving) out.push_back(entry(d, true));
  return out;
}

// n drives on controller c, targets 0 up.
inline std::vector<D> drives(int c, int n, int dbcnt = 0) {
  std::vector<D> out;
  for (int t = 0; t < n; ++t) out.push_back(D{c, t, dbcnt});
  return out;
}

inline std::vector<D> operator+(std::vector<D> a, const std::vector<D>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace balancetest
