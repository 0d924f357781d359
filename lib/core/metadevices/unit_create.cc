// The last steps every unit type's create shares: the record handed to the
// driver, and the keys taken back when the create failed.
#include <cstring>

#include "units_internal.h"

namespace mdunits {

minor_t mnum_of(mdname_t* np) {
  minor_t mnum = 0;
  md_error_t e = mdnullerror;
  if (unit_number(np, &mnum, &e) != 0) mdclrerror(&e);
  return mnum;
}

bool is_sp(mdname_t* np) {
  if (!metaismeta(np)) return false;
  md_error_t e = mdnullerror;
  const char* misc = metagetmiscname(np, &e);
  mdclrerror(&e);
  return misc != nullptr && std::strcmp(misc, MD_SP) == 0;
}

int send_create_unit(const char* module, minor_t mnum, void* rec, size_t size, const char* name,
                     md_error_t* ep) {
  md_i_create_unit_t req;
  init_request(req, module, MD_MIN2SET(mnum));
  req.mnum = mnum;
  req.mdp = reinterpret_cast<uintptr_t>(rec);
  req.size = size;
  if (metaioctl(MD_IOC_CREATE_UNIT, &req, &req.mde, name) == 0) return 0;
  mdstealerror(ep, &req.mde);
  return -1;
}

void drop_create_keys(mdsetname_t* sp, mdnamelist_t* keynlp) {
  md_error_t e = mdnullerror;
  del_key_names(sp, keynlp, &e);
  mdclrerror(&e);
}

}  // namespace mdunits
