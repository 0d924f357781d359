// User records of the stand-in driver.
#include "userrec.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "mddb_model.h"
#include "mddrv_ctl.h"
#include <metadisk.h>
#include "notify.h"
#include "set_cache.h"
#include "setdata.h"
#include "state.h"

namespace mddrv {
namespace {

// The set's section and memory entry of the records.
const char kRecordsSection[] = "userrec";

// Bounds of what the driver keeps for the library, per set.
constexpr uint32_t kMaxRecordSize = 64 * 1024;
constexpr size_t kMaxRecords = 4096;
constexpr uint32_t kMaxCommitIds = 1024;

struct UserRecord {
  uint32_t subtype = 0;
  bool committed = false;           // ever committed
  std::vector<uint8_t> live;        // the data in the driver's memory
  std::vector<uint8_t> on_disk;     // the committed data
  // The record's lines in both forms once written or read, empty when not
  // known: a commit rewrites every record of the set, and most of them are
  // as they were.
  mutable std::string memory_line, committed_line;
  void changed() {
    memory_line.clear();
    committed_line.clear();
  }
};

struct Records {
  uint32_t next_id = 1;
  std::map<uint32_t, UserRecord> recs;
};

int refuse(int err) {
  errno = err;
  return -1;
}

// The request is accepted, with a system error in its record.
int answer_syserror(md_error_t* ep, int errnum) {
  ep->errclass = MDEC_SYS;
  ep->info.sys_error.errnum = errnum;
  return 0;
}

// Both forms start with "next ID". The committed records (the set's
// section) follow as "rec ID SUBTYPE DATA", the driver's memory of them as
// "rec ID SUBTYPE LIVE COMMITTED|-".
bool parse_next(const std::vector<std::string>& lines, Records& out) {
  unsigned long id = 0;
  if (lines.empty()) return true;
  auto w = split_words(lines[0]);
  if (w.size() != 2 || w[0] != "next" || !parse_number(w[1], INT32_MAX, id) || id == 0) return false;
  out.next_id = static_cast<uint32_t>(id);
  return true;
}

bool parse_record_line(const std::string& line, bool memory, uint32_t& id_out, UserRecord& r) {
  auto w = split_words(line);
  unsigned long id = 0, subtype = 0;
  if (w.size() != (memory ? 5u : 4u) || w[0] != "rec" || !parse_number(w[1], INT32_MAX, id) || id == 0 ||
      !parse_number(w[2], MDDB_REC_DRIVE, subtype))
    return false;
  r.subtype = static_cast<uint32_t>(subtype);
  if (!from_hex(w[3], kMaxRecordSize, r.live) || r.live.empty()) return false;
  r.committed = !memory || w[4] != "-";
  if (!memory) r.on_disk = r.live;
  else if (r.committed && (!from_hex(w[4], kMaxRecordSize, r.on_disk) || r.on_disk.empty())) return false;
  (memory ? r.memory_line : r.committed_line) = line;
  // The memory's committed half, compared with the set's section at each load.
  if (memory && r.committed)
    r.committed_line = "rec " + std::to_string(id) + " " + std::to_string(subtype) + " " + to_hex(r.on_disk);
  id_out = static_cast<uint32_t>(id);
  return true;
}

// What each line this process parsed says, in either form: a request
// changes a record or two, so the others are not decoded again. A line
// means the same whatever the state, so the memo is never stale; it is
// dropped when it holds far more lines than a set has records.
struct ParsedLine {
  uint32_t id;
  UserRecord rec;
};
std::unordered_map<std::string, ParsedLine>& record_memo(bool memory) {
  static auto* m = new std::unordered_map<std::string, ParsedLine>[2];
  return m[memory ? 1 : 0];
}

bool parse_records(const std::vector<std::string>& lines, bool memory, Records& out) {
  out = Records{};
  if (!parse_next(lines, out)) return false;
  auto& memo = record_memo(memory);
  if (memo.size() > 4 * lines.size() + 2 * kMaxRecords) memo.clear();
  for (size_t i = 1; i < lines.size(); ++i) {
    auto hit = memo.find(lines[i]);
    if (hit == memo.end()) {
      ParsedLine p;
      if (!parse_record_line(lines[i], memory, p.id, p.rec)) return false;
      hit = memo.emplace(lines[i], std::move(p)).first;
    }
    uint32_t id = hit->second.id;
    if (!out.recs.emplace(id, hit->second.rec).second) return false;
    out.next_id = std::max(out.next_id, id + 1);
  }
  return true;
}

std::vector<std::string> committed_lines(const Records& records) {
  std::vector<std::string> lines{"next " + std::to_string(records.next_id)};
  for (const auto& [id, r] : records.recs) {
    if (!r.committed) continue;
    if (r.committed_line.empty())
      r.committed_line = "rec " + std::to_string(id) + " " + std::to_string(r.subtype) + " " + to_hex(r.on_disk);
    lines.push_back(r.committed_line);
  }
  return lines;
}

std::vector<std::string> memory_lines(const Records& records) {
  std::vector<std::string> lines{"next " + std::to_string(records.next_id)};
  for (const auto& [id, r] : records.recs) {
    if (r.memory_line.empty())
      r.memory_line = "rec " + std::to_string(id) + " " + std::to_string(r.subtype) + " " + to_hex(r.live) + " " +
                      (r.committed ? to_hex(r.on_disk) : std::string("-"));
    lines.push_back(r.memory_line);
  }
  return lines;
}

// All but the "next" line.
std::vector<std::string> record_lines(std::vector<std::string> lines) {
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

// One set's records: the driver's memory while it agrees with the committed
// records, else (after a restart, or when the set's database was read in
// from its replicas) the committed records themselves.
class SetRecords {
 public:
  SetRecords(SetData& data, uint32_t setno) : data_(data), setno_(setno) {}

  // 0 or errno (EIO for damaged records).
  int load(Records& out) {
    std::vector<std::string> section = data_.section(setno_, kRecordsSection);
    Records committed;
    if (!parse_records(section, false, committed)) return EIO;
    Records mem;
    if (parse_records(data_.memory(setno_, kRecordsSection), true, mem) &&
        record_lines(committed_lines(mem)) == record_lines(section)) {
      mem.next_id = std::max(mem.next_id, committed.next_id);
      out = std::move(mem);
      return 0;
    }
    out = std::move(committed);
    return 0;
  }

  // A change of the driver's memory only.
  int keep(const Records& records) {
    data_.set_memory(setno_, kRecordsSection, memory_lines(records));
    return data_.save();
  }

  // A change of the committed records: 0, ENOSPC when they do not fit the
  // set's replicas (nothing changed), or errno.
  int commit(const Records& records) {
    if (int rc = data_.commit(setno_, {{kRecordsSection, committed_lines(records)}})) return rc;
    return keep(records);
  }

 private:
  SetData& data_;
  uint32_t setno_;
};

bool subtype_matches(uint32_t wanted, uint32_t have) { return wanted == MDDB_REC_ANY || wanted == have; }

// Enumerations of a request block as the caller stored them, which need not
// be one of the enumerators.
template <typename E>
uint32_t raw(const E& field) {
  uint32_t v;
  static_assert(sizeof v == sizeof field);
  std::memcpy(&v, &field, sizeof v);
  return v;
}

uint8_t* user_buffer(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

int rec_next(mddb_userreq_t* req, const Records& records) {
  auto it = records.recs.upper_bound(static_cast<uint32_t>(req->ur_recid < 0 ? 0 : req->ur_recid));
  for (; it != records.recs.end(); ++it) {
    if (!subtype_matches(raw(req->ur_type2), it->second.subtype)) continue;
    req->ur_recid = static_cast<mddb_recid_t>(it->first);
    req->ur_type2 = static_cast<mddb_userrec_t>(it->second.subtype);
    return 0;
  }
  req->ur_recid = 0;
  return 0;
}

// The record a request names, or none when it does not exist (or is of
// another subtype than the one asked for).
const UserRecord* find_record(const mddb_userreq_t* req, const Records& records) {
  if (req->ur_recid <= 0) return nullptr;
  auto it = records.recs.find(static_cast<uint32_t>(req->ur_recid));
  if (it == records.recs.end() || !subtype_matches(raw(req->ur_type2), it->second.subtype)) return nullptr;
  return &it->second;
}

int rec_getsize(mddb_userreq_t* req, const Records& records) {
  const UserRecord* r = find_record(req, records);
  if (r == nullptr) return answer_syserror(&req->ur_mde, ENOENT);
  req->ur_size = static_cast<u_int>(r->live.size());
  req->ur_type2 = static_cast<mddb_userrec_t>(r->subtype);
  return 0;
}

int rec_getdata(mddb_userreq_t* req, const Records& records) {
  const UserRecord* r = find_record(req, records);
  if (r == nullptr) return answer_syserror(&req->ur_mde, ENOENT);
  // Never write beyond the caller's buffer.
  if (req->ur_size < r->live.size()) return refuse(EINVAL);
  uint8_t* buf = user_buffer(req->ur_data);
  if (buf == nullptr) return refuse(EFAULT);
  std::memcpy(buf, r->live.data(), r->live.size());
  req->ur_size = static_cast<u_int>(r->live.size());
  req->ur_type2 = static_cast<mddb_userrec_t>(r->subtype);
  return 0;
}

// The request is accepted with a replica error in its record.
int answer_mddb(mddb_userreq_t* req, md_mddb_errno_t code) {
  req->ur_mde.errclass = MDEC_MDDB;
  req->ur_mde.info.mddb_error.errnum = code;
  req->ur_mde.info.mddb_error.mnum = static_cast<minor_t>(-1);
  req->ur_mde.info.mddb_error.setno = req->ur_setno;
  req->ur_mde.info.mddb_error.size = 0;
  return 0;
}

// The answer to a failed store of the records.
int store_failed(mddb_userreq_t* req, int rc) {
  return rc == ENOSPC ? answer_mddb(req, MDE_DB_FULL) : refuse(rc);
}

int rec_setdata(mddb_userreq_t* req, Records& records, SetRecords& store) {
  auto* r = const_cast<UserRecord*>(find_record(req, records));
  if (r == nullptr) return answer_syserror(&req->ur_mde, ENOENT);
  if (req->ur_size != r->live.size()) return refuse(EINVAL);
  const uint8_t* buf = user_buffer(req->ur_data);
  if (buf == nullptr) return refuse(EFAULT);
  r->live.assign(buf, buf + req->ur_size);
  r->changed();
  if (int rc = store.keep(records)) return store_failed(req, rc);
  return 0;
}

// A record exists in the driver's memory until it is committed.
int rec_create(mddb_userreq_t* req, Records& records, SetRecords& store) {
  uint32_t subtype = raw(req->ur_type2);
  if (subtype != MDDB_REC_SET && subtype != MDDB_REC_DRIVE) return refuse(EINVAL);
  if (req->ur_size == 0 || req->ur_size > kMaxRecordSize) return refuse(EINVAL);
  if (records.recs.size() >= kMaxRecords || records.next_id >= INT32_MAX)
    return answer_syserror(&req->ur_mde, ENOSPC);
  uint32_t id = records.next_id++;
  UserRecord r;
  r.subtype = subtype;
  r.live.assign(req->ur_size, 0);
  records.recs[id] = std::move(r);
  if (int rc = store.keep(records)) return store_failed(req, rc);
  req->ur_recid = static_cast<mddb_recid_t>(id);
  return 0;
}

// The id alone names the record to delete, whatever subtype is asked. A
// committed record's deletion is committed at once.
int rec_delete(mddb_userreq_t* req, Records& records, SetRecords& store) {
  auto it = req->ur_recid <= 0 ? records.recs.end() : records.recs.find(static_cast<uint32_t>(req->ur_recid));
  if (it == records.recs.end()) return answer_syserror(&req->ur_mde, ENOENT);
  bool committed = it->second.committed;
  records.recs.erase(it);
  if (int rc = committed ? store.commit(records) : store.keep(records)) return store_failed(req, rc);
  return 0;
}

// Commits the records of a 0-terminated id list together: either all land
// in the committed form or none does.
int rec_commit(mddb_userreq_t* req, Records& records, SetRecords& store) {
  uint32_t count = req->ur_size / sizeof(mddb_recid_t);
  if (req->ur_size % sizeof(mddb_recid_t) != 0 || count == 0 || count > kMaxCommitIds) return refuse(EINVAL);
  const uint8_t* buf = user_buffer(req->ur_data);
  if (buf == nullptr) return refuse(EFAULT);
  std::vector<uint32_t> ids;
  bool closed = false;
  for (uint32_t i = 0; i < count; ++i) {
    mddb_recid_t id;
    std::memcpy(&id, buf + i * sizeof id, sizeof id);
    if (id == 0) {
      closed = true;
      break;
    }
    if (id < 0 || records.recs.count(static_cast<uint32_t>(id)) == 0) return answer_syserror(&req->ur_mde, ENOENT);
    ids.push_back(static_cast<uint32_t>(id));
  }
  if (!closed) return refuse(EINVAL);
  for (uint32_t id : ids) {
    UserRecord& r = records.recs[id];
    r.on_disk = r.live;
    r.committed = true;
    r.changed();
  }
  if (int rc = store.commit(records)) return store_failed(req, rc);
  return 0;
}

}  // namespace

int user_record_request(void* data) {
  auto* req = static_cast<mddb_userreq_t*>(data);
  Limits limits;
  if (int rc = read_limits(limits)) return refuse(rc);
  if (req->ur_setno >= limits.sets || raw(req->ur_type) != MDDB_TYPE_USER || raw(req->ur_type2) > MDDB_REC_DRIVE)
    return refuse(EINVAL);
  uint32_t cmd = raw(req->ur_cmd);
  bool change = cmd == DB_REC_SETDATA || cmd == DB_REC_CREATE || cmd == DB_REC_DELETE || cmd == DB_REC_COMMIT;
  if (!change && cmd != DB_REC_NEXT && cmd != DB_REC_GETSIZE && cmd != DB_REC_GETDATA) return refuse(EINVAL);
  if (!change) {
    // Reads come from the process's copy while the state is unchanged: the
    // set daemon reads every record at each refresh, which would otherwise
    // parse the whole state once a record.
    static SetCache<Records> cache;
    int rc = 0;
    const Records* records = cache.get(req->ur_setno, &req->ur_mde, rc, [](SetData& data, uint32_t setno, Records& out) {
      SetRecords store(data, setno);
      return store.load(out) == 0;
    });
    if (records == nullptr) return rc;
    switch (cmd) {
      case DB_REC_NEXT: return rec_next(req, *records);
      case DB_REC_GETSIZE: return rec_getsize(req, *records);
      default: return rec_getdata(req, *records);
    }
  }
  SetData setdata;
  if (setdata.error()) return refuse(setdata.error());
  int rc = 0;
  if (int code = setdata.refusal(req->ur_setno, change)) {
    rc = answer_mddb(req, static_cast<md_mddb_errno_t>(code));
  } else {
    SetRecords store(setdata, req->ur_setno);
    Records records;
    if (int err = store.load(records)) {
      rc = refuse(err);
    } else {
      switch (cmd) {
        case DB_REC_NEXT: rc = rec_next(req, records); break;
        case DB_REC_GETSIZE: rc = rec_getsize(req, records); break;
        case DB_REC_GETDATA: rc = rec_getdata(req, records); break;
        case DB_REC_SETDATA: rc = rec_setdata(req, records, store); break;
        case DB_REC_CREATE: rc = rec_create(req, records, store); break;
        case DB_REC_DELETE: rc = rec_delete(req, records, store); break;
        case DB_REC_COMMIT: rc = rec_commit(req, records, store); break;
      }
    }
  }
  // Reading the set in from its replicas is kept even when the request fails.
  int err = errno;
  if (int src = setdata.save()) return refuse(src);
  errno = err;
  return rc;
}

int restart_driver() {
  StateLock lock(true);
  if (lock.error()) return lock.error();
  mddb::Sets sets;
  if (int rc = mddb::load_sets(sets)) return rc;
  mddb::restart_sets(sets, true);
  // A new snapshot even when nothing changed: what any process made of the
  // old state is of the driver before its restart.
  if (int rc = mddb::save_snapshot(sets)) return rc;
  if (int rc = forget_queues_locked()) return rc;
  return forget_owners_locked();
}

}  // namespace mddrv
