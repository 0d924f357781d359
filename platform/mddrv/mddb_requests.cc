// The replica requests of the stand-in driver.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mddb.h"
#include "mddb_model.h"
#include <metadisk.h>
#include "namespace.h"
#include "setdata.h"
#include "state.h"
#include "userrec.h"

namespace mddrv {
namespace {

using mddb::in_core;
using mddb::MedHost;
using mddb::Replica;
using mddb::SetDb;
using mddb::Sets;

int refuse(int err) {
  errno = err;
  return -1;
}

// Accepts the request with a replica-class error in its record.
int db_error(mddb_cfg_req* c, md_mddb_errno_t code, uint32_t size = 0) {
  c->c_mde.errclass = MDEC_MDDB;
  c->c_mde.info.mddb_error.errnum = code;
  c->c_mde.info.mddb_error.mnum = static_cast<minor_t>(-1);
  c->c_mde.info.mddb_error.setno = c->c_setno;
  c->c_mde.info.mddb_error.size = size;
  return 0;
}

std::string field(const char* p, size_t max) { return std::string(p, strnlen(p, max)); }

std::string spliced(const md_splitname& s) {
  size_t plen = s.sn_prefixlen < MD_PREFIXLEN ? s.sn_prefixlen : MD_PREFIXLEN;
  size_t slen = s.sn_suffixlen < MD_SUFFIXLEN ? s.sn_suffixlen : MD_SUFFIXLEN;
  if (plen == 0 && slen == 0) return {};
  return std::string(s.sn_prefix, plen) + "/" + std::string(s.sn_suffix, slen);
}

void split_into(const std::string& path, md_splitname& out) {
  std::memset(&out, 0, sizeof out);
  size_t slash = path.rfind('/');
  std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash);
  std::string suffix = slash == std::string::npos ? path : path.substr(slash + 1);
  if (prefix.size() > MD_PREFIXLEN || suffix.size() > MD_SUFFIXLEN) return;  // left empty: unknown
  out.sn_prefixlen = static_cast<uint8_t>(prefix.size());
  std::memcpy(out.sn_prefix, prefix.data(), prefix.size());
  out.sn_suffixlen = static_cast<uint8_t>(suffix.size());
  std::memcpy(out.sn_suffix, suffix.data(), suffix.size());
}

bool same_location(const Replica& a, const Replica& b) { return a.mnum == b.mnum && a.blk == b.blk; }

void fill_locator(mddb_cfg_req* c, const SetDb& db, const Replica& r) {
  c->c_devt = r.devt;
  c->c_blk = r.blk;
  c->c_locflags = r.flags;
  std::memset(c->c_drvnm, 0, sizeof c->c_drvnm);
  std::memcpy(c->c_drvnm, r.drvnm.data(), std::min(r.drvnm.size(), sizeof c->c_drvnm));
  c->c_mnum = r.mnum;
  split_into(r.path, c->c_devname);
  c->c_dbend = r.nblks > 0 ? r.blk + r.nblks - 1 : 0;
  c->c_dbcnt = static_cast<int32_t>(db.replicas.size());
  c->c_dbmax = MDDB_MAX_REPLICAS;
  c->c_flags = db.stale ? MDDB_STAT_STALE : 0;
}

// MD_DB_GET_DEV and MD_DB_ENDDEV: the database's counts and the replica at
// c_id. Only ENDDEV answers an empty local set with a count of 0.
int get_dev(Sets& sets, mddb_cfg_req* c, bool enddev, bool& changed) {
  SetDb* db = in_core(sets, c->c_setno, changed);
  if (db == nullptr || db->replicas.empty()) {
    if (c->c_setno != 0) return db_error(c, MDE_DB_NOT_OWNER);
    if (!enddev) return db_error(c, MDE_DB_NONE);
    c->c_dbcnt = 0;
    c->c_dbmax = MDDB_MAX_REPLICAS;
    c->c_flags = 0;
    return 0;
  }
  if (c->c_id < 0 || static_cast<size_t>(c->c_id) >= db->replicas.size()) return db_error(c, MDE_DB_BAD_ARG);
  Replica& r = db->replicas[static_cast<size_t>(c->c_id)];
  if (enddev && (r.flags & MDDB_F_ACTIVE)) {
    // A replica whose disk went away shows it at the next look.
    std::vector<int32_t> blocks;
    if (uint32_t bad = mddb::read_area(r, c->c_setno, blocks)) {
      r.flags = (r.flags & ~MDDB_F_ACTIVE) | bad;
      changed = true;
    }
  }
  fill_locator(c, *db, r);
  return 0;
}

// A shared set's mediator hosts come with each request that hands over or
// adds a replica: the first address of every slot in use.
void take_mediators(SetDb& db, const mddb_cfg_req* c) {
  if (c->c_setno == 0) return;
  db.meds.clear();
  for (const md_hi_t& h : c->c_med.n_lst) {
    if (h.a_cnt <= 0 || h.a_ip[0] == 0) continue;
    MedHost m;
    m.addr = h.a_ip[0];
    m.name = field(h.a_nm[0], sizeof h.a_nm[0]);
    db.meds.push_back(m);
  }
}

int attach_dev(Sets& sets, mddb_cfg_req* c, bool& changed) {
  SetDb* db = in_core(sets, c->c_setno, changed);
  if (db == nullptr) {
    SetDb& fresh = sets[c->c_setno];
    fresh.setno = c->c_setno;
    fresh.loaded = true;
    fresh.pending.clear();
    db = &fresh;
  }
  if (db->replicas.empty()) {
    db->setname = field(c->c_setname, sizeof c->c_setname);
    db->ctime[0] = c->c_timestamp[0];
    db->ctime[1] = c->c_timestamp[1];
  }
  if (db->replicas.size() >= MDDB_MAX_REPLICAS)
    return db_error(c, MDE_DB_TOO_MANY, static_cast<uint32_t>(db->replicas.size() + 1));
  take_mediators(*db, c);
  Replica r;
  r.drvnm = field(c->c_drvnm, sizeof c->c_drvnm);
  r.mnum = c->c_mnum;
  r.blk = c->c_blk;
  r.path = spliced(c->c_devname);
  for (const Replica& o : db->replicas)
    if (same_location(o, r)) return db_error(c, MDE_DB_EXISTS);
  if (r.blk < 0 || !mddb::resolve_device(r)) return refuse(ENXIO);
  // The library prepares the area; the driver takes it only with a sound
  // header block.
  std::vector<int32_t> blocks;
  uint32_t bad = mddb::read_area(r, c->c_setno, blocks);
  if (bad == MDDB_F_EREAD) return refuse(EIO);
  if (bad != 0) {
    c->c_mde.errclass = MDEC_MDDB;
    db_error(c, MDE_DB_BAD_MASTER);
    c->c_mde.info.mddb_error.mnum = r.mnum;
    return 0;
  }
  r.flags = MDDB_F_ACTIVE;
  // Another name of blocks that already are a replica of the set (its did
  // name for its ctd name): the same copy, whose image slots the commits
  // then go on using in turn.
  std::string where = mddb::physical_location(r);
  for (const Replica& o : db->replicas)
    if (!where.empty() && (o.flags & MDDB_F_ACTIVE) && o.blk == r.blk && mddb::physical_location(o) == where)
      r.slot = o.slot;
  db->replicas.push_back(r);
  changed = true;
  if (int rc = mddb::commit(sets, *db)) {
    db->replicas.pop_back();
    return refuse(rc);
  }
  const Replica& added = db->replicas.back();
  if (!(added.flags & MDDB_F_ACTIVE)) {
    uint32_t why = added.flags;
    db->replicas.pop_back();
    mddb::commit(sets, *db);
    if (why & MDDB_F_TOOSMALL) return db_error(c, MDE_DB_DEV_SMALL);
    return refuse(EIO);
  }
  // A set's first replica makes the set on this node, with its device tree.
  if (db->replicas.size() == 1) make_set_device_files(c->c_setno, unit_numbers(db->sections));
  fill_locator(c, *db, added);
  return 0;
}

int detach_dev(Sets& sets, mddb_cfg_req* c, bool& changed) {
  SetDb* db = in_core(sets, c->c_setno, changed);
  if (db == nullptr || db->replicas.empty()) return db_error(c, c->c_setno == 0 ? MDE_DB_NONE : MDE_DB_NOT_OWNER);
  if (c->c_id < 0 || static_cast<size_t>(c->c_id) >= db->replicas.size()) return db_error(c, MDE_DB_BAD_ARG);
  db->replicas.erase(db->replicas.begin() + c->c_id);
  changed = true;
  if (db->replicas.empty()) {
    // The set's database is gone with its last replica; what it held
    // stays on this node as node-local state.
    SetDb local;
    local.setno = c->c_setno;
    local.sections = std::move(db->sections);
    local.memory = std::move(db->memory);
    *db = std::move(local);
    if (db->sections.empty() && db->memory.empty()) sets.erase(c->c_setno);
    return 0;
  }
  if (int rc = mddb::commit(sets, *db)) return refuse(rc);
  c->c_dbcnt = static_cast<int32_t>(db->replicas.size());
  return 0;
}

int set_location(Sets& sets, mddb_cfg_req* c, bool& changed) {
  SetDb& db = sets[c->c_setno];
  db.setno = c->c_setno;
  take_mediators(db, c);
  Replica r;
  r.drvnm = field(c->c_drvnm, sizeof c->c_drvnm);
  r.mnum = c->c_mnum;
  r.devt = c->c_devt;
  r.blk = c->c_blk;
  r.path = spliced(c->c_devname);
  for (const Replica& o : db.replicas)
    if (same_location(o, r)) return 0;
  for (const Replica& o : db.pending)
    if (same_location(o, r)) return 0;
  db.pending.push_back(r);
  changed = true;
  return 0;
}

Replica* find_replica(SetDb& db, const mddb_cfg_req* c, bool by_minor) {
  for (Replica& r : db.replicas) {
    if (r.blk != c->c_blk) continue;
    if (r.devt == c->c_devt || (by_minor && r.mnum == c->c_mnum) || (r.mnum == (c->c_devt & 0x3ffffU))) return &r;
  }
  return nullptr;
}

int add_sidename(Sets& sets, mddb_cfg_req* c, bool& changed) {
  SetDb* db = in_core(sets, c->c_setno, changed);
  if (db == nullptr) return db_error(c, c->c_setno == 0 ? MDE_DB_NONE : MDE_DB_NOT_OWNER);
  Replica* r = find_replica(*db, c, true);
  if (r == nullptr) return db_error(c, MDE_DB_BAD_ARG);
  mddb::SideName s{c->c_sideno, c->c_mnum, field(c->c_drvnm, sizeof c->c_drvnm), spliced(c->c_devname)};
  std::erase_if(r->sides, [&](const mddb::SideName& o) { return o.side == s.side; });
  r->sides.push_back(s);
  changed = true;
  if (int rc = mddb::commit(sets, *db)) return refuse(rc);
  return 0;
}

int del_sidename(Sets& sets, mddb_cfg_req* c, bool& changed) {
  SetDb* db = in_core(sets, c->c_setno, changed);
  if (db == nullptr) return db_error(c, c->c_setno == 0 ? MDE_DB_NONE : MDE_DB_NOT_OWNER);
  Replica* r = find_replica(*db, c, false);
  if (r == nullptr) return db_error(c, MDE_DB_BAD_ARG);
  size_t before = r->sides.size();
  std::erase_if(r->sides, [&](const mddb::SideName& o) { return o.side == c->c_sideno; });
  if (r->sides.size() == before) return db_error(c, MDE_DB_NO_LOCNAMES);
  changed = true;
  if (int rc = mddb::commit(sets, *db)) return refuse(rc);
  return 0;
}

// The two replicas of the local set that hold a record: the first two
// usable ones, as every replica holds the whole database.
int get_optloc(Sets& sets, mddb_optloc_t* o, bool& changed) {
  o->li[0] = o->li[1] = -1;
  SetDb* db = in_core(sets, 0, changed);
  if (db == nullptr) return 0;
  int found = 0;
  for (size_t i = 0; i < db->replicas.size() && found < 2; ++i)
    if (db->replicas[i].flags & MDDB_F_ACTIVE) o->li[found++] = static_cast<int32_t>(i);
  return 0;
}

// The sets as the state file holds them, parsed once per version of the
// file: the library asks for the replica list once per slice it prints, and
// parsing every set's sections each time made that grow with the units.
// Only the requests that read the list use it; the caller holds the lock.
struct ParsedSets {
  mddb::StoreVersion version;
  Sets sets;
};
ParsedSets parsed;

int parsed_sets(Sets*& out) {
  out = &parsed.sets;
  if (parsed.version.current()) return 0;
  parsed.version.drop();
  if (int rc = mddb::load_sets(parsed.sets)) return rc;
  parsed.version.take();
  return 0;
}

}  // namespace

int mddb_request(unsigned long cmd, void* data) {
  StateLock lock(true);
  if (lock.error()) return refuse(lock.error());
  bool reading = cmd == MD_DB_GET_DEV || cmd == MD_DB_ENDDEV;
  Sets own;
  Sets* psets = &own;
  if (int rc = reading ? parsed_sets(psets) : mddb::load_sets(own)) return refuse(rc);
  Sets& sets = *psets;
  bool changed = false;
  int rc = 0;
  auto* c = static_cast<mddb_cfg_req*>(data);
  switch (cmd) {
    case MD_DB_GETOPTLOC: rc = get_optloc(sets, static_cast<mddb_optloc_t*>(data), changed); break;
    case MD_DB_GET_DEV: rc = get_dev(sets, c, false, changed); break;
    case MD_DB_ENDDEV: rc = get_dev(sets, c, true, changed); break;
    case MD_DB_ATTACH_DEV: rc = attach_dev(sets, c, changed); break;
    case MD_DB_DETACH_DEV: rc = detach_dev(sets, c, changed); break;
    case MD_DB_SET_LOCATION: rc = set_location(sets, c, changed); break;
    case MD_DB_ADD_SIDENAME: rc = add_sidename(sets, c, changed); break;
    case MD_DB_DEL_SIDENAME: rc = del_sidename(sets, c, changed); break;
    default: return refuse(ENOTTY);
  }
  int err = errno;
  if (changed) {
    int wrc = mddb::save_sets(sets);
    // The parsed copy is what the file now holds, or is read again.
    parsed.version.drop();
    if (wrc == 0 && reading) parsed.version.take();
    if (wrc != 0) return refuse(wrc);
  }
  errno = err;
  return rc;
}

int mddb_restart() {
  StateLock lock(true);
  if (lock.error()) return lock.error();
  Sets sets;
  if (int rc = mddb::load_sets(sets)) return rc;
  mddb::restart_sets(sets, false);
  // A new snapshot even when nothing changed: what any process made of the
  // old state is of the driver before its restart.
  if (int rc = mddb::save_snapshot(sets)) return rc;
  return forget_owners_locked();
}

int mddb_read_section(uint32_t setno, const std::string& name, std::vector<std::string>& lines) {
  lines.clear();
  SetData data;
  if (data.error()) return data.error();
  bool has_db = data.replicated(setno);
  if (int rc = data.save()) return rc;
  if (!has_db) return ENOENT;
  lines = data.section(setno, name);
  return 0;
}

int mddb_write_section(uint32_t setno, const std::string& name, const std::vector<std::string>& lines) {
  SetData data;
  if (data.error()) return data.error();
  if (!data.replicated(setno)) {
    data.save();
    return ENOENT;
  }
  if (int rc = data.commit(setno, {{name, lines}})) return rc;
  return data.save();
}

}  // namespace mddrv
