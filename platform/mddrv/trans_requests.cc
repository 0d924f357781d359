// The trans module's requests: create, log attach and detach, replace of
// the master or the log. Every check comes before anything is changed; a
// change stands once the set's database holds it.
#include <cstring>
#include <string>

#include "mddrv_ctl.h"
#include "namespace.h"
#include "setdata.h"
#include "trans_model.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {
namespace {

// Driver-owned bytes: what the library sent there is not the driver's.
constexpr std::pair<size_t, size_t> kOwned[] = {{0, 8},    {16, 8},   {28, 4},   {38, 2},  {58, 6},
                                                {76, 4},   {84, 4},   {100, 4},  {120, 12}, {140, 8},
                                                {148, 4},  {160, 4},  {164, 4},  {168, 32}, {208, 64}};
// The log fields, cleared when a record comes without a log.
constexpr std::pair<size_t, size_t> kLogFields[] = {{96, 44}, {152, 8}};

// Blocks a device gives: a slice's size, or a unit's usable size. False
// when dev is neither.
bool device_blocks(const UnitCtx& c, dev_md_t dev, uint64_t& blocks) {
  if (is_meta_dev(dev)) {
    minor_t m = MD_DEV_MINOR(dev);
    auto it = c.units.units.find(MD_MIN2UNIT(m));
    if (MD_MIN2SET(m) != c.setno || it == c.units.units.end() || it->second.rec.size() < MD_UN_HDR_SIZE) return false;
    blocks = md_be32_get(it->second.rec.data(), MD_UN_TOTAL_BLOCKS_OFF);
    return true;
  }
  return slice_blocks(dev, blocks) == 0;
}

// A metadevice below a trans unit: one of the set's units that may take a
// parent and has none (a log: or is a log of trans units already).
int check_meta_child(const UnitCtx& c, dev_md_t dev, bool log, md_error_t* ep) {
  minor_t m = MD_DEV_MINOR(dev);
  auto it = c.units.units.find(MD_MIN2UNIT(m));
  if (MD_MIN2SET(m) != c.setno || it == c.units.units.end() || it->second.rec.size() < MD_UN_HDR_SIZE)
    return reply::md(ep, MDE_MD_BAD_UNIT, m);
  const uint8_t* rec = it->second.rec.data();
  if ((md_be32_get(rec, MD_UN_CAPABILITIES_OFF) & MD_CAN_PARENT) == 0) return reply::md(ep, MDE_MD_BAD_UNIT, m);
  md_parent_t parent = md_be32_get(rec, MD_UN_PARENT_OFF);
  if (parent == MD_NO_PARENT) return 0;
  uint32_t user = 0;
  if (log && trans_use(c.units, dev, ~0U, user) == TransRole::Log) return 0;
  return reply::md(ep, MDE_MD_IN_USE, m);
}

// Whether a device is free for the role: used by no stripe or pool, and by
// no trans unit but as a shared log.
int check_free(const UnitCtx& c, dev_md_t dev, bool log, uint32_t self, md_error_t* ep) {
  uint32_t user = 0;
  TransRole role = trans_use(c.units, dev, self, user);
  if (role == TransRole::Master || (role == TransRole::Log && !log)) return reply::use(ep, MDE_USE_OVERLAP, dev);
  if (is_spare(c.units, dev)) return reply::use(ep, MDE_USE_OVERLAP, dev);
  // device_user answers stripes before trans units: a trans unit here means
  // no stripe uses the device.
  if (device_user(c.units, dev, self, user)) {
    auto it = c.units.units.find(user);
    if (it == c.units.units.end() || it->second.module != MD_TRANS || !log)
      return reply::use(ep, MDE_USE_OVERLAP, dev);
  }
  return 0;
}

// The checks of a record's log: named, free but for sharing, large enough.
int check_log(UnitCtx& c, const TransLayout& l, uint32_t self, dev_md_t& ldev, md_error_t* ep) {
  const std::vector<std::string>& names = c.data->section(c.setno, kNamesSection);
  if (!key_device(names, l.l_key, ldev) || ldev == MD_NODEV) return reply::dev(ep, MDE_DEV_NAMESPACE, ldev);
  if (ldev == l.m_dev) return reply::use(ep, MDE_USE_REPEATED, ldev);
  check_free(c, ldev, true, self, ep);
  if (reply::filled(ep)) return 0;
  if (is_meta_dev(ldev)) {
    check_meta_child(c, ldev, true, ep);
    if (reply::filled(ep)) return 0;
  }
  uint64_t blocks = 0;
  if (!device_blocks(c, ldev, blocks)) return reply::comp(ep, MDE_COMP_OPEN, MD_MKMIN(c.setno, self), ldev);
  if (uint64_t{l.l_data_start} + l.l_size > blocks) return reply::sys(ep, ENOSPC);
  return 0;
}

void clear_owned(std::vector<uint8_t>& rec, bool has_log) {
  for (auto [off, len] : kOwned) std::memset(rec.data() + off, 0, len);
  if (!has_log)
    for (auto [off, len] : kLogFields) std::memset(rec.data() + off, 0, len);
}

// The unit the request names, of this module: null with ep filled.
Unit* find_trans(UnitCtx& c, minor_t mnum, const std::string& module, md_error_t* ep) {
  auto it = c.units.units.find(MD_MIN2UNIT(mnum));
  if (it == c.units.units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, mnum), nullptr;
  if (it->second.module != module) return wrong_module(ep, module, mnum), nullptr;
  TransLayout l;
  if (!trans_of(it->second, l)) return reply::md(ep, MDE_MD_BAD_TRANS, mnum), nullptr;
  return &it->second;
}

}  // namespace

int trans_create(md_i_create_unit_t* p) {
  md_error_t* ep = &p->mde;
  set_t setno = MD_MIN2SET(p->mnum);
  uint32_t unit = MD_MIN2UNIT(p->mnum);
  std::vector<uint8_t> rec;
  if (int answer = 0; !create_request_record(p, rec, answer)) return answer;
  TransLayout l;
  TransFault fault = decode_trans(rec.data(), rec.size(), l);
  if (fault == TransFault::Short || fault == TransFault::Length) return reply::sys(ep, EINVAL);
  if (fault != TransFault::None) return reply::md(ep, MDE_MD_BAD_TRANS, p->mnum);
  if (md_be32_get(rec.data(), MD_UN_SELF_ID_OFF) != p->mnum) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    if (c.units.units.count(unit) != 0) return reply::md(ep, MDE_MD_ALREADY_SETUP, p->mnum);
    const std::vector<std::string>& names = c.data->section(setno, kNamesSection);
    if (!names_have_key(names, l.m_key)) return reply::dev(ep, MDE_DEV_NAMESPACE, l.m_dev);
    check_free(c, l.m_dev, false, unit, ep);
    if (reply::filled(ep)) return 0;
    if (is_meta_dev(l.m_dev)) {
      check_meta_child(c, l.m_dev, false, ep);
      if (reply::filled(ep)) return 0;
    }
    uint64_t blocks = 0;
    if (!device_blocks(c, l.m_dev, blocks)) return reply::comp(ep, MDE_COMP_OPEN, p->mnum, l.m_dev);
    if (l.total_blocks > blocks) return reply::sys(ep, ENOSPC);
    dev_md_t ldev = MD_NODEV;
    if (l.has_log && (check_log(c, l, unit, ldev, ep) != 0 || reply::filled(ep))) return 0;
    clear_owned(rec, l.has_log);
    md_be32_put(rec.data(), MD_TRANS_FLAGS_OFF, l.has_log ? 0 : TRANS_DETACHED);
    md_be32_put(rec.data(), MD_UN_STATE_OFF, 0);
    md_be32_put(rec.data(), MD_UN_CAPABILITIES_OFF, MD_CAN_PARENT | MD_CAN_SUB_MIRROR);
    md_be32_put(rec.data(), MD_UN_PARENT_OFF, MD_NO_PARENT);
    md_be32_put(rec.data(), kTransLogDevOff, ldev);
    if (!l.has_log) md_be32_put(rec.data(), MD_TRANS_L_KEY_OFF, MD_NOKEY);
    set_parent(c.units, setno, l.m_dev, p->mnum);
    c.units.units[unit] = Unit{MD_TRANS, std::move(rec)};
    if (l.has_log) refresh_log_parent(c.units, setno, ldev);
    c.changed = true;
    c.files[unit] = true;
    return 0;
  });
}

int trans_attach(void* data) {
  auto* p = static_cast<md_i_create_unit_t*>(data);
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  set_t setno = MD_MIN2SET(p->mnum);
  if (p->md_driver.setno != setno) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  if (module != MD_TRANS) return reply::refuse(ENOTTY);
  if (p->mdp == 0 || p->size < MD_UN_HDR_SIZE || p->size > kMaxUnitRecord) return reply::sys(ep, EINVAL);
  const auto* src = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(p->mdp));
  std::vector<uint8_t> sent(src, src + p->size);
  // The record is the unit's as read, the detached flag still set: the log
  // fields say what is attached.
  if (sent.size() >= MD_TRANS_REC_SIZE)
    md_be32_put(sent.data(), MD_TRANS_FLAGS_OFF, md_be32_get(sent.data(), MD_TRANS_FLAGS_OFF) & ~TRANS_DETACHED);
  TransLayout l;
  TransFault fault = decode_trans(sent.data(), sent.size(), l);
  if (fault == TransFault::Short || fault == TransFault::Length) return reply::sys(ep, EINVAL);
  if (fault != TransFault::None || !l.has_log) return reply::md(ep, MDE_MD_BAD_TRANS, p->mnum);
  settle_trans_detaches(setno);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    Unit* u = find_trans(c, p->mnum, module, ep);
    if (u == nullptr) return 0;
    uint8_t* rec = u->rec.data();
    uint32_t flags = md_be32_get(rec, MD_TRANS_FLAGS_OFF);
    if ((flags & TRANS_DETACHED) == 0) return reply::md(ep, MDE_MD_HAS_LOG, p->mnum);
    // The master stays the one the driver holds.
    if (md_be32_get(rec, MD_TRANS_M_DEV_OFF) != l.m_dev || md_be32_get(rec, MD_TRANS_M_KEY_OFF) != l.m_key)
      return reply::md(ep, MDE_MD_BAD_TRANS, p->mnum);
    dev_md_t ldev = MD_NODEV;
    if (check_log(c, l, MD_MIN2UNIT(p->mnum), ldev, ep) != 0 || reply::filled(ep)) return 0;
    for (size_t off = MD_TRANS_L_KEY_OFF; off < MD_TRANS_L_TAIL_OFF; off += 4)
      md_be32_put(rec, off, md_be32_get(sent.data(), off));
    md_be32_put(rec, MD_TRANS_L_BYTES_OFF, l.l_bytes);
    md_be32_put(rec, MD_TRANS_L_MAXTRANSFER_OFF, l.l_maxtransfer);
    for (size_t off : {MD_TRANS_L_TAIL_OFF, MD_TRANS_L_HEAD_OFF, MD_TRANS_L_RESV_OFF, MD_TRANS_L_ERROR_OFF})
      md_be32_put(rec, off, 0);
    md_be32_put(rec, MD_TRANS_L_TIMESTAMP_OFF, md_be32_get(sent.data(), MD_TRANS_L_TIMESTAMP_OFF));
    md_be32_put(rec, MD_TRANS_L_TIMESTAMP_OFF + 4, md_be32_get(sent.data(), MD_TRANS_L_TIMESTAMP_OFF + 4));
    md_be32_put(rec, kTransLogDevOff, ldev);
    md_be32_put(rec, MD_TRANS_FLAGS_OFF, flags & ~(TRANS_DETACHED | TRANS_DETACHING | TRANS_ATTACHING));
    refresh_log_parent(c.units, setno, ldev);
    c.changed = true;
    return 0;
  });
}

int trans_detach(void* data) {
  auto* p = static_cast<md_i_trans_detach_t*>(data);
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  set_t setno = MD_MIN2SET(p->mnum);
  if (p->md_driver.setno != setno) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  if (module != MD_TRANS) return reply::refuse(ENOTTY);
  settle_trans_detaches(setno);
  bool mounted = trans_unit_mounted(setno, MD_MIN2UNIT(p->mnum));
  // A refusal commits nothing: the mark of a postponed detach is committed
  // as a change of its own, and the EBUSY answered after it.
  bool postponed = false;
  int rc = with_units(ep, setno, true, [&](UnitCtx& c) {
    Unit* u = find_trans(c, p->mnum, module, ep);
    if (u == nullptr) return 0;
    uint8_t* rec = u->rec.data();
    uint32_t flags = md_be32_get(rec, MD_TRANS_FLAGS_OFF);
    if ((flags & TRANS_DETACHED) != 0) return reply::md(ep, MDE_MD_LOG_DETACHED, p->mnum);
    if (mounted) {
      // The file system keeps its log until it is unmounted; forced, the
      // detach then follows by itself.
      postponed = true;
      if (p->force != 0 && (flags & TRANS_DETACHING) == 0) {
        md_be32_put(rec, MD_TRANS_FLAGS_OFF, flags | TRANS_DETACHING);
        c.changed = true;
      }
      return 0;
    }
    trans_detach_now(c.units, setno, *u);
    c.changed = true;
    return 0;
  });
  if (rc != 0 || reply::filled(ep)) return rc;
  return postponed ? reply::sys(ep, EBUSY) : 0;
}

int trans_replace(md_replace_params_t* p) {
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  set_t setno = MD_MIN2SET(p->mnum);
  if (p->cmd != MD_REPLACE_COMP) return reply::sys(ep, EINVAL);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    Unit* u = find_trans(c, p->mnum, module, ep);
    if (u == nullptr) return 0;
    TransLayout l;
    trans_of(*u, l);
    uint8_t* rec = u->rec.data();
    bool master = p->old_dev == l.m_dev;
    bool log = l.has_log && p->old_dev == md_be32_get(rec, kTransLogDevOff);
    if (!master && !log) return reply::comp(ep, MDE_COMP_NOT_FOUND, p->mnum, p->old_dev);
    uint32_t self = MD_MIN2UNIT(p->mnum);
    if (p->new_key == MD_NOKEY || !names_have_key(c.data->section(setno, kNamesSection), p->new_key))
      return reply::dev(ep, MDE_DEV_NAMESPACE, p->new_dev);
    if (p->new_dev != p->old_dev) {
      check_free(c, p->new_dev, log, self, ep);
      if (reply::filled(ep)) return 0;
      if (is_meta_dev(p->new_dev)) {
        check_meta_child(c, p->new_dev, log, ep);
        if (reply::filled(ep)) return 0;
      }
    }
    uint64_t blocks = 0;
    if (!device_blocks(c, p->new_dev, blocks)) return reply::comp(ep, MDE_COMP_OPEN, p->mnum, p->new_dev);
    uint64_t need = master ? l.total_blocks : uint64_t{l.l_data_start} + l.l_size;
    if (blocks < need) return reply::comp(ep, MDE_COMP_TOO_SMALL, p->mnum, p->new_dev);
    if (master) {
      set_parent(c.units, setno, p->old_dev, MD_NO_PARENT);
      md_be32_put(rec, MD_TRANS_M_KEY_OFF, p->new_key);
      md_be32_put(rec, MD_TRANS_M_DEV_OFF, p->new_dev);
      set_parent(c.units, setno, p->new_dev, p->mnum);
    } else {
      md_be32_put(rec, MD_TRANS_L_KEY_OFF, p->new_key);
      md_be32_put(rec, kTransLogDevOff, p->new_dev);
      refresh_log_parent(c.units, setno, p->old_dev);
      refresh_log_parent(c.units, setno, p->new_dev);
    }
    c.changed = true;
    return 0;
  });
}

}  // namespace mddrv
