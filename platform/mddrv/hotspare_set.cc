// MD_IOC_HS_SET of the hot-spare module: pools are made empty or with their
// first spare, spares are added, deleted, replaced and enabled, a pool is
// deleted once empty and unused. A spare in use cannot be deleted or
// replaced; a slice a unit uses cannot become a spare.
#include <algorithm>

#include "mddrv_ctl.h"
#include "namespace.h"
#include "setdata.h"
#include "unit_handlers.h"
#include "unit_model.h"
#include "unit_reply.h"

namespace mddrv {
namespace {

// Pool numbers within a set (hsp000 to hsp999).
constexpr uint32_t kMaxPools = 1000;

Spare* find_spare(Pool& pool, dev_md_t dev) {
  for (Spare& sp : pool.spares)
    if (sp.dev == dev) return &sp;
  return nullptr;
}

// The checks of a slice that is to become a spare of pool id.
int check_new_spare(UnitCtx& c, const md_set_hs_params_t* p, Pool* pool, dev_md_t dev, mdkey_t key, md_error_t* ep) {
  uint32_t user = 0;
  if (pool != nullptr && find_spare(*pool, dev) != nullptr) return reply::hs(ep, MDE_HS_BUSY, p->hsp_id, dev);
  if (device_user(c.units, dev, ~0U, user) || is_meta_dev(dev)) return reply::hs(ep, MDE_HS_BUSY, p->hsp_id, dev);
  if (dev == MD_NODEV || key == MD_NOKEY || !names_have_key(c.data->section(c.setno, kNamesSection), key))
    return reply::dev(ep, MDE_DEV_NAMESPACE, dev);
  if (p->start_blk < 0 || p->number_blks <= p->start_blk) return reply::sys(ep, ENOSPC);
  return 0;
}

Spare make_spare(const md_set_hs_params_t* p, dev_md_t dev, mdkey_t key) {
  Spare sp;
  sp.key = key;
  sp.dev = dev;
  sp.start = p->start_blk;
  sp.blocks = p->number_blks;
  sp.label = p->has_label != 0 ? 1 : 0;
  sp.state = HSS_AVAILABLE;
  now(sp.sec, sp.usec);
  return sp;
}

int add(UnitCtx& c, md_set_hs_params_t* p, md_error_t* ep) {
  auto it = c.units.pools.find(p->hsp_id);
  Pool* pool = it == c.units.pools.end() ? nullptr : &it->second;
  if (p->scope == MD_HS_SCOPE_POOL) {
    if (pool != nullptr) return reply::hsp(ep, MDE_HSP_ALREADY_SETUP, p->hsp_id);
    c.units.pools[p->hsp_id];
    c.changed = true;
    return 0;
  }
  check_new_spare(c, p, pool, p->dev, p->key, ep);
  if (reply::filled(ep)) return 0;
  // The first spare added to a pool that is not there yet makes it.
  c.units.pools[p->hsp_id].spares.push_back(make_spare(p, p->dev, p->key));
  c.changed = true;
  return 0;
}

int remove(UnitCtx& c, md_set_hs_params_t* p, md_error_t* ep) {
  auto it = c.units.pools.find(p->hsp_id);
  if (it == c.units.pools.end()) return reply::hsp(ep, MDE_HSP_BAD, p->hsp_id);
  Pool& pool = it->second;
  if (p->scope == MD_HS_SCOPE_POOL || p->scope == MD_HS_SCOPE_CLEARING) {
    if (pool_refcount(c.units, p->hsp_id) != 0) return reply::hsp(ep, MDE_HSP_IN_USE, p->hsp_id);
  }
  if (p->scope == MD_HS_SCOPE_POOL) {
    if (!pool.spares.empty()) return reply::hsp(ep, MDE_HSP_BUSY, p->hsp_id);
    c.units.pools.erase(it);
    c.changed = true;
    return 0;
  }
  Spare* sp = find_spare(pool, p->dev);
  if (sp == nullptr) return reply::dev(ep, MDE_DEV_NO_HS, p->dev);
  if (sp->state == HSS_INUSE) return reply::hs(ep, MDE_HS_IN_USE, p->hsp_id, p->dev);
  pool.spares.erase(pool.spares.begin() + (sp - pool.spares.data()));
  c.changed = true;
  return 0;
}

int replace(UnitCtx& c, md_set_hs_params_t* p, md_error_t* ep) {
  auto it = c.units.pools.find(p->hsp_id);
  if (it == c.units.pools.end()) return reply::hsp(ep, MDE_HSP_BAD, p->hsp_id);
  Spare* sp = find_spare(it->second, p->dev);
  if (sp == nullptr) return reply::dev(ep, MDE_DEV_NO_HS, p->dev);
  if (sp->state == HSS_INUSE) return reply::hs(ep, MDE_HS_IN_USE, p->hsp_id, p->dev);
  // A spare replaced by itself (its disk was re-identified) is not in the way.
  check_new_spare(c, p, p->new_dev == p->dev ? nullptr : &it->second, p->new_dev, p->new_key, ep);
  if (reply::filled(ep)) return 0;
  *sp = make_spare(p, p->new_dev, p->new_key);
  c.changed = true;
  return 0;
}

// Enables the spare in every pool that has it; only a broken spare can be.
int enable(UnitCtx& c, md_set_hs_params_t* p, md_error_t* ep) {
  bool found = false, broken = false;
  for (auto& [id, pool] : c.units.pools)
    if (Spare* sp = find_spare(pool, p->dev)) {
      found = true;
      broken = broken || sp->state == HSS_BROKEN;
    }
  if (!found) return reply::dev(ep, MDE_DEV_NO_HS, p->dev);
  if (!broken) return reply::dev(ep, MDE_DEV_HS_NOT_BROKEN, p->dev);
  if (p->start_blk < 0 || p->number_blks <= p->start_blk) return reply::sys(ep, ENOSPC);
  for (auto& [id, pool] : c.units.pools)
    if (Spare* sp = find_spare(pool, p->dev); sp != nullptr && sp->state == HSS_BROKEN) {
      mdkey_t key = sp->key;
      *sp = make_spare(p, p->new_dev, key);
    }
  c.changed = true;
  return 0;
}

}  // namespace

int hs_set(void* data) {
  auto* p = static_cast<md_set_hs_params_t*>(data);
  md_error_t* ep = &p->mde;
  set_t setno = p->md_driver.setno;
  if (p->cmd != MD_HS_ENABLE && (HSP_SET(p->hsp_id) != setno || HSP_ID(p->hsp_id) >= kMaxPools))
    return reply::hsp(ep, MDE_HSP_BAD, p->hsp_id);
  if (p->scope > MD_HS_SCOPE_POOL || (p->scope == MD_HS_SCOPE_POOL && p->cmd != MD_HS_ADD && p->cmd != MD_HS_DELETE))
    return reply::nothing(ep, MDE_BAD_HS_OP);
  Limits lim;
  if (int rc = read_limits(lim)) return reply::refuse(rc);
  if (setno >= lim.sets) return reply::hsp(ep, MDE_HSP_BAD, p->hsp_id);
  return with_units(ep, setno, true, [&](UnitCtx& c) {
    switch (p->cmd) {
      case MD_HS_ADD: return add(c, p, ep);
      case MD_HS_DELETE: return remove(c, p, ep);
      case MD_HS_REPLACE: return replace(c, p, ep);
      case MD_HS_ENABLE: return enable(c, p, ep);
      case MD_HS_RENAME: return hs_rename(c, p, ep);
      default: return reply::nothing(ep, MDE_BAD_HS_OP);
    }
  });
}

}  // namespace mddrv
