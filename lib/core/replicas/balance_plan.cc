// Replica balancing: grouping the drives by controller, planning a level on
// copies of the counts, and choosing the level to move to.
#include <algorithm>

#include "balance_internal.h"

namespace mdbalance {
namespace {

bool same_controller(const Entry& a, const Entry& b, bool strict) {
  return a.cinfo.ctype == b.cinfo.ctype && a.cinfo.cnum == b.cinfo.cnum && a.ctlr == b.ctlr &&
         (!strict || a.cinfo.bus == b.cinfo.bus);
}

// The highest planned count of the drives that stay.
int highest_planned(const Group& g) {
  int level = 0;
  for (const Drive& d : g.drives)
    if (!d.leaving()) level = std::max(level, d.planned);
  return level;
}

bool plan_add(Group& g, int n) {
  int level = std::max(1, highest_planned(g));
  for (;;) {
    for (Drive& d : g.drives) {
      if (d.leaving() || d.unusable() || d.planned >= level || !d.has_room_for(d.planned + 1)) continue;
      ++d.planned;
      return true;
    }
    if (++level > n) return false;
  }
}

bool plan_remove(Group& g) {
  int level = highest_planned(g);
  for (;;) {
    for (Drive& d : g.drives) {
      if (d.leaving() || d.planned == 0 || d.planned < level) continue;
      --d.planned;
      return true;
    }
    if (level < 2) return false;
    --level;
  }
}

bool fits(int total) { return total >= 1 && total <= kMaxReplicas; }

// The first of the levels whose plan fits, or 0.
int first_fitting(Groups& groups, int from, int to) {
  for (int n = from; n >= to; --n)
    if (fits(plan_level(groups, n))) return n;
  return 0;
}

}  // namespace

bool build_groups(const std::vector<Entry>& entries, bool strict, Groups& out, const Entry** bad) {
  out.clear();
  for (const Entry& e : entries) {
    auto g = std::find_if(out.begin(), out.end(), [&](const Group& x) { return same_controller(*x.first, e, strict); });
    if (g == out.end()) {
      out.push_back(Group{&e, 0, 0, {}});
      g = out.end() - 1;
    }
    auto d = std::find_if(g->drives.begin(), g->drives.end(), [&](const Drive& x) { return x.entry->name == e.name; });
    if (d != g->drives.end()) {
      // Named again: a drive of the set named in the change leaves; any
      // other drive named twice is counted once.
      if (!e.changed || d->state != IN_SET) continue;
      d->state = LEAVING;
      g->dbcnt -= d->dbcnt;
      --g->ndrives;
      if (e.unusable) d->flags |= UNUSABLE;
      continue;
    }
    Drive nd;
    nd.entry = &e;
    nd.dbcnt = e.dbcnt;
    nd.planned = e.dbcnt;
    nd.dbsize = e.dbsize;
    if (e.changed) {
      nd.state = ADDING;
      if (e.unusable) {
        if (bad != nullptr) *bad = &e;
        out.clear();
        return false;
      }
    } else {
      nd.state = IN_SET;
      nd.flags = WAS_IN_SET | (e.unusable ? UNUSABLE : 0u);
    }
    g->drives.push_back(nd);
    g->dbcnt += nd.dbcnt;
    ++g->ndrives;
  }
  return true;
}

int groups_with_drives(const Groups& groups, int* min_drives) {
  int k = 0, m = 0;
  for (const Group& g : groups) {
    if (g.ndrives <= 0) continue;
    m = k == 0 ? g.ndrives : std::min(m, g.ndrives);
    ++k;
  }
  if (min_drives != nullptr) *min_drives = m;
  return k;
}

int plan_level(Groups& groups, int n) {
  int k = groups_with_drives(groups, nullptr);
  int total = 0;
  for (Group& g : groups) {
    if (g.ndrives <= 0) continue;
    for (Drive& d : g.drives) d.planned = d.dbcnt;
    int have = g.dbcnt;
    int target = k < 3 ? n * g.ndrives : n;
    for (; have < target; ++have)
      if (!plan_add(g, n)) return -1;
    for (; k >= 3 && have > target; --have)
      if (!plan_remove(g)) return -1;
    total += have;
  }
  return total;
}

bool choose_level(const std::vector<Entry>& entries, int* level, const Entry** bad) {
  Groups groups;
  if (!build_groups(entries, false, groups, bad)) return false;
  int m = 0;
  int k = groups_with_drives(groups, &m);
  if (k >= 3) {
    bool alike = std::all_of(groups.begin(), groups.end(), [&](const Group& g) { return g.ndrives <= 0 || g.ndrives == m; });
    if (!alike || m < 30) {
      if ((*level = first_fitting(groups, std::max(2, std::min(m, kMaxStartLevel)), 1)) != 0) return true;
    }
  }

  // Two controllers that turn out to be more when the bus counts: unless
  // they split evenly, plan on the controllers with no more drives each
  // than the smallest of the finer groups has.
  Groups strict;
  build_groups(entries, true, strict, bad);
  if (k == 2) {
    int m2 = 0;
    int k2 = groups_with_drives(strict, &m2);
    if (k2 != 2) {
      const Entry* first = nullptr;
      int same = 0, other = 0;
      for (const Group& g : strict) {
        if (g.ndrives <= 0) continue;
        if (first == nullptr) first = g.first;
        ++(same_controller(*g.first, *first, false) ? same : other);
      }
      if (std::max(same, other) != k2 / 2) {
        build_groups(entries, false, strict, bad);
        for (Group& g : strict) g.ndrives = std::min(g.ndrives, m2);
      }
    }
  }
  if ((*level = first_fitting(strict, 2, 1)) != 0) return true;
  build_groups(entries, false, groups, bad);
  if ((*level = first_fitting(groups, 2, 1)) != 0) return true;
  *level = 1;
  return true;
}

}  // namespace mdbalance
