// The units and hot-spare pools the stand-in driver holds for a set.
//
// A set's units are the section "units" of its database (setdata.h: on the
// set's replicas once it has some, so they travel with its disks and come
// back after a restart or a boot), one line per unit, "<unit> <module>
// <record>": the driver unit record exactly as GET_UNIT hands it out,
// big-endian, in hexadecimal. The record is the truth: every change the
// driver makes (a parent, a component's state, a spare standing in) is
// written into its bytes. A unit given by hand (mddrvctl unit) has no record.
// The pools are the section "hsp": "pool <id>" lines, each followed by its
// spares, "spare <key> <dev> <start> <blocks> <label> <state> <sec> <usec>".
// A pool's reference count is not kept: it is the number of units naming it.
//
// Requests see a set's units through with_units (a change is committed with
// the set's database before it stands, and the units' special files follow)
// or read_units, which answers repeated reads from the process's copy
// (set_cache.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <metadisk.h>
#include "mddb_model.h"
#include "resync_worker.h"

namespace mddrv {

class SetData;

struct Unit {
  std::string module;
  std::vector<uint8_t> rec;  // empty for a unit given by hand
};

struct Spare {
  mdkey_t key = MD_NOKEY;
  dev_md_t dev = MD_NODEV;
  int32_t start = 0;
  int32_t blocks = 0;  // size of the slice
  uint32_t label = 0;  // the slice holds the disk label
  uint32_t state = HSS_AVAILABLE;
  int32_t sec = 0, usec = 0;  // last state change
};

struct Pool {
  std::vector<Spare> spares;
};

struct SetUnits {
  std::map<uint32_t, Unit> units;  // by unit number within the set
  std::map<hsp_t, Pool> pools;     // by pool id
  std::vector<ResyncJob> jobs;     // resync jobs of the set's units (resync_worker.h)
};

// Text of the two sections and back; false when a line is damaged.
bool parse_set_units(const std::vector<std::string>& units, const std::vector<std::string>& pools, SetUnits& out);
std::vector<std::string> unit_lines(const SetUnits& s);
std::vector<std::string> pool_lines(const SetUnits& s);
extern const char kUnitsSection[];
extern const char kPoolsSection[];

// What a request works on: the set's units, whether it changed them, and
// the units whose special files come (true) or go (false).
struct UnitCtx {
  uint32_t setno = 0;
  SetUnits units;
  SetData* data = nullptr;
  bool changed = false;
  std::map<uint32_t, bool> files;
};

// Runs fn(UnitCtx&) on the set's units under the driver lock: fn answers the
// request (0, or -1 with errno). A stale database answers MDE_DB_STALE in
// ep, damaged sections EIO; a change that does not fit the replicas
// MDE_DB_FULL. With change, what fn changed is committed before the answer.
int with_units_impl(md_error_t* ep, uint32_t setno, bool change, int (*fn)(UnitCtx&, void*), void* arg);
template <typename Fn>
int with_units(md_error_t* ep, uint32_t setno, bool change, Fn&& fn) {
  return with_units_impl(ep, setno, change, [](UnitCtx& c, void* f) { return (*static_cast<Fn*>(f))(c); }, &fn);
}

// The set's units for a request that only reads them: null with rc set (0
// with the error in ep, or -1 with errno) when they cannot be read. The
// pointer stays valid until the next call.
const SetUnits* read_units(md_error_t* ep, uint32_t setno, int& rc);

// Runs fn(const SetUnits&) on the set's units for a request that only
// reads them and keeps nothing of them past fn. Answers as read_units:
// 0 (fn not run when a replica error is in ep), or -1 with errno.
int visit_units_impl(md_error_t* ep, uint32_t setno, void (*fn)(const SetUnits&, void*), void* arg);
template <typename Fn>
int visit_units(md_error_t* ep, uint32_t setno, Fn&& fn) {
  return visit_units_impl(ep, setno, [](const SetUnits& s, void* f) { (*static_cast<Fn*>(f))(s); }, &fn);
}

// Current time as seconds and microseconds.
void now(int32_t& sec, int32_t& usec);

}  // namespace mddrv
