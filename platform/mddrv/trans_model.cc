// Uses of devices by trans units, shared logs, mounted trans units, and the
// postponed detach.
#include "trans_model.h"

#include <mount_table.h>

#include <cstring>
#include <string>
#include <vector>

#include "namespace.h"
#include "unit_model.h"

namespace mddrv {

bool trans_of(const Unit& u, TransLayout& out) {
  return u.module == MD_TRANS && !u.rec.empty() && decode_trans(u.rec.data(), u.rec.size(), out) == TransFault::None;
}

namespace {

// Reads the raw record without a length check, so the unit must have passed trans_of before.
dev_md_t log_dev(const Unit& u) { return md_be32_get(u.rec.data(), kTransLogDevOff); }

}  // namespace

// Returns the first match in the order of the map, testing a unit's master before its log. When
// nothing matches, user is left untouched.
TransRole trans_use(const SetUnits& s, dev_md_t dev, uint32_t except, uint32_t& user) {
  for (const auto& [u, unit] : s.units) {
    TransLayout l;
    if (u == except || !trans_of(unit, l)) continue;
    if (l.m_dev == dev) {
      user = u;
      return TransRole::Master;
    }
    if (l.has_log && log_dev(unit) == dev) {
      user = u;
      return TransRole::Log;
    }
  }
  return TransRole::None;
}

// The parent is worked out afresh from all units in s, not counted up and down, so call this after
// the records have changed.
void refresh_log_parent(SetUnits& s, uint32_t setno, dev_md_t logdev) {
  if (!is_meta_dev(logdev)) return;
  // A log may serve more units at any time: from its first it has the
  // parent of a shared unit.
  bool used = false;
  for (const auto& [u, unit] : s.units) {
    TransLayout l;
    if (trans_of(unit, l) && l.has_log && log_dev(unit) == logdev) used = true;
  }
  set_parent(s, setno, logdev, used ? MD_MULTI_PARENT : MD_NO_PARENT);
}

bool trans_unit_mounted(uint32_t setno, uint32_t unit) {
  for (const std::string& dir : set_device_dirs(setno)) {
    std::string path = dir + "/dsk/d" + std::to_string(unit);
    if (mnttab_find_special(path.c_str(), nullptr) > 0) return true;
  }
  return false;
}

namespace {

// The log goes: the record says detached, its log fields are cleared.
void detach_now(SetUnits& s, uint32_t setno, Unit& u) {
  uint8_t* rec = u.rec.data();
  // The log's device is needed at the end, so it is read before its field is overwritten.
  dev_md_t ldev = log_dev(u);
  uint32_t flags = md_be32_get(rec, MD_TRANS_FLAGS_OFF);
  md_be32_put(rec, MD_TRANS_FLAGS_OFF, (flags & ~(TRANS_DETACHING | TRANS_ATTACHING)) | TRANS_DETACHED);
  for (size_t off = MD_TRANS_L_KEY_OFF; off < MD_TRANS_L_TIMESTAMP_OFF; off += 4) md_be32_put(rec, off, 0);
  // This has to follow the loop, which has just zeroed the key field.
  md_be32_put(rec, MD_TRANS_L_KEY_OFF, MD_NOKEY);
  md_be32_put(rec, kTransLogDevOff, MD_NODEV);
  int32_t sec = 0, usec = 0;
  now(sec, usec);
  md_be32_put(rec, MD_TRANS_TIMESTAMP_OFF, static_cast<uint32_t>(sec));
  md_be32_put(rec, MD_TRANS_TIMESTAMP_OFF + 4, static_cast<uint32_t>(usec));
  // Comes last: the record no longer names the log, so this unit is not counted as one of its
  // users.
  refresh_log_parent(s, setno, ldev);
}

}  // namespace

// Works in two passes: a read collects the numbers of units whose detach is pending and which are
// no longer mounted, and the changing pass is entered only when there are some.
void settle_trans_detaches(uint32_t setno) {
  md_error_t e{};
  int rc = 0;
  const SetUnits* s = read_units(&e, setno, rc);
  if (s == nullptr) return;
  std::vector<uint32_t> due;
  for (const auto& [u, unit] : s->units) {
    TransLayout l;
    if (trans_of(unit, l) && (l.flags & TRANS_DETACHING) != 0 && !trans_unit_mounted(setno, u)) due.push_back(u);
  }
  if (due.empty()) return;
  md_error_t e2{};
  with_units(&e2, setno, true, [&](UnitCtx& c) {
    for (uint32_t u : due) {
      auto it = c.units.units.find(u);
      TransLayout l;
      // The unit may have been cleared or altered since the first pass, so it is looked up and
      // tested again.
      if (it == c.units.units.end() || !trans_of(it->second, l) || (l.flags & TRANS_DETACHING) == 0) continue;
      detach_now(c.units, setno, it->second);
      c.changed = true;
    }
    return 0;
  });
}

// The unit must already be out of s, or it would still count as a user of its log and keep the
// log's parent set.
void trans_cleared(SetUnits& s, uint32_t setno, const Unit& gone) {
  TransLayout l;
  if (!trans_of(gone, l)) return;
  set_parent(s, setno, l.m_dev, MD_NO_PARENT);
  if (l.has_log) refresh_log_parent(s, setno, log_dev(gone));
}

// Tests neither the detaching flag nor a mount; that is left to the caller. u has to be a unit in
// s, so that the recount of the log's users sees its changed record.
void trans_detach_now(SetUnits& s, uint32_t setno, Unit& u) { detach_now(s, setno, u); }

// Values absent from the report leave their fields as they are. If units 5 and 7 share a log and a
// report for 5 has a log error and a head, both get the error and its time, but only 5 gets the
// head.
int set_trans_report(uint32_t mnum, const TransReport& r) {
  md_error_t e{};
  // The callback returns 0 for an absent unit too, so this flag is what tells ENXIO from success.
  int found = 0;
  int rc = with_units(&e, MD_MIN2SET(mnum), true, [&](UnitCtx& c) {
    auto it = c.units.units.find(MD_MIN2UNIT(mnum));
    TransLayout l;
    if (it == c.units.units.end() || !trans_of(it->second, l)) return 0;
    found = 1;
    auto put = [](Unit& u, size_t off, const std::optional<uint32_t>& v) {
      if (v) md_be32_put(u.rec.data(), off, *v);
    };
    int32_t sec = 0, usec = 0;
    now(sec, usec);
    // The log state is the log's: every unit on the same log shows it.
    dev_md_t ldev = l.has_log ? log_dev(it->second) : MD_NODEV;
    for (auto& [n, unit] : c.units.units) {
      TransLayout o;
      // The unit itself matches even without a log. Testing ldev against MD_NODEV keeps a unit
      // without one from matching others by that value.
      bool same = n == it->first || (ldev != MD_NODEV && trans_of(unit, o) && o.has_log && log_dev(unit) == ldev);
      if (!same || !r.log_error) continue;
      put(unit, MD_TRANS_L_ERROR_OFF, r.log_error);
      md_be32_put(unit.rec.data(), MD_TRANS_L_TIMESTAMP_OFF, static_cast<uint32_t>(sec));
      md_be32_put(unit.rec.data(), MD_TRANS_L_TIMESTAMP_OFF + 4, static_cast<uint32_t>(usec));
    }
    put(it->second, MD_TRANS_L_HEAD_OFF, r.head);
    put(it->second, MD_TRANS_L_TAIL_OFF, r.tail);
    put(it->second, MD_TRANS_L_RESV_OFF, r.resv);
    put(it->second, MD_TRANS_DEBUG_OFF, r.debug);
    c.changed = true;
    return 0;
  });
  if (rc != 0) return errno;
  // A refusal can be recorded in e while the call returns 0, so both are looked at.
  if (e.errclass != MDEC_VOID || e.info.void_error.errnum != 0) return EIO;
  return found ? 0 : ENXIO;
}

}  // namespace mddrv
