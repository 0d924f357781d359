// MD_RENAME_COMP of MD_IOC_REPLACE_COMP and MD_HS_RENAME of MD_IOC_HS_SET:
// a stripe's component (a submirror's, when a mirror asks), a RAID column,
// a trans master or log, or a spare is named by another path of the same
// slice. Only the name key and the device number change. A replace would
// fill the new device again (a resync, a rebuild) and is refused while the
// unit is degraded; a rename keeps the states, the spares standing in, the
// running resyncs and the data as they are. Refused unless both device
// numbers lead to the same slice of the same disk.
#include <fcntl.h>

#include <cstring>
#include <string>

#include <disk_services.h>

#include "mirror_model.h"
#include "namespace.h"
#include "raid_module.h"
#include "setdata.h"
#include "trans_model.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {
namespace {

// The disk's identity and the slice number behind a disk device number.
bool slice_identity(dev_md_t dev, std::string& id) {
  std::string path = slice_path(dev);
  if (path.empty()) return false;
  int fd = dsk_open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  dsk_devid devid;
  dsk_cinfo ci;
  std::memset(&devid, 0, sizeof devid);
  std::memset(&ci, 0, sizeof ci);
  bool ok = dsk_ioctl(fd, DSK_IOC_DEVID, &devid) == 0 && dsk_ioctl(fd, DSK_IOC_CINFO, &ci) == 0;
  dsk_close(fd);
  devid.id[DSK_DEVID_LEN - 1] = '\0';
  if (!ok || devid.id[0] == '\0') return false;
  id = std::string(devid.id) + ":" + std::to_string(ci.ci_partition);
  return true;
}

bool same_slice(dev_md_t a, dev_md_t b) {
  if (a == b) return true;
  if (is_meta_dev(a) || is_meta_dev(b)) return false;
  std::string ia, ib;
  return slice_identity(a, ia) && slice_identity(b, ib) && ia == ib;
}

// The checks both renames make: the new device is the same slice, and the
// new key is one of the set's names.
bool rename_allowed(UnitCtx& c, dev_md_t old_dev, dev_md_t new_dev, mdkey_t key, md_error_t* ep) {
  if (key == MD_NOKEY || !names_have_key(c.data->section(c.setno, kNamesSection), key))
    return reply::dev(ep, MDE_DEV_NAMESPACE, new_dev), false;
  if (old_dev == MD_NODEV || new_dev == MD_NODEV || !same_slice(old_dev, new_dev))
    return reply::sys(ep, EXDEV), false;
  return true;
}

// The component of stripe unit with device old_dev, renamed; false when the
// stripe has no such component.
bool rename_in_stripe(UnitCtx& c, uint32_t unit, const md_replace_params_t* p) {
  auto it = c.units.units.find(unit);
  StripeLayout l;
  if (it == c.units.units.end() || !stripe_of(it->second, l)) return false;
  uint8_t* rec = it->second.rec.data();
  for (uint32_t i = 0; i < l.ncomps; ++i) {
    if (md_be32_get(rec, comp_field(l, i, MD_COMP_DEV_OFF)) != p->old_dev) continue;
    md_be32_put(rec, comp_field(l, i, MD_COMP_KEY_OFF), p->new_key);
    md_be32_put(rec, comp_field(l, i, MD_COMP_DEV_OFF), p->new_dev);
    return true;
  }
  return false;
}

bool rename_in_mirror(UnitCtx& c, const Unit& u, const md_replace_params_t* p) {
  MirrorLayout l;
  if (!mirror_of(u, l)) return false;
  for (int i = 0; i < MD_MIRROR_NSUB; ++i)
    if (l.slots[i].state != 0 && is_meta_dev(l.slots[i].dev) &&
        rename_in_stripe(c, MD_MIN2UNIT(MD_DEV_MINOR(l.slots[i].dev)), p))
      return true;
  return false;
}

// A column keeps a spare standing in: only its own device is renamed.
bool rename_in_raid(Unit& u, const md_replace_params_t* p) {
  RaidLayout l;
  if (!raid_of(u, l)) return false;
  uint8_t* rec = u.rec.data();
  for (uint32_t i = 0; i < l.cols.size(); ++i) {
    if (l.cols[i].orig_dev != p->old_dev) continue;
    md_be32_put(rec, raid_col(i, MD_RCOL_ORIG_DEV_OFF), p->new_dev);
    md_be32_put(rec, raid_col(i, MD_RCOL_ORIG_KEY_OFF), p->new_key);
    if (l.cols[i].hs_key == MD_NOKEY) md_be32_put(rec, raid_col(i, MD_RCOL_DEV_OFF), p->new_dev);
    return true;
  }
  return false;
}

// A log shared by several trans units is renamed in all of them at once,
// so that they go on sharing one device.
bool rename_in_trans(UnitCtx& c, Unit& u, const md_replace_params_t* p) {
  TransLayout l;
  if (!trans_of(u, l)) return false;
  uint8_t* rec = u.rec.data();
  if (l.m_dev == p->old_dev) {
    md_be32_put(rec, MD_TRANS_M_KEY_OFF, p->new_key);
    md_be32_put(rec, MD_TRANS_M_DEV_OFF, p->new_dev);
    return true;
  }
  if (!l.has_log || md_be32_get(rec, kTransLogDevOff) != p->old_dev) return false;
  for (auto& [n, other] : c.units.units) {
    TransLayout ol;
    if (!trans_of(other, ol) || !ol.has_log || md_be32_get(other.rec.data(), kTransLogDevOff) != p->old_dev) continue;
    md_be32_put(other.rec.data(), MD_TRANS_L_KEY_OFF, p->new_key);
    md_be32_put(other.rec.data(), kTransLogDevOff, p->new_dev);
  }
  return true;
}

}  // namespace

int rename_comp(md_replace_params_t* p) {
  md_error_t* ep = &p->mde;
  std::string module(p->md_driver.md_driver);
  return with_units(ep, MD_MIN2SET(p->mnum), true, [&](UnitCtx& c) {
    auto it = c.units.units.find(MD_MIN2UNIT(p->mnum));
    if (it == c.units.units.end()) return reply::md(ep, MDE_MD_NOT_SETUP, p->mnum);
    Unit& u = it->second;
    if (u.module != module) return wrong_module(ep, module, p->mnum);
    if (!rename_allowed(c, p->old_dev, p->new_dev, p->new_key, ep)) return 0;
    bool found = module == MD_STRIPE   ? rename_in_stripe(c, it->first, p)
                 : module == MD_MIRROR ? rename_in_mirror(c, u, p)
                 : module == MD_RAID   ? rename_in_raid(u, p)
                 : module == MD_TRANS  ? rename_in_trans(c, u, p)
                                       : false;
    if (!found) return reply::comp(ep, MDE_COMP_NOT_FOUND, p->mnum, p->old_dev);
    c.changed = true;
    return 0;
  });
}

int hs_rename(UnitCtx& c, const md_set_hs_params_t* p, md_error_t* ep) {
  auto pool = c.units.pools.find(p->hsp_id);
  if (pool == c.units.pools.end()) return reply::hsp(ep, MDE_HSP_BAD, p->hsp_id);
  const Spare* named = nullptr;
  for (const Spare& sp : pool->second.spares)
    if (sp.dev == p->dev) named = &sp;
  if (named == nullptr) return reply::dev(ep, MDE_DEV_NO_HS, p->dev);
  if (!rename_allowed(c, p->dev, p->new_dev, p->new_key, ep)) return 0;
  mdkey_t old_key = named->key;
  for (auto& [id, other] : c.units.pools)
    for (Spare& sp : other.spares)
      if (sp.dev == p->dev) {
        sp.dev = p->new_dev;
        sp.key = p->new_key;
      }
  // A spare standing in is found by its key (stripes) or device (RAID).
  for (auto& [n, u] : c.units.units) {
    uint8_t* rec = u.rec.data();
    StripeLayout sl;
    RaidLayout rl;
    if (stripe_of(u, sl)) {
      for (uint32_t i = 0; i < sl.ncomps; ++i)
        if (md_be32_get(rec, comp_field(sl, i, MD_COMP_HS_ACTIVE_OFF)) != 0 &&
            md_be32_get(rec, comp_field(sl, i, MD_COMP_HS_KEY_OFF)) == old_key)
          md_be32_put(rec, comp_field(sl, i, MD_COMP_HS_KEY_OFF), p->new_key);
    } else if (raid_of(u, rl)) {
      for (uint32_t i = 0; i < rl.cols.size(); ++i)
        if (rl.cols[i].hs_key != MD_NOKEY && rl.cols[i].dev == p->dev) {
          md_be32_put(rec, raid_col(i, MD_RCOL_DEV_OFF), p->new_dev);
          md_be32_put(rec, raid_col(i, MD_RCOL_HS_ID_OFF), p->new_key);
          md_be32_put(rec, raid_col(i, MD_RCOL_HS_KEY_OFF), p->new_key);
        }
    }
  }
  c.changed = true;
  return 0;
}

}  // namespace mddrv
