// The unit cache: the driver's unit records read with the two-call get
// protocol, the steps every type reader shares, name lists of a module's
// units, freeing and invalidation, and the type-neutral reader.
//
// A reader's record hangs on the drive record of the unit's name and is the
// only copy: every name record of the unit shares it. It lives until the
// name is invalidated; nothing partial is ever stored there.
#include <cstring>
#include <string>
#include <vector>

#include "meta_base.h"
#include "name_syntax.h"
#include "units_internal.h"

namespace mdunits {

int unit_number(mdname_t* np, minor_t* mnump, md_error_t* ep) {
  if (np->dev != MD_NODEV) {
    *mnump = MD_DEV_MINOR(np->dev);
    return 0;
  }
  // A fast-path name has no device number yet; its name tells the unit.
  mdnames::MetaName m;
  md_error_t e = mdnullerror;
  mdsetname_t* sp = nullptr;
  if (np->cname != nullptr && mdnames::parse_metaname(np->cname, m)) sp = metasetname(m.set.c_str(), &e);
  if (sp == nullptr) {
    mdclrerror(&e);
    return mdmderror(ep, MDE_MD_BAD_UNIT, 0, np->cname);
  }
  *mnump = MD_MKMIN(sp->setno, m.unit);
  return 0;
}

// Far above any record of this system's units, far below an allocation
// that hurts: a length the driver answers beyond it is refused.
constexpr uint32_t kMaxRecord = 64U << 20;

void* get_record(const char* module, set_t setno, minor_t id, const char* name, uint32_t* sizep,
                 md_error_t* ep) {
  md_i_get_unit_t req;
  init_request(req, module, setno);
  req.mnum = id;
  if (metaioctl(MD_IOC_GET_UNIT, &req, &req.mde, name) != 0) {
    mdstealerror(ep, &req.mde);
    return nullptr;
  }
  uint32_t size = req.size;
  if (size == 0 || size > kMaxRecord) return mdsyserror(ep, EINVAL, name), nullptr;
  void* buf = Zalloc(size);
  init_request(req, module, setno);
  req.mnum = id;
  req.size = size;
  req.mdp = reinterpret_cast<uintptr_t>(buf);
  if (metaioctl(MD_IOC_GET_UNIT, &req, &req.mde, name) != 0) {
    mdstealerror(ep, &req.mde);
    Free(buf);
    return nullptr;
  }
  *sizep = size;
  return buf;
}

int bad_record(md_error_t* ep, md_md_errno_t code, minor_t mnum, mdname_t* np) {
  return mdmderror(ep, code, mnum, np->cname);
}

mdname_t* key_name(mdsetname_t* sp, mdkey_t key, int fast, md_error_t* ep) {
  mdsetname_t* tsp = sp;
  return metakeyname(&tsp, key, fast, ep);
}

int hsp_name(mdsetname_t* sp, hsp_t id, mdhspname_t** hspnpp, md_error_t* ep) {
  *hspnpp = nullptr;
  if (id == MD_HSP_NONE) return 0;
  mdsetname_t* tsp = sp;
  *hspnpp = metahsphspname(&tsp, id, ep);
  return *hspnpp == nullptr ? -1 : 0;
}

}  // namespace mdunits

using namespace mdunits;

namespace {

md_types_t type_of(const char* module) {
  if (std::strcmp(module, MD_STRIPE) == 0) return MD_TYPE_STRIPE;
  if (std::strcmp(module, MD_MIRROR) == 0) return MD_TYPE_MIRROR;
  if (std::strcmp(module, MD_TRANS) == 0) return MD_TYPE_TRANS;
  if (std::strcmp(module, MD_RAID) == 0) return MD_TYPE_RAID;
  if (std::strcmp(module, MD_SP) == 0) return MD_TYPE_SP;
  return MD_TYPE_NONE;
}

}  // namespace

extern "C" void* meta_get_mdunit(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  (void)sp;
  if (metachkmeta(np, ep) != 0) return nullptr;
  const char* module = metagetmiscname(np, ep);
  if (module == nullptr) return nullptr;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return nullptr;
  uint32_t size = 0;
  void* rec = get_record(module, MD_MIN2SET(mnum), mnum, np->cname, &size, ep);
  if (rec == nullptr) return nullptr;
  // Every later read of the record is bounded by un_size: it must be the
  // length the driver answered and hold at least the common header.
  if (size < MD_UN_HDR_SIZE || md_be32_get(rec, MD_UN_SIZE_OFF) != size) {
    Free(rec);
    mdmderror(ep, MDE_MD_BAD_UNIT, mnum, np->cname);
    return nullptr;
  }
  return rec;
}

extern "C" void* meta_unit_begin(mdsetname_t* sp, mdname_t* np, const char* module, md_md_errno_t wrongtype,
                                 md_common_t** cachedp, md_error_t* ep) {
  // A cached unit of another type is never handed out as this one: the
  // module check below refuses it with the type's error.
  md_common_t* cached = np->drivenamep->unitp;
  *cachedp = cached != nullptr && cached->type == type_of(module) ? cached : nullptr;
  if (*cachedp != nullptr) return nullptr;
  const char* misc = metagetmiscname(np, ep);
  if (misc == nullptr) return nullptr;
  if (std::strcmp(misc, module) != 0) {
    minor_t mnum = 0;
    md_error_t e = mdnullerror;
    if (unit_number(np, &mnum, &e) != 0) mdclrerror(&e);
    mdmderror(ep, wrongtype, mnum, np->cname);
    return nullptr;
  }
  return meta_get_mdunit(sp, np, ep);
}

extern "C" void meta_unit_fill_common(md_common_t* cp, mdname_t* np, const void* rec) {
  cp->name = np;
  cp->type = static_cast<md_types_t>(md_be32_get(rec, MD_UN_TYPE_OFF));
  cp->state = md_be32_get(rec, MD_UN_STATE_OFF);
  cp->capabilities = md_be32_get(rec, MD_UN_CAPABILITIES_OFF);
  cp->parent = md_be32_get(rec, MD_UN_PARENT_OFF);
  cp->size = static_cast<int32_t>(md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF));
  cp->user_flags = md_be32_get(rec, MD_UN_USER_FLAGS_OFF);
}

extern "C" void meta_unit_cache(mdname_t* np, md_common_t* cp) {
  meta_free_unit(np->drivenamep);
  np->drivenamep->unitp = cp;
}

extern "C" int meta_get_names(const char* module, mdsetname_t* sp, mdnamelist_t** nlpp, mdprtopts_t options,
                              md_error_t* ep) {
  // A listing made in the open scan scope is the driver's answer again.
  std::vector<minor_t> listed;
  if (scan_listing(sp->setno, module, listed)) {
    int count = 0;
    for (minor_t found : listed) {
      mdsetname_t* tsp = sp;
      mdname_t* np = metamnumname(&tsp, found, (options & PRT_FAST) != 0, ep);
      if (np == nullptr) {
        metafreenamelist(*nlpp);
        *nlpp = nullptr;
        return -1;
      }
      metanamelist_append(nlpp, np);
      ++count;
    }
    return count;
  }
  // One request answers a chunk of the set's units: a request per unit
  // would make every listing cost as many requests as the set has units.
  constexpr uint32_t kChunk = 1024;
  std::vector<minor_t> chunk(kChunk);
  minor_t want = MD_MKMIN(sp->setno, 0);
  // Appends to the caller's list; a failure frees what this walk added,
  // the caller's list is freed and emptied as the caller's contract says.
  // Appended at a kept end: a set's units are thousands.
  mdnamelist_t** tail = nlpp;
  while (*tail != nullptr) tail = &(*tail)->next;
  int count = 0;
  for (;;) {
    md_i_list_units_t req;
    init_request(req, module, sp->setno);
    req.mnum = want;
    req.count = kChunk;
    req.mdp = reinterpret_cast<uintptr_t>(chunk.data());
    if (metaioctl(MD_IOC_LIST_UNITS, &req, &req.mde, sp->setname) != 0) {
      mdstealerror(ep, &req.mde);
      break;
    }
    // A driver answering more than the room, a unit of another set, or
    // one below the last would overrun, loop or mix sets: refused.
    bool bad = req.count > kChunk || (req.more != 0 && MD_MIN2SET(req.mnum) != sp->setno);
    if (bad) mdmderror(ep, MDE_MD_BAD_UNIT, req.mnum, sp->setname);
    for (uint32_t i = 0; i < req.count && !bad; ++i) {
      minor_t found = chunk[i];
      if (MD_MIN2SET(found) != sp->setno || found < want) {
        mdmderror(ep, MDE_MD_BAD_UNIT, found, sp->setname);
        bad = true;
        break;
      }
      mdsetname_t* tsp = sp;
      mdname_t* np = metamnumname(&tsp, found, (options & PRT_FAST) != 0, ep);
      if (np == nullptr) {
        bad = true;
        break;
      }
      metanamelist_append(tail, np);
      tail = &(*tail)->next;
      listed.push_back(found);
      ++count;
      want = found + 1;
    }
    if (bad) break;
    // Done when the driver says so, or at the set's last unit number.
    if (req.more == 0 || (count > 0 && MD_MIN2UNIT(listed.back()) == MD_MIN2UNIT(~0U))) {
      scan_keep_listing(sp->setno, module, listed);
      return count;
    }
    if (req.count == 0 || req.mnum < want) {
      mdmderror(ep, MDE_MD_BAD_UNIT, req.mnum, sp->setname);
      break;
    }
    want = req.mnum;
  }
  metafreenamelist(*nlpp);
  *nlpp = nullptr;
  return -1;
}

extern "C" int meta_get_stripe_names(mdsetname_t* sp, mdnamelist_t** nlpp, mdprtopts_t options, md_error_t* ep) {
  return meta_get_names(MD_STRIPE, sp, nlpp, options, ep);
}
extern "C" int meta_get_mirror_names(mdsetname_t* sp, mdnamelist_t** nlpp, mdprtopts_t options, md_error_t* ep) {
  return meta_get_names(MD_MIRROR, sp, nlpp, options, ep);
}
extern "C" int meta_get_trans_names(mdsetname_t* sp, mdnamelist_t** nlpp, mdprtopts_t options, md_error_t* ep) {
  return meta_get_names(MD_TRANS, sp, nlpp, options, ep);
}
extern "C" int meta_get_raid_names(mdsetname_t* sp, mdnamelist_t** nlpp, mdprtopts_t options, md_error_t* ep) {
  return meta_get_names(MD_RAID, sp, nlpp, options, ep);
}
extern "C" int meta_get_sp_names(mdsetname_t* sp, mdnamelist_t** nlpp, mdprtopts_t options, md_error_t* ep) {
  return meta_get_names(MD_SP, sp, nlpp, options, ep);
}

extern "C" void meta_free_unit(mddrivename_t* dnp) {
  md_common_t* cp = dnp->unitp;
  dnp->unitp = nullptr;
  if (cp == nullptr) return;
  switch (cp->type) {
    case MD_TYPE_STRIPE:
      meta_free_stripe(reinterpret_cast<md_stripe_t*>(cp));
      break;
    case MD_TYPE_MIRROR:
      meta_free_mirror(reinterpret_cast<md_mirror_t*>(cp));
      break;
    case MD_TYPE_TRANS:
      meta_free_trans(reinterpret_cast<md_trans_t*>(cp));
      break;
    case MD_TYPE_RAID:
      meta_free_raid(reinterpret_cast<md_raid_t*>(cp));
      break;
    case MD_TYPE_SP:
      meta_free_sp(reinterpret_cast<md_sp_t*>(cp));
      break;
    default:
      break;
  }
}

extern "C" void meta_free_mirror(md_mirror_t* mirrorp) { Free(mirrorp); }
extern "C" void meta_free_trans(md_trans_t* transp) { Free(transp); }
extern "C" void meta_free_raid(md_raid_t* raidp) {
  if (raidp == nullptr) return;
  Free(raidp->cols.cols_val);
  Free(raidp);
}
extern "C" void meta_free_sp(md_sp_t* spp) {
  if (spp == nullptr) return;
  Free(spp->extents.extents_val);
  Free(spp);
}

extern "C" void meta_invalidate_name(mdname_t* np) {
  if (np == nullptr) return;
  Free(np->devicesname);
  np->devicesname = nullptr;
  np->key = MD_NOKEY;
  np->end_blk = -1;
  np->start_blk = -1;
  mddrivename_t* dnp = np->drivenamep;
  if (dnp == nullptr) return;
  std::memset(&dnp->geom, 0, sizeof dnp->geom);
  std::memset(&dnp->cinfo, 0, sizeof dnp->cinfo);
  Free(dnp->vtoc.type_name);
  std::memset(&dnp->vtoc, 0, sizeof dnp->vtoc);
  metaflushsidenames(dnp);
  dnp->side_names_key = MD_NOKEY;
  Free(dnp->miscname);
  dnp->miscname = nullptr;
  meta_free_unit(dnp);
}

extern "C" md_common_t* meta_get_unit(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  if (np->drivenamep->unitp != nullptr) return np->drivenamep->unitp;
  if (metachkmeta(np, ep) != 0) return nullptr;
  const char* misc = metagetmiscname(np, ep);
  if (misc == nullptr) return nullptr;
  if (std::strcmp(misc, MD_STRIPE) == 0) return reinterpret_cast<md_common_t*>(meta_get_stripe(sp, np, ep));
  if (std::strcmp(misc, MD_MIRROR) == 0) return reinterpret_cast<md_common_t*>(meta_get_mirror(sp, np, ep));
  if (std::strcmp(misc, MD_TRANS) == 0) return reinterpret_cast<md_common_t*>(meta_get_trans(sp, np, ep));
  if (std::strcmp(misc, MD_RAID) == 0) return reinterpret_cast<md_common_t*>(meta_get_raid(sp, np, ep));
  if (std::strcmp(misc, MD_SP) == 0) return reinterpret_cast<md_common_t*>(meta_get_sp(sp, np, ep));
  minor_t mnum = 0;
  md_error_t e = mdnullerror;
  if (unit_number(np, &mnum, &e) != 0) mdclrerror(&e);
  mdmderror(ep, MDE_MD_UNKNOWN_TYPE, mnum, np->cname);
  return nullptr;
}

extern "C" int meta_isopen(mdname_t* np, md_error_t* ep) {
  md_isopen_t req;
  std::memset(&req, 0, sizeof req);
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  req.dev = np->dev != MD_NODEV ? np->dev : metamakedev(mnum);
  if (metaioctl(MD_IOC_IS_OPEN, &req, &req.mde, np->cname) != 0) return mdstealerror(ep, &req.mde), -1;
  return req.isopen != 0 ? 1 : 0;
}
