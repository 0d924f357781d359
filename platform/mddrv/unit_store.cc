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

bool parse_set_units(const std::vector<std::string>& units, const std::vector<std::string>& pools, SetUnits& out) {
  out = SetUnits{};
  for (const auto& line : units) {
    auto w = split_words(line);
    unsigned long unit = 0;
    if ((w.size() != 2 && w.size() != 3) || !parse_number(w[0], kMaxUnitsLimit - 1, unit) ||
        w[1].size() >= MD_DRIVERNAMELEN || out.units.count(static_cast<uint32_t>(unit)) != 0)
      return false;
    Unit& u = out.units[static_cast<uint32_t>(unit)];
    u.module = w[1];
    if (w.size() == 3 && !from_hex(w[2], kMaxRecordBytes, u.rec)) return false;
  }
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

std::vector<std::string> unit_lines(const SetUnits& s) {
  std::vector<std::string> lines;
  lines.reserve(s.units.size());
  // Appended piece by piece: g++ 12 at -O3 sees overlaps in chains of +.
  for (const auto& [u, unit] : s.units) {
    std::string line = n(u);
    line += ' ';
    line += unit.module;
    if (!unit.rec.empty()) {
      line += ' ';
      line += to_hex(unit.rec);
    }
    lines.push_back(std::move(line));
  }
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
  if (int code = data.refusal(setno, change)) {
    rc = reply::mddb(ep, static_cast<md_mddb_errno_t>(code), setno);
  } else if (!parse_set_units(data.section(setno, kUnitsSection), data.section(setno, kPoolsSection), ctx.units) ||
             !parse_resync_jobs(data.section(setno, kResyncSection), ctx.units.jobs)) {
    rc = reply::refuse(EIO);
  } else {
    rc = fn(ctx, arg);
    if (rc == 0 && change && ctx.changed && !reply::filled(ep)) {
      int crc = data.commit(setno, {{kUnitsSection, unit_lines(ctx.units)},
                                    {kPoolsSection, pool_lines(ctx.units)},
                                    {kResyncSection, resync_lines(ctx.units.jobs)}});
      if (crc == ENOSPC) rc = reply::mddb(ep, MDE_DB_FULL, setno);
      else if (crc != 0) rc = reply::refuse(crc);
      // The special files follow what was committed; a file that cannot be
      // made does not undo the unit.
      for (const auto& [unit, made] : crc == 0 ? ctx.files : std::map<uint32_t, bool>{})
        made ? make_unit_device_files(setno, unit) : remove_unit_device_files(setno, unit);
    }
  }
  int err = errno;
  if (int src = data.save()) return reply::refuse(src);
  // A job the change started, or one found waiting, gets the worker going.
  if (!ctx.units.jobs.empty()) resync_kick();
  errno = err;
  return rc;
}

const SetUnits* read_units(md_error_t* ep, uint32_t setno, int& rc) {
  static SetCache<SetUnits> cache;
  return cache.get(setno, ep, rc, [](SetData& data, uint32_t set, SetUnits& out) {
    if (!parse_set_units(data.section(set, kUnitsSection), data.section(set, kPoolsSection), out) ||
        !parse_resync_jobs(data.section(set, kResyncSection), out.jobs))
      return false;
    // Jobs left by an earlier boot, or brought by a set taken here.
    if (!out.jobs.empty()) resync_kick();
    return true;
  });
}

}  // namespace mddrv
