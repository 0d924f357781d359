// Trans devices: a configuration line parsed into an in-core trans unit,
// the checks of master and log, and the driver record built from them.
//
// Nothing reaches the driver before every check has passed; names entered
// in the name space for a create that then fails are removed again.
#include <libintl.h>
#include <sys/time.h>

#include <mount_table.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "meta_base.h"
#include "trans_internal.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

const char* module_of(mdname_t* np) {
  md_error_t e = mdnullerror;
  const char* misc = metagetmiscname(np, &e);
  mdclrerror(&e);
  return misc;
}

// A metadevice that may go under a trans unit: a soft partition with no
// parent; any other unit that may take a parent and has none (or, for a
// log, is already shared).
int check_meta_below(mdsetname_t* sp, mdname_t* np, bool log, md_error_t* ep) {
  md_common_t* cp = meta_get_unit(sp, np, ep);
  if (cp == nullptr) return -1;
  const char* misc = module_of(np);
  bool ok;
  if (misc != nullptr && std::strcmp(misc, MD_SP) == 0)
    ok = cp->parent == MD_NO_PARENT;
  else
    ok = (cp->capabilities & MD_CAN_PARENT) != 0 &&
         (cp->parent == MD_NO_PARENT || (log && cp->parent == MD_MULTI_PARENT));
  return ok ? 0 : mdmderror(ep, MDE_MD_BAD_UNIT, mnum_of(np), np->cname);
}

// Largest transfer of a metadevice log: the driver moves a unit's I/O in
// pieces of at most this many blocks.
constexpr uint32_t kMetaMaxTransfer = 256;

// What a metadevice below reports of itself: geometry and label flag from
// its driver record (a unit has no disk label or controller of its own).
int unit_geom(mdsetname_t* sp, mdname_t* np, mdgeom_t* geom, md_daddr_t* label, md_error_t* ep) {
  void* rec = meta_get_mdunit(sp, np, ep);
  if (rec == nullptr) return -1;
  *geom = mdgeom_t{};
  geom->nhead = md_be16_get(rec, MD_UN_NHEAD_OFF);
  geom->nsect = md_be16_get(rec, MD_UN_NSECT_OFF);
  geom->rpm = md_be16_get(rec, MD_UN_RPM_OFF);
  geom->write_reinstruct = md_be16_get(rec, MD_UN_WR_REINSTRUCT_OFF);
  geom->read_reinstruct = md_be16_get(rec, MD_UN_RD_REINSTRUCT_OFF);
  *label = (md_be16_get(rec, MD_UN_FLAG_OFF) & MD_UN_LABELED) != 0 ? 1 : 0;
  Free(rec);
  return 0;
}

// Blocks of a device: a slice's size from its label, a unit's usable size.
md_daddr_t dev_size(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  if (!metaismeta(np)) return metagetsize(np, ep);
  md_common_t* cp = meta_get_unit(sp, np, ep);
  return cp == nullptr ? -1 : cp->size;
}

}  // namespace

namespace mdunits {

bool trans_log_area(int64_t size, int64_t start, uint32_t maxtransfer, LogArea* out, int* err) {
  if (size - start < MD_TRANS_LOG_MIN_AREA) {
    *err = ENOSPC;
    return false;
  }
  if (maxtransfer == 0) {
    *err = EINVAL;
    return false;
  }
  LogArea a;
  a.maxtransfer = maxtransfer;
  a.start = static_cast<uint32_t>(start + MD_TRANS_LOG_SKIP);
  a.data_start = a.start + maxtransfer;
  // The reserved blocks can leave no room: an unsigned difference that
  // wraps would claim the largest log, so none is left then.
  int64_t data = size - static_cast<int64_t>(a.data_start);
  if (data <= 0) {
    *err = ENOSPC;
    return false;
  }
  a.size = data > MD_TRANS_LOG_MAX_DATA ? MD_TRANS_LOG_MAX_DATA : static_cast<uint32_t>(data);
  a.area = static_cast<uint32_t>(size - start);
  a.bytes = a.size * MD_TRANS_LOG_BLOCK_BYTES;
  *out = a;
  return true;
}

int trans_fill_log(mdsetname_t* sp, uint8_t* rec, mdname_t* lognp, bool record_name, mdnamelist_t** keynlpp,
                   md_error_t* ep) {
  if (lognp == nullptr) {
    md_be32_put(rec, MD_TRANS_FLAGS_OFF, md_be32_get(rec, MD_TRANS_FLAGS_OFF) | TRANS_DETACHED);
    return 0;
  }
  md_daddr_t size = dev_size(sp, lognp, ep);
  if (size < 0) return -1;
  // The slice's own start: a log already read in remembers its data start
  // instead, and a second unit on a shared log must get the same area.
  md_daddr_t known = lognp->start_blk;
  lognp->start_blk = -1;
  md_daddr_t start = metaismeta(lognp) ? 0 : metagetstart(sp, lognp, ep);
  if (known >= 0) lognp->start_blk = known;
  if (start < 0) return -1;
  uint32_t maxtransfer = kMetaMaxTransfer;
  if (!metaismeta(lognp)) {
    mdcinfo_t* cinfo = metagetcinfo(lognp, ep);
    if (cinfo == nullptr) return -1;
    maxtransfer = cinfo->maxtransfer;
  }
  LogArea a;
  int err = 0;
  if (!trans_log_area(size, start, maxtransfer, &a, &err)) return mdsyserror(ep, err, lognp->cname);
  struct timeval now;
  gettimeofday(&now, nullptr);
  md_be32_put(rec, MD_TRANS_L_TIMESTAMP_OFF, static_cast<uint32_t>(now.tv_sec));
  md_be32_put(rec, MD_TRANS_L_TIMESTAMP_OFF + 4, static_cast<uint32_t>(now.tv_usec));
  if (record_name && add_key_name(sp, lognp, keynlpp, ep) != 0) return -1;
  md_be32_put(rec, MD_TRANS_L_KEY_OFF, lognp->key);
  md_be32_put(rec, MD_TRANS_L_MAXTRANSFER_OFF, a.maxtransfer);
  md_be32_put(rec, MD_TRANS_L_START_OFF, a.start);
  md_be32_put(rec, MD_TRANS_L_DATA_START_OFF, a.data_start);
  md_be32_put(rec, MD_TRANS_L_SIZE_OFF, a.size);
  md_be32_put(rec, MD_TRANS_L_AREA_OFF, a.area);
  md_be32_put(rec, MD_TRANS_L_BYTES_OFF, a.bytes);
  return 0;
}

int trans_mount_point(mdname_t* np, std::string* mountp, md_error_t* ep) {
  mountp->clear();
  std::string bname = np->bname != nullptr ? np->bname : "";
  if (bname.empty()) {
    // Rebuilt from the unit's name: the set's block directory and the unit.
    mdsetname_t* sp = nullptr;
    md_error_t e = mdnullerror;
    mdname_t* again = metaname(&sp, np->cname, &e);
    mdclrerror(&e);
    if (again != nullptr && again->bname != nullptr) bname = again->bname;
  }
  mnttab_entry_t ent;
  int found = mnttab_find_special(bname.c_str(), &ent);
  if (found < 0) {
    // Without a readable table nothing is taken as mounted.
    if (errno == ENOENT || errno == EACCES) return 0;
    return mdsyserror(ep, errno, MNTTAB_PATH);
  }
  if (found > 0) *mountp = ent.mnt_mountp;
  return 0;
}

}  // namespace mdunits

extern "C" int meta_check_master(mdsetname_t* sp, mdname_t* np, int force, md_error_t* ep) {
  if (metachkdisk(np, ep) != 0) return -1;
  if (!force && meta_check_mounted(sp, np, ep) != 0) return -1;
  if (meta_check_swapped(sp, np, ep) != 0 || meta_check_inset(sp, np, ep) != 0) return -1;
  if (metaismeta(np)) return check_meta_below(sp, np, false, ep);
  return meta_check_inmeta(sp, np, 0, 0, -1, ep);
}

extern "C" int meta_check_log(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  if (metachkdisk(np, ep) != 0) return -1;
  if (meta_check_mounted(sp, np, ep) != 0 || meta_check_swapped(sp, np, ep) != 0 ||
      meta_check_inset(sp, np, ep) != 0)
    return -1;
  if (metaismeta(np)) return check_meta_below(sp, np, true, ep);
  return meta_check_inmeta(sp, np, 0x1 | 0x4, 0, -1, ep);
}

extern "C" int meta_check_trans(mdsetname_t* sp, md_trans_t* transp, mdcmdopts_t options, md_error_t* ep) {
  mdname_t* np = transp->common.name;
  mdname_t* master = transp->master_name;
  mdname_t* log = transp->log_name;
  if (master == nullptr) return mdmderror(ep, MDE_MD_BAD_TRANS, mnum_of(np), np->cname);
  if ((options & CMD_DOIT) != 0) {
    if (meta_check_master(sp, master, (options & CMD_FORCE) != 0, ep) != 0) return -1;
    md_daddr_t size = dev_size(sp, master, ep);
    if (size < 0) return -1;
    if (size < 1) return mdsyserror(ep, ENOSPC, master->cname);
    if (log != nullptr) {
      if (meta_check_log(sp, log, ep) != 0) return -1;
      md_daddr_t lsize = dev_size(sp, log, ep);
      if (lsize < 0) return -1;
      if (lsize < 1) return mdsyserror(ep, ENOSPC, log->cname);
    }
  }
  // Two units share no blocks; a slice and a unit neither.
  if (log != nullptr && !metaismeta(master) && !metaismeta(log) &&
      meta_check_overlap(np->cname, master, 0, -1, log, 0, -1, ep) != 0)
    return -1;
  if (log != nullptr && master->dev == log->dev)
    return mduseerror(ep, MDE_USE_REPEATED, log->dev, np->cname, log->cname);
  return 0;
}

extern "C" int meta_create_trans(mdsetname_t* sp, md_trans_t* transp, mdcmdopts_t options, md_error_t* ep) {
  if (meta_check_trans(sp, transp, options, ep) != 0) return -1;
  mdname_t* np = transp->common.name;
  mdname_t* master = transp->master_name;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  auto* rec = static_cast<uint8_t*>(Zalloc(MD_TRANS_REC_SIZE));
  mdnamelist_t* keynlp = nullptr;
  bool doit = (options & CMD_DOIT) != 0;
  int rc = 0;
  md_daddr_t msize = dev_size(sp, master, ep);
  md_daddr_t label = -1;
  mdgeom_t unitgeom{};
  mdgeom_t* geom = nullptr;
  if (msize >= 0 && metaismeta(master)) {
    if (unit_geom(sp, master, &unitgeom, &label, ep) == 0) geom = &unitgeom;
  } else if (msize >= 0) {
    label = metagetlabel(master, ep);
    geom = label < 0 ? nullptr : metagetgeom(master, ep);
  }
  if (geom == nullptr) rc = -1;
  if (rc == 0 && doit && add_key_name(sp, master, &keynlp, ep) != 0) rc = -1;
  if (rc == 0) {
    md_be32_put(rec, MD_TRANS_M_KEY_OFF, master->key);
    md_be32_put(rec, MD_TRANS_M_DEV_OFF, master->dev);
    struct timeval now;
    gettimeofday(&now, nullptr);
    md_be32_put(rec, MD_TRANS_TIMESTAMP_OFF, static_cast<uint32_t>(now.tv_sec));
    md_be32_put(rec, MD_TRANS_TIMESTAMP_OFF + 4, static_cast<uint32_t>(now.tv_usec));
    rc = trans_fill_log(sp, rec, transp->log_name, doit, &keynlp, ep);
  }
  if (rc == 0) {
    md_be32_put(rec, MD_UN_TYPE_OFF, MD_TYPE_TRANS);
    md_be32_put(rec, MD_UN_SELF_ID_OFF, mnum);
    md_be32_put(rec, MD_UN_ACTUAL_BLOCKS_OFF, static_cast<uint32_t>(msize));
    if (label > 0) md_be16_put(rec, MD_UN_FLAG_OFF, MD_UN_LABELED);
    md_be32_put(rec, MD_UN_SIZE_OFF, MD_TRANS_REC_SIZE);
    meta_setup_geom(rec, geom, geom->write_reinstruct, geom->read_reinstruct, 0);
    if ((options & CMD_UPDATE) != 0) {
      transp->common.size = static_cast<int32_t>(md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF));
      transp->log_size = static_cast<int32_t>(md_be32_get(rec, MD_TRANS_L_SIZE_OFF));
    }
  }
  if (rc == 0 && doit) {
    rc = send_create_unit(MD_TRANS, mnum, rec, MD_TRANS_REC_SIZE, np->cname, ep);
  }
  Free(rec);
  if (rc != 0) {
    drop_create_keys(sp, keynlp);
  } else if (doit) {
    meta_invalidate_name(master);
    if (transp->log_name != nullptr) meta_invalidate_name(transp->log_name);
    meta_invalidate_name(np);
  }
  metafreenamelist(keynlp);
  return rc;
}

extern "C" int meta_init_trans(mdsetname_t** spp, int argc, char* argv[], mdcmdopts_t options, md_error_t* ep) {
  const char* uname = nullptr;
  mdname_t* np = init_line_unit(spp, argc, argv, options, &uname, ep);
  if (np == nullptr) return -1;
  if (argc <= 0 || std::strcmp(argv[0], "-t") != 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
  --argc, ++argv;
  if (argc > 0 && argv[0][0] == '-') return meta_cook_syntax(ep, MDE_BAD_OPTION, uname, argc, argv);
  if (argc <= 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
  md_trans_t trans{};
  trans.common.name = np;
  trans.common.type = MD_TYPE_TRANS;
  trans.master_name = metaname(spp, argv[0], ep);
  if (trans.master_name == nullptr) return -1;
  --argc, ++argv;
  if (argc > 0) {
    trans.log_name = metaname(spp, argv[0], ep);
    if (trans.log_name == nullptr) return -1;
    --argc, ++argv;
  }
  if (argc > 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
  if (meta_create_trans(*spp, &trans, options, ep) != 0) return -1;
  if ((options & CMD_PRINT) != 0) {
    std::printf(dgettext(TEXT_DOMAIN, "%s: Trans is setup\n"), np->cname);
    std::fflush(stdout);
  }
  return 0;
}
