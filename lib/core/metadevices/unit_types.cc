// Trans devices, RAID devices and soft partitions as far as the
// generic operations reach them before their own modules land: readers of
// the common header, name walks, clearing through the driver, and a clear
// refusal for what only the type's own code can do (create, print).
#include <cstring>

#include "meta_base.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

// Reader steps 1 to 5 and 8 for a type whose own fields come later.
template <typename T>
T* read_header(mdsetname_t* sp, mdname_t* np, const char* module, md_md_errno_t wrongtype, md_error_t* ep) {
  md_common_t* cached = nullptr;
  void* rec = meta_unit_begin(sp, np, module, wrongtype, &cached, ep);
  if (cached != nullptr) return reinterpret_cast<T*>(cached);
  if (rec == nullptr) return nullptr;
  T* up = static_cast<T*>(Zalloc(sizeof(T)));
  meta_unit_fill_common(&up->common, np, rec);
  Free(rec);
  meta_unit_cache(np, &up->common);
  return up;
}

int unknown(mdname_t* np, md_error_t* ep) {
  minor_t mnum = 0;
  md_error_t e = mdnullerror;
  if (unit_number(np, &mnum, &e) != 0) mdclrerror(&e);
  return mdmderror(ep, MDE_MD_UNKNOWN_TYPE, mnum, np->cname);
}

int unknown_line(mdsetname_t** spp, char* argv[], md_error_t* ep) {
  mdname_t* np = metaname(spp, argv[0], ep);
  return np == nullptr ? -1 : unknown(np, ep);
}

// Clears one unit of any type: refused while a parent uses it.
int reset_one(mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, md_error_t* ep) {
  md_common_t* cp = meta_get_unit(sp, np, ep);
  if (cp == nullptr) return -1;
  if (cp->parent != MD_NO_PARENT) {
    minor_t mnum = 0;
    if (unit_number(np, &mnum, ep) != 0) return -1;
    return mdmderror(ep, MDE_MD_IN_USE, mnum, np->cname);
  }
  int rc = meta_reset(sp, np, options, ep);
  meta_invalidate_name(np);
  return rc;
}

// With a name: that unit; without: every unit of the module, stopping at
// the first failure.
int reset_module(const char* module, mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, md_error_t* ep) {
  if (np != nullptr) return reset_one(sp, np, options, ep);
  mdnamelist_t* nlp = nullptr;
  if (meta_get_names(module, sp, &nlp, 0, ep) < 0) return -1;
  int rc = 0;
  for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) rc = reset_one(sp, p->namep, options, ep);
  metafreenamelist(nlp);
  return rc;
}

// Without a name every unit of the module; a unit itself cannot be shown
// before the type's report exists.
int print_module(const char* module, mdsetname_t* sp, mdname_t* np, mdprtopts_t options, md_error_t* ep) {
  if (np != nullptr) return unknown(np, ep);
  mdnamelist_t* nlp = nullptr;
  int n = meta_get_names(module, sp, &nlp, options, ep);
  if (n < 0) return -1;
  int rc = nlp != nullptr ? unknown(nlp->namep, ep) : 0;
  metafreenamelist(nlp);
  return rc;
}

}  // namespace

extern "C" md_trans_t* meta_get_trans_common(mdsetname_t* sp, mdname_t* np, int, md_error_t* ep) {
  return read_header<md_trans_t>(sp, np, MD_TRANS, MDE_MD_NOT_TRANS, ep);
}
extern "C" md_trans_t* meta_get_trans(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  return meta_get_trans_common(sp, np, 0, ep);
}
extern "C" md_raid_t* meta_get_raid_common(mdsetname_t* sp, mdname_t* np, int, md_error_t* ep) {
  return read_header<md_raid_t>(sp, np, MD_RAID, MDE_MD_NOT_RAID, ep);
}
extern "C" md_raid_t* meta_get_raid(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  return meta_get_raid_common(sp, np, 0, ep);
}
extern "C" md_sp_t* meta_get_sp_common(mdsetname_t* sp, mdname_t* np, int, md_error_t* ep) {
  // A cached unit of another type is no soft partition, and no error.
  md_common_t* cached = np->drivenamep->unitp;
  if (cached != nullptr) return cached->type == MD_TYPE_SP ? reinterpret_cast<md_sp_t*>(cached) : nullptr;
  return read_header<md_sp_t>(sp, np, MD_SP, MDE_MD_NOT_SP, ep);
}
extern "C" md_sp_t* meta_get_sp(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  return meta_get_sp_common(sp, np, 0, ep);
}

extern "C" int meta_init_trans(mdsetname_t** spp, int, char* argv[], mdcmdopts_t, md_error_t* ep) {
  return unknown_line(spp, argv, ep);
}
extern "C" int meta_init_raid(mdsetname_t** spp, int, char* argv[], mdcmdopts_t, md_error_t* ep) {
  return unknown_line(spp, argv, ep);
}
extern "C" int meta_init_sp(mdsetname_t** spp, int, char* argv[], mdcmdopts_t, md_error_t* ep) {
  return unknown_line(spp, argv, ep);
}

extern "C" int meta_trans_reset(mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, md_error_t* ep) {
  return reset_module(MD_TRANS, sp, np, options, ep);
}
extern "C" int meta_raid_reset(mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, md_error_t* ep) {
  return reset_module(MD_RAID, sp, np, options, ep);
}
extern "C" int meta_sp_reset(mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, md_error_t* ep) {
  return reset_module(MD_SP, sp, np, options, ep);
}

extern "C" int meta_raid_print(mdsetname_t* sp, mdname_t* np, const char*, FILE*, mdprtopts_t options,
                               md_error_t* ep) {
  return print_module(MD_RAID, sp, np, options, ep);
}
extern "C" int meta_trans_print(mdsetname_t* sp, mdname_t* np, const char*, FILE*, mdprtopts_t options,
                                mdnamelist_t**, md_error_t* ep) {
  return print_module(MD_TRANS, sp, np, options, ep);
}
extern "C" int meta_sp_print(mdsetname_t* sp, mdname_t* np, const char*, FILE*, mdprtopts_t options,
                             md_error_t* ep) {
  return print_module(MD_SP, sp, np, options, ep);
}
extern "C" int meta_logs_print(mdsetname_t*, mdnamelist_t* lognlp, const char*, FILE*, mdprtopts_t,
                               md_error_t* ep) {
  // Logs are collected only from trans units, which cannot be read yet.
  return lognlp != nullptr ? unknown(lognlp->namep, ep) : 0;
}
