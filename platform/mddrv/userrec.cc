// User records and set ownership of the stand-in driver.
#include "userrec.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mddrv_ctl.h"
#include "meta_sets.h"
#include "state.h"

namespace mddrv {
namespace {

const char kRecordsKind[] = "userrec";
constexpr int kRecordsVersion = 1;
const char kOwnersKind[] = "owners";
constexpr int kOwnersVersion = 1;

// Bounds of what the driver keeps for the library.
constexpr uint32_t kMaxRecordSize = 64 * 1024;
constexpr size_t kMaxRecords = 4096;
constexpr uint32_t kMaxCommitIds = 1024;

struct UserRecord {
  uint32_t subtype = 0;
  bool committed = false;           // ever committed
  std::vector<uint8_t> live;        // the data in the driver's memory
  std::vector<uint8_t> on_disk;     // the committed data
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

std::string to_hex(const std::vector<uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

bool from_hex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0 || text.size() / 2 > kMaxRecordSize) return false;
  out.clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// "next ID" and one "rec ID SUBTYPE LIVE COMMITTED|-" line per record.
int read_records(Records& out) {
  out = Records{};
  std::vector<std::string> lines;
  int rc = read_state(kRecordsKind, kRecordsVersion, lines);
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  for (const auto& line : lines) {
    auto w = split_words(line);
    unsigned long id = 0, subtype = 0;
    if (w.size() == 2 && w[0] == "next") {
      if (!parse_number(w[1], INT32_MAX, id) || id == 0) return EIO;
      out.next_id = static_cast<uint32_t>(id);
      continue;
    }
    if (w.size() != 5 || w[0] != "rec" || !parse_number(w[1], INT32_MAX, id) || id == 0 ||
        !parse_number(w[2], MDDB_REC_DRIVE, subtype))
      return EIO;
    UserRecord r;
    r.subtype = static_cast<uint32_t>(subtype);
    if (!from_hex(w[3], r.live) || r.live.empty()) return EIO;
    r.committed = w[4] != "-";
    if (r.committed && (!from_hex(w[4], r.on_disk) || r.on_disk.empty())) return EIO;
    out.recs[static_cast<uint32_t>(id)] = std::move(r);
  }
  return 0;
}

int write_records(const Records& records) {
  std::vector<std::string> lines{"next " + std::to_string(records.next_id)};
  for (const auto& [id, r] : records.recs)
    lines.push_back("rec " + std::to_string(id) + " " + std::to_string(r.subtype) + " " + to_hex(r.live) +
                    " " + (r.committed ? to_hex(r.on_disk) : std::string("-")));
  return write_state(kRecordsKind, kRecordsVersion, lines);
}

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

int rec_setdata(mddb_userreq_t* req, Records& records) {
  auto* r = const_cast<UserRecord*>(find_record(req, records));
  if (r == nullptr) return answer_syserror(&req->ur_mde, ENOENT);
  if (req->ur_size != r->live.size()) return refuse(EINVAL);
  const uint8_t* buf = user_buffer(req->ur_data);
  if (buf == nullptr) return refuse(EFAULT);
  r->live.assign(buf, buf + req->ur_size);
  return write_records(records) == 0 ? 0 : refuse(EIO);
}

int rec_create(mddb_userreq_t* req, Records& records) {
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
  if (write_records(records) != 0) return refuse(EIO);
  req->ur_recid = static_cast<mddb_recid_t>(id);
  return 0;
}

// The id alone names the record to delete, whatever subtype is asked.
int rec_delete(mddb_userreq_t* req, Records& records) {
  if (req->ur_recid <= 0 || records.recs.count(static_cast<uint32_t>(req->ur_recid)) == 0)
    return answer_syserror(&req->ur_mde, ENOENT);
  records.recs.erase(static_cast<uint32_t>(req->ur_recid));
  return write_records(records) == 0 ? 0 : refuse(EIO);
}

// Commits the records of a 0-terminated id list together: either all land
// in the committed form or none does.
int rec_commit(mddb_userreq_t* req, Records& records) {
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
  }
  return write_records(records) == 0 ? 0 : refuse(EIO);
}

int read_owners(std::vector<uint32_t>& sets) {
  sets.clear();
  std::vector<std::string> lines;
  int rc = read_state(kOwnersKind, kOwnersVersion, lines);
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  for (const auto& line : lines) {
    auto w = split_words(line);
    unsigned long setno = 0;
    if (w.size() != 2 || w[0] != "set" || !parse_number(w[1], kMaxSetsLimit, setno)) return EIO;
    sets.push_back(static_cast<uint32_t>(setno));
  }
  return 0;
}

}  // namespace

int user_record_request(void* data) {
  auto* req = static_cast<mddb_userreq_t*>(data);
  if (req->ur_setno != 0 || raw(req->ur_type) != MDDB_TYPE_USER || raw(req->ur_type2) > MDDB_REC_DRIVE)
    return refuse(EINVAL);
  StateLock lock(true);
  if (lock.error()) return refuse(lock.error());
  Records records;
  if (int rc = read_records(records)) return refuse(rc);
  switch (raw(req->ur_cmd)) {
    case DB_REC_NEXT: return rec_next(req, records);
    case DB_REC_GETSIZE: return rec_getsize(req, records);
    case DB_REC_GETDATA: return rec_getdata(req, records);
    case DB_REC_SETDATA: return rec_setdata(req, records);
    case DB_REC_CREATE: return rec_create(req, records);
    case DB_REC_DELETE: return rec_delete(req, records);
    case DB_REC_COMMIT: return rec_commit(req, records);
  }
  return refuse(EINVAL);
}

int query_owner(void* data) {
  auto* q = static_cast<mddb_owner_t*>(data);
  Limits limits;
  if (int rc = read_limits(limits)) return refuse(rc);
  if (q->setno >= limits.sets) return refuse(EINVAL);
  if (q->setno == 0) {
    q->owner = MD_SETOWNER_YES;  // the local set belongs to this host alone
    return 0;
  }
  StateLock lock(false);
  if (lock.error()) return refuse(lock.error());
  std::vector<uint32_t> sets;
  if (int rc = read_owners(sets)) return refuse(rc);
  bool taken = false;
  for (uint32_t s : sets) taken = taken || s == q->setno;
  q->owner = taken ? MD_SETOWNER_YES : MD_SETOWNER_NO;
  return 0;
}

int restart_driver() {
  StateLock lock(true);
  if (lock.error()) return lock.error();
  Records records;
  if (int rc = read_records(records)) return rc;
  for (auto it = records.recs.begin(); it != records.recs.end();) {
    if (!it->second.committed) {
      it = records.recs.erase(it);
      continue;
    }
    it->second.live = it->second.on_disk;
    ++it;
  }
  if (int rc = write_records(records)) return rc;
  return remove_state(kOwnersKind);
}

int set_taken(uint32_t setno, bool taken) {
  Limits limits;
  if (int rc = read_limits(limits)) return rc;
  if (setno == 0 || setno >= limits.sets) return EINVAL;
  StateLock lock(true);
  if (lock.error()) return lock.error();
  std::vector<uint32_t> sets;
  if (int rc = read_owners(sets)) return rc;
  std::erase(sets, setno);
  if (taken) sets.push_back(setno);
  if (sets.empty()) return remove_state(kOwnersKind);
  std::vector<std::string> lines;
  for (uint32_t s : sets) lines.push_back("set " + std::to_string(s));
  return write_state(kOwnersKind, kOwnersVersion, lines);
}

}  // namespace mddrv
