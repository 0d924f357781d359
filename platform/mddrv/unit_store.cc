// The sets' units and hot-spare pools in their databases, and the copy of
// them a process keeps for repeated reads.
#include "unit_store.h"

#include <sys/time.h>

#include <cerrno>

#include "mddrv_ctl.h"
#include "namespace.h"
#include "set_cache.h"
#include "setdata.h"
#include "state.h"
#include "unit_reply.h"

namespace mddrv {

const char kUnitsSection[] = "units";
const char kPoolsSection[] = "hsp";

namespace {

// A record longer than this is no unit record.
constexpr size_t kMaxRecordBytes = 1u << 20;

bool u32(const std::string& w, uint32_t& out) {
  unsigned long v = 0;
  if (!parse_number(w, 0xffffffffUL, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool s32(const std::string& w, int32_t& out) {
  uint32_t v = 0;
  if (!u32(w, v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

std::string n(uint32_t v) { return std::to_string(v); }
std::string n(int32_t v) { return std::to_string(static_cast<uint32_t>(v)); }

bool parse_spare(const std::vector<std::string>& w, Spare& s) {
  return w.size() == 9 && u32(w[1], s.key) && u32(w[2], s.dev) && s32(w[3], s.start) && s32(w[4], s.blocks) &&
         u32(w[5], s.label) && u32(w[6], s.state) && s32(w[7], s.sec) && s32(w[8], s.usec);
}

}  // namespace

namespace {

// What one line of the units section says, checked as parse_set_units does.
bool parse_unit_line(const std::string& line, uint32_t& number, Unit& u) {
  auto w = split_words(line);
  unsigned long unit = 0;
  if ((w.size() != 2 && w.size() != 3) || !parse_number(w[0], kMaxUnitsLimit - 1, unit) ||
      w[1].size() >= MD_DRIVERNAMELEN)
    return false;
  number = static_cast<uint32_t>(unit);
  u.module = w[1];
  u.rec.clear();
  return w.size() == 2 || from_hex(w[2], kMaxRecordBytes, u.rec);
}

bool parse_pools(const std::vector<std::string>& pools, SetUnits& out) {
  Pool* cur = nullptr;
  for (const auto& line : pools) {
    auto w = split_words(line);
    if (w.size() == 2 && w[0] == "pool") {
      hsp_t id = 0;
      if (!u32(w[1], id) || out.pools.count(id) != 0) return false;
      cur = &out.pools[id];
      continue;
    }
    Spare s;
    if (cur == nullptr || w.empty() || w[0] != "spare" || !parse_spare(w, s)) return false;
    cur->spares.push_back(s);
  }
  return true;
}

std::string unit_line(uint32_t u, const Unit& unit) {
  // Appended piece by piece: g++ 12 at -O3 sees overlaps in chains of +.
  std::string line = n(u);
  line += ' ';
  line += unit.module;
  if (!unit.rec.empty()) {
    line += ' ';
    line += to_hex(unit.rec);
  }
  return line;
}

// Each set's unit lines with what they say, as this process last read or
// wrote them: a request changes a unit or two, so the others need neither
// decoding nor encoding again. A line is its unit's text whatever the
// state, so the memo is never stale, only incomplete.
struct MemoLine {
  std::string line;
  Unit unit;
};
using UnitMemo = std::map<uint32_t, MemoLine>;
std::map<uint32_t, UnitMemo>& memos() {
  static auto* m = new std::map<uint32_t, UnitMemo>;
  return *m;
}

// The unit number a line starts with, for the memo only: the line is
// checked whole unless it is the memo's own.
bool leading_number(const std::string& line, uint32_t& out) {
  size_t end = line.find(' ');
  if (end == 0 || end == std::string::npos || end > 10) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < end; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(line[i] - '0');
  }
  if (v > 0xffffffffULL) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool parse_units_memo(uint32_t setno, const std::vector<std::string>& units, const std::vector<std::string>& pools,
                      SetUnits& out) {
  out = SetUnits{};
  UnitMemo& memo = memos()[setno];
  for (const auto& line : units) {
    uint32_t number = 0;
    auto hit = leading_number(line, number) ? memo.find(number) : memo.end();
    if (hit != memo.end() && hit->second.line == line) {
      if (!out.units.emplace(number, hit->second.unit).second) return false;
      continue;
    }
    Unit u;
    if (!parse_unit_line(line, number, u) || out.units.count(number) != 0) return false;
    // The memo holds the line as this driver writes it, which is what a
    // write of the unit gives back.
    memo[number] = MemoLine{unit_line(number, u), u};
    out.units.emplace(number, std::move(u));
  }
  // Units gone from the section go from the memo.
  for (auto it = memo.begin(); it != memo.end();)
    it = out.units.count(it->first) != 0 ? std::next(it) : memo.erase(it);
  return parse_pools(pools, out);
}

std::vector<std::string> unit_lines_memo(uint32_t setno, const SetUnits& s) {
  UnitMemo& memo = memos()[setno];
  std::vector<std::string> lines;
  lines.reserve(s.units.size());
  for (const auto& [u, unit] : s.units) {
    auto hit = memo.find(u);
    if (hit != memo.end() && hit->second.unit.module == unit.module && hit->second.unit.rec == unit.rec) {
      lines.push_back(hit->second.line);
      continue;
    }
    MemoLine& m = memo[u];
    m.line = unit_line(u, unit);
    m.unit = unit;
    lines.push_back(m.line);
  }
  return lines;
}

// The units a request of this process last committed for each set, with
// the lines they were committed as: while the set's sections are still
// those lines, the next request works on them instead of decoding every
// unit again.
struct KeptUnits {
  mddb::Lines units, pools, resync;
  SetUnits value;
  bool valid = false;
};
std::map<uint32_t, KeptUnits>& kept_units() {
  static auto* k = new std::map<uint32_t, KeptUnits>;
  return *k;
}

// Whether the section now is the kept lines themselves (held, so their
// address cannot have been reused).
bool same_lines(const mddb::Lines& kept, const std::vector<std::string>& now) {
  return kept.empty() ? now.empty() : &kept.lines() == &now;
}

bool take_kept(SetData& data, uint32_t setno, SetUnits& out) {
  auto it = kept_units().find(setno);
  if (it == kept_units().end() || !it->second.valid) return false;
  KeptUnits& k = it->second;
  k.valid = false;
  if (!same_lines(k.units, data.section(setno, kUnitsSection)) ||
      !same_lines(k.pools, data.section(setno, kPoolsSection)) ||
      !same_lines(k.resync, data.section(setno, kResyncSection)))
    return false;
  out = std::move(k.value);
  return true;
}

void keep(SetData& data, uint32_t setno, SetUnits&& units) {
  KeptUnits& k = kept_units()[setno];
  k.units = data.section_lines(setno, kUnitsSection);
  k.pools = data.section_lines(setno, kPoolsSection);
  k.resync = data.section_lines(setno, kResyncSection);
  k.value = std::move(units);
  k.valid = true;
}

}  // namespace

bool parse_set_units(const std::vector<std::string>& units, const std::vector<std::string>& pools, SetUnits& out) {
  out = SetUnits{};
  for (const auto& line : units) {
    uint32_t number = 0;
    Unit u;
    if (!parse_unit_line(line, number, u) || out.units.count(number) != 0) return false;
    out.units.emplace(number, std::move(u));
  }
  return parse_pools(pools, out);
}

std::vector<std::string> unit_lines(const SetUnits& s) {
  std::vector<std::string> lines;
  lines.reserve(s.units.size());
  for (const auto& [u, unit] : s.units) lines.push_back(unit_line(u, unit));
  return lines;
}

std::vector<std::string> pool_lines(const SetUnits& s) {
  std::vector<std::string> lines;
  for (const auto& [id, pool] : s.pools) {
    lines.push_back("pool " + n(id));
    for (const Spare& p : pool.spares) {
      std::string line = "spare";
      for (const std::string& field : {n(p.key), n(p.dev), n(p.start), n(p.blocks), n(p.label), n(p.state), n(p.sec),
                                       n(p.usec)}) {
        line += ' ';
        line += field;
      }
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

void now(int32_t& sec, int32_t& usec) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  sec = static_cast<int32_t>(tv.tv_sec);
  usec = static_cast<int32_t>(tv.tv_usec);
}

int with_units_impl(md_error_t* ep, uint32_t setno, bool change, int (*fn)(UnitCtx&, void*), void* arg) {
  SetData data;
  if (data.error()) return reply::refuse(data.error());
  UnitCtx ctx;
  ctx.setno = setno;
  ctx.data = &data;
  int rc = 0;
  bool committed = false;
  if (int code = data.refusal(setno, change)) {
    rc = reply::mddb(ep, static_cast<md_mddb_errno_t>(code), setno);
  } else if (!take_kept(data, setno, ctx.units) &&
             (!parse_units_memo(setno, data.section(setno, kUnitsSection), data.section(setno, kPoolsSection),
                                ctx.units) ||
              !parse_resync_jobs(data.section(setno, kResyncSection), ctx.units.jobs))) {
    rc = reply::refuse(EIO);
  } else {
    rc = fn(ctx, arg);
    if (rc == 0 && change && ctx.changed && !reply::filled(ep)) {
      int crc = data.commit(setno, {{kUnitsSection, unit_lines_memo(setno, ctx.units)},
                                    {kPoolsSection, pool_lines(ctx.units)},
                                    {kResyncSection, resync_lines(ctx.units.jobs)}});
      if (crc == ENOSPC) rc = reply::mddb(ep, MDE_DB_FULL, setno);
      else if (crc != 0) rc = reply::refuse(crc);
      // The special files follow what was committed; a file that cannot be
      // made does not undo the unit.
      for (const auto& [unit, made] : crc == 0 ? ctx.files : std::map<uint32_t, bool>{})
        made ? make_unit_device_files(setno, unit) : remove_unit_device_files(setno, unit);
      committed = crc == 0;
    }
  }
  int err = errno;
  if (int src = data.save()) return reply::refuse(src);
  // A job the change started, or one found waiting, gets the worker going.
  if (!ctx.units.jobs.empty()) resync_kick();
  // Kept only once what was committed is what the state holds.
  if (committed) keep(data, setno, std::move(ctx.units));
  errno = err;
  return rc;
}

namespace {
SetCache<SetUnits>& units_cache() {
  static auto* c = new SetCache<SetUnits>;
  return *c;
}
}  // namespace

int visit_units_impl(md_error_t* ep, uint32_t setno, void (*fn)(const SetUnits&, void*), void* arg) {
  if (const SetUnits* s = units_cache().peek(setno)) {
    fn(*s, arg);
    return 0;
  }
  // Right after a change of this process the units it committed answer,
  // while the set's sections are still the lines they were committed as:
  // no unit is decoded or copied again.
  {
    SetData data;
    auto k = kept_units().find(setno);
    if (!data.error() && data.refusal(setno, false) == 0 && data.settled(setno) && k != kept_units().end() &&
        k->second.valid && same_lines(k->second.units, data.section(setno, kUnitsSection)) &&
        same_lines(k->second.pools, data.section(setno, kPoolsSection)) &&
        same_lines(k->second.resync, data.section(setno, kResyncSection))) {
      fn(k->second.value, arg);
      if (int src = data.save()) return reply::refuse(src);
      return 0;
    }
    if (int src = data.save()) return reply::refuse(src);
  }
  int rc = 0;
  const SetUnits* s = read_units(ep, setno, rc);
  if (s != nullptr) fn(*s, arg);
  return rc;
}

const SetUnits* read_units(md_error_t* ep, uint32_t setno, int& rc) {
  SetCache<SetUnits>& cache = units_cache();
  return cache.get(setno, ep, rc, [](SetData& data, uint32_t set, SetUnits& out) {
    // What this process committed last, when the sections are still that:
    // copied, not decoded and compared line by line again.
    auto k = kept_units().find(set);
    if (k != kept_units().end() && k->second.valid && same_lines(k->second.units, data.section(set, kUnitsSection)) &&
        same_lines(k->second.pools, data.section(set, kPoolsSection)) &&
        same_lines(k->second.resync, data.section(set, kResyncSection))) {
      out = k->second.value;
      return true;
    }
    if (!parse_units_memo(set, data.section(set, kUnitsSection), data.section(set, kPoolsSection), out) ||
        !parse_resync_jobs(data.section(set, kResyncSection), out.jobs))
      return false;
    // Jobs left by an earlier boot, or brought by a set taken here.
    if (!out.jobs.empty()) resync_kick();
    return true;
  });
}

}  // namespace mddrv
