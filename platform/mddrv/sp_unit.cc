// The soft-partition module: creating a soft partition from the record the
// library built, growing it by a whole new record, the status request, the
// parent of a metadevice holding soft partitions, and the data path.
//
// Several soft partitions share one component; the driver refuses extents
// that meet those of another soft partition on the same device (watermark
// blocks included), extents in front of the component's start block or past
// its end, and a component that a stripe or a pool uses.
#include "sp_unit.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include <disk_services.h>
#include "mddrv_ctl.h"
#include "namespace.h"
#include "setdata.h"
#include "sp_record.h"
#include "unit_handlers.h"
#include "unit_io.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {
namespace {

constexpr uint64_t kBlock = 512;

// Header bytes that are the driver's: what the library sent there is cleared.
constexpr std::pair<size_t, size_t> kHeaderOwned[] = {{0, 8}, {16, 8}, {28, 4}, {38, 2}, {58, 6}, {76, 4}};

// The refusal of a record that does not decode.
int bad_record(md_error_t* ep, SpFault f, minor_t mnum) {
  if (f == SpFault::Short || f == SpFault::Length) return reply::sys(ep, EINVAL);
  if (f == SpFault::Overlap) return reply::md(ep, MDE_MD_EXTENT_OVERLAP, mnum);
  return reply::md(ep, MDE_MD_BAD_UNIT, mnum);
}

// The checks of the component and of the extents from index from on.
int check_placement(UnitCtx& c, const SpLayout& l, uint32_t self, size_t from, minor_t mnum, md_error_t* ep) {
  const std::vector<std::string>& names = c.data->section(c.setno, kNamesSection);
  if (l.dev == MD_NODEV || l.key == MD_NOKEY || !names_have_key(names, static_cast<uint32_t>(l.key)))
    return reply::dev(ep, MDE_DEV_NAMESPACE, l.dev);
  uint32_t user = 0;
  if (device_user(c.units, l.dev, self, user) && !c.units.units[user].rec.empty() &&
      c.units.units[user].module != MD_SP)
    return reply::use(ep, MDE_USE_OVERLAP, l.dev);
  if (is_spare(c.units, l.dev)) return reply::use(ep, MDE_USE_OVERLAP, l.dev);
  uint64_t blocks = 0;
  if (is_meta_dev(l.dev)) {
    minor_t child = MD_DEV_MINOR(l.dev);
    auto it = c.units.units.find(MD_MIN2UNIT(child));
    if (MD_MIN2SET(child) != c.setno || it == c.units.units.end() || it->second.rec.size() < MD_UN_HDR_SIZE)
      return reply::md(ep, MDE_MD_BAD_UNIT, child);
    const uint8_t* crec = it->second.rec.data();
    uint32_t caps = md_be32_get(crec, MD_UN_CAPABILITIES_OFF);
    if ((caps & (MD_CAN_PARENT | MD_CAN_SP)) != (MD_CAN_PARENT | MD_CAN_SP)) return reply::md(ep, MDE_MD_BAD_UNIT, child);
    // Its parent is none or one of the soft partitions on it.
    md_parent_t parent = md_be32_get(crec, MD_UN_PARENT_OFF);
    if (parent != MD_NO_PARENT && parent != mnum) {
      auto p = c.units.units.find(MD_MIN2UNIT(parent));
      SpLayout pl;
      if (MD_MIN2SET(parent) != c.setno || p == c.units.units.end() || !sp_of(p->second, pl) || pl.dev != l.dev)
        return reply::md(ep, MDE_MD_IN_USE, child);
    }
    blocks = md_be32_get(crec, MD_UN_TOTAL_BLOCKS_OFF);
  } else if (slice_blocks(l.dev, blocks) != 0) {
    return reply::comp(ep, MDE_COMP_OPEN, mnum, l.dev);
  }
  for (size_t i = from; i < l.exts.size(); ++i) {
    const SpExtent& e = l.exts[i];
    if (e.poff - 1 < l.start || e.poff + e.len > blocks) return reply::md(ep, MDE_MD_NO_SPACE, mnum);
  }
  SpLayout other;
  for (const auto& [u, unit] : c.units.units) {
    if (u == self || !sp_of(unit, other) || other.dev != l.dev) continue;
    if (sp_overlap(l, other)) return reply::md(ep, MDE_MD_EXTENT_OVERLAP, mnum);
  }
  return 0;
}

// The record handed over by the caller, bounded.
int take_record(uint64_t mdp, uint32_t size, std::vector<uint8_t>& rec, md_error_t* ep) {
  if (mdp == 0 || size < MD_UN_HDR_SIZE || size > kMaxUnitRecord) return reply::sys(ep, EINVAL);
  const auto* src = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(mdp));
  rec.assign(src, src + size);
  return 0;
}

}  // namespace

bool sp_of(const Unit& u, SpLayout& out) {
  return u.module == MD_SP && !u.rec.empty() && decode_sp(u.rec.data(), u.rec.size(), out) == SpFault::None;
}

int sp_create_unit(md_i_create_unit_t* p) {
  md_error_t* ep = &p->mde;
  set_t setno = MD_MIN2SET(p->mnum);
  uint32_t unit = MD_MIN2UNIT(p->mnum);
  std::vector<uint8_t> rec;
  if (int answer = 0; !create_request_record(p, rec, answer)) return answer;
  SpLayout l;
  if (SpFault f = decode_sp(rec.data(), rec.size(), l); f != SpFault::None) return bad_record(ep, f, p->mnum);
  if (md_be32_get(rec.data(), MD_UN_SELF_ID_OFF) != p->mnum) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    if (c.units.units.count(unit) != 0) return reply::md(ep, MDE_MD_ALREADY_SETUP, p->mnum);
    if (check_placement(c, l, unit, 0, p->mnum, ep) != 0 || reply::filled(ep)) return 0;
    for (auto [off, len] : kHeaderOwned) std::memset(rec.data() + off, 0, len);
    md_be32_put(rec.data(), MD_UN_STATE_OFF, 0);
    // On a slice it may have a parent; on a metadevice it may not.
    md_be32_put(rec.data(), MD_UN_CAPABILITIES_OFF, is_meta_dev(l.dev) ? 0 : MD_CAN_PARENT);
    md_be32_put(rec.data(), MD_UN_PARENT_OFF, MD_NO_PARENT);
    if (is_meta_dev(l.dev)) {
      auto child = c.units.units.find(MD_MIN2UNIT(MD_DEV_MINOR(l.dev)));
      if (md_be32_get(child->second.rec.data(), MD_UN_PARENT_OFF) == MD_NO_PARENT)
        set_parent(c.units, setno, l.dev, p->mnum);
    }
    c.units.units[unit] = Unit{MD_SP, std::move(rec)};
    c.changed = true;
    c.files[unit] = true;
    return 0;
  });
}

int sp_grow_unit(md_i_grow_unit_t* p) {
  md_error_t* ep = &p->mde;
  set_t setno = MD_MIN2SET(p->mnum);
  uint32_t unit = MD_MIN2UNIT(p->mnum);
  std::vector<uint8_t> rec;
  if (take_record(p->mdp, p->size, rec, ep) != 0 || reply::filled(ep)) return 0;
  SpLayout nl;
  if (SpFault f = decode_sp(rec.data(), rec.size(), nl); f != SpFault::None) return bad_record(ep, f, p->mnum);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    auto it = c.units.units.find(unit);
    if (it == c.units.units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->mnum);
    SpLayout ol;
    if (!sp_of(it->second, ol)) return reply::md(ep, MDE_MD_NOT_SP, p->mnum);
    // The old extents stay where they are; only the last may grow in place.
    bool keeps = nl.key == ol.key && nl.dev == ol.dev && nl.start == ol.start && nl.exts.size() >= ol.exts.size() &&
                 nl.length >= ol.length;
    for (size_t i = 0; keeps && i < ol.exts.size(); ++i) {
      const SpExtent &o = ol.exts[i], &n = nl.exts[i];
      keeps = o.voff == n.voff && o.poff == n.poff && (o.len == n.len || (i + 1 == ol.exts.size() && n.len > o.len));
    }
    if (!keeps) return reply::md(ep, MDE_MD_BAD_UNIT, p->mnum);
    size_t from = ol.exts.empty() ? 0 : ol.exts.size() - 1;
    if (check_placement(c, nl, unit, from, p->mnum, ep) != 0 || reply::filled(ep)) return 0;
    // The header stays the driver's, but for the size and the geometry.
    const std::vector<uint8_t>& old = it->second.rec;
    for (auto [off, len] : kHeaderOwned) std::memcpy(rec.data() + off, old.data() + off, len);
    for (size_t off : {size_t{MD_UN_STATE_OFF}, size_t{MD_UN_CAPABILITIES_OFF}, size_t{MD_UN_PARENT_OFF}})
      md_be32_put(rec.data(), off, md_be32_get(old.data(), off));
    it->second.rec = std::move(rec);
    c.changed = true;
    return 0;
  });
}

int sp_set_status(md_sp_statusset_t* p) {
  md_error_t* ep = &p->mde;
  set_t setno = p->md_driver.setno;
  Limits lim;
  if (int rc = read_limits(lim)) return reply::refuse(rc);
  if (p->num_units == 0 || p->num_units > lim.units || p->size != 4ULL * p->num_units || p->minors == 0 ||
      p->new_status > MD_SP_LAST_STATUS)
    return reply::sys(ep, EINVAL);
  const auto* list = reinterpret_cast<const minor_t*>(static_cast<uintptr_t>(p->minors));
  std::vector<minor_t> minors(list, list + p->num_units);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    // Every unit is checked before any changes.
    for (minor_t m : minors) {
      auto it = c.units.units.find(MD_MIN2UNIT(m));
      if (MD_MIN2SET(m) != setno || it == c.units.units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, m);
      SpLayout l;
      if (!sp_of(it->second, l)) return reply::md(ep, MDE_MD_NOT_SP, m);
    }
    for (minor_t m : minors) md_be32_put(c.units.units[MD_MIN2UNIT(m)].rec.data(), MD_SP_STATUS_OFF, p->new_status);
    c.changed = true;
    return 0;
  });
}

int sp_release_component(UnitCtx& c, const Unit& u, uint32_t self, md_parent_t new_parent, md_error_t* ep) {
  SpLayout l;
  if (!sp_of(u, l) || !is_meta_dev(l.dev)) return 0;
  // The metadevice below passes to another soft partition on it, or to none.
  if (new_parent != MD_NO_PARENT) {
    auto p = c.units.units.find(MD_MIN2UNIT(new_parent));
    SpLayout pl;
    if (MD_MIN2SET(new_parent) != c.setno || MD_MIN2UNIT(new_parent) == self || p == c.units.units.end() ||
        !sp_of(p->second, pl) || pl.dev != l.dev)
      return reply::md(ep, MDE_MD_BAD_UNIT, new_parent);
  }
  set_parent(c.units, c.setno, l.dev, new_parent);
  return 0;
}

bool sp_device_user(const SetUnits& s, dev_md_t dev, uint32_t except, uint32_t& user) {
  SpLayout l;
  for (const auto& [u, unit] : s.units) {
    if (u != except && sp_of(unit, l) && l.dev == dev) {
      user = u;
      return true;
    }
  }
  return false;
}

ssize_t sp_io(const Unit& u, bool write, char* buf, size_t count, uint64_t offset) {
  SpLayout l;
  if (!sp_of(u, l)) {
    errno = ENXIO;
    return -1;
  }
  uint64_t end = l.length * kBlock;
  if (count == 0) return 0;
  if (offset >= end) {
    if (!write) return 0;
    errno = ENOSPC;
    return -1;
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, end - offset));
  std::string path = is_meta_dev(l.dev) ? std::string() : slice_path(l.dev);
  if (!is_meta_dev(l.dev) && path.empty()) {
    errno = EIO;
    return -1;
  }
  size_t done = 0;
  while (done < n) {
    uint64_t at = offset + done, comp_blk = 0, run = 0;
    if (!sp_map_block(l, at / kBlock, comp_blk, run)) break;
    size_t len = static_cast<size_t>(std::min<uint64_t>(n - done, run * kBlock - at % kBlock));
    off_t where = static_cast<off_t>(comp_blk * kBlock + at % kBlock);
    ssize_t got;
    if (is_meta_dev(l.dev)) {
      got = unit_io(MD_DEV_MINOR(l.dev), write, buf + done, len, where);
    } else {
      int fd = dsk_open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (fd < 0) return -1;
      got = write ? dsk_pwrite(fd, buf + done, len, where) : dsk_pread(fd, buf + done, len, where);
      int err = errno;
      dsk_close(fd);
      errno = err;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace mddrv
