// Request dispatch of the stand-in driver: injected faults first, then one
// handler per request.
#include "dispatch.h"
#include "raid_module.h"

#include <cerrno>
#include <string>
#include <vector>

#include "mddb.h"
#include "mddrv_ctl.h"
#include "medtab.h"
#include <metadisk.h>
#include "namespace.h"
#include "notify.h"
#include "sp_unit.h"
#include "mirror_handlers.h"
#include "unit_handlers.h"
#include "trans_model.h"
#include "userrec.h"

namespace mddrv {
namespace {

int refuse(int err) {
  errno = err;
  return -1;
}

// Where the driver's error record sits in a block of this framing.
md_error_t* error_record_of(const Request& r, void* data) {
  switch (r.framing) {
    case Framing::Module:
      // The notification block is laid out byte for byte and has no room
      // for a record: its refusals are errno.
      if (r.code == MD_IOC_NOTIFY) return nullptr;
      return &static_cast<md_i_mhdr_t*>(data)->mde;
    case Framing::Record: return &static_cast<md_i_rhdr_t*>(data)->mde;
    case Framing::Value: break;
  }
  return nullptr;
}

// Fills in class, code and arm the way the driver reports an error; the
// strings of the record are the library's to fill.
void fill_error_record(md_error_t* ep, const Fault& f) {
  md_error_info_t& info = ep->info;
  ep->errclass = static_cast<md_errclass_t>(f.errclass);
  info.void_error.errnum = static_cast<md_void_errno_t>(f.errnum);  // every arm starts with the code
  switch (f.errclass) {
    case MDEC_DEV: info.dev_error.dev = f.arm[0]; break;
    case MDEC_USE: info.use_error.dev = f.arm[0]; break;
    case MDEC_MD: info.md_error.mnum = f.arm[0]; break;
    case MDEC_COMP:
      info.comp_error.comp.mnum = f.arm[0];
      info.comp_error.comp.dev = f.arm[1];
      break;
    case MDEC_HSP: info.hsp_error.hsp = f.arm[0]; break;
    case MDEC_HS:
      info.hs_error.hs.hsp = f.arm[0];
      info.hs_error.hs.dev = f.arm[1];
      break;
    case MDEC_MDDB:
      info.mddb_error.mnum = f.arm[0];
      info.mddb_error.setno = f.arm[1];
      info.mddb_error.size = f.arm[2];
      break;
    case MDEC_DS: info.ds_error.setno = f.arm[0]; break;
    default: break;
  }
}

// Answers r from an injected fault. True when one applied (result in rc).
bool apply_fault(const Request& r, void* data, int& rc) {
  std::vector<Fault> faults;
  if (int err = read_faults(faults)) {
    rc = refuse(err);
    return true;
  }
  for (const Fault& f : faults) {
    if (f.cmd != r.code) continue;
    switch (f.kind) {
      case FaultKind::Refuse: rc = refuse(static_cast<int>(f.value)); return true;
      case FaultKind::Version:
        *static_cast<md_i_version_t*>(data) = static_cast<md_i_version_t>(f.value);
        rc = 0;
        return true;
      case FaultKind::ErrorRecord: {
        md_error_t* ep = error_record_of(r, data);
        if (ep == nullptr) {
          rc = refuse(EIO);
          return true;
        }
        fill_error_record(ep, f);
        rc = 0;
        return true;
      }
    }
  }
  return false;
}

int ioc_version(void* data) {
  *static_cast<md_i_version_t*>(data) = MD_IOCTL_VERSION;
  return 0;
}

template <typename Block>
int answer_limit(void* data, unsigned long Limits::*field) {
  Limits l;
  if (int err = read_limits(l)) return refuse(err);
  *static_cast<Block*>(data) = static_cast<Block>(l.*field);
  return 0;
}

}  // namespace

int dispatch_request(const Request& r, void* data) {
  int rc = 0;
  if (apply_fault(r, data, rc)) return rc;
  switch (r.code) {
    case MD_IOC_VERSION: return ioc_version(data);
    case MD_IOC_MAX_UNITS: return answer_limit<md_i_max_units_t>(data, &Limits::units);
    case MD_IOC_MAX_SETS: return answer_limit<md_i_max_sets_t>(data, &Limits::sets);
    case MD_IOC_MAX_MEDS: return answer_limit<md_i_max_meds_t>(data, &Limits::meds);
    case MD_DB_ATTACH_DEV:
    case MD_DB_DETACH_DEV:
    case MD_DB_GET_DEV:
    case MD_DB_ENDDEV:
    case MD_DB_SET_LOCATION:
    case MD_DB_ADD_SIDENAME:
    case MD_DB_DEL_SIDENAME:
    case MD_DB_GETOPTLOC: return mddb_request(r.code, data);
    case MD_IOC_ADD_NAME:
    case MD_IOC_GET_NAME:
    case MD_IOC_REMOVE_NAME:
    case MD_IOC_NEXT_KEY:
    case MD_IOC_ADD_NAMES: return name_request(r, data);
    case MD_IOC_GET_MODULE: return get_module(data);
    case MD_DB_RECORD_REQ: return user_record_request(data);
    case MD_DB_QUERY_OWNER: return query_owner(data);
    case MD_DB_TAKE_SET: return take_set(data);
    case MD_DB_RELEASE_SET: return release_set(data);
    case MD_DB_NEXT_TAG: return next_tag(data);
    case MD_IOC_CREATE_UNIT: return create_unit(data);
    case MD_IOC_GET_UNIT: return get_unit(data);
    case MD_IOC_NEXT_UNIT: return next_unit(data);
    case MD_IOC_LIST_UNITS: return list_units(data);
    case MD_IOC_CLEAR_UNIT: return clear_unit(data);
    case MD_IOC_GROW_UNIT: return grow_unit(data);
    case MD_IOC_SET_PARAMS: return set_params(data);
    case MD_IOC_REPLACE_COMP: return replace_comp(data);
    case MD_IOC_RESYNC_STATUS: return resync_status(data);
    case MD_IOC_IS_OPEN: return is_open(data);
    case MD_IOC_GET_DEVS: return get_devs(data);
    case MD_IOC_TRANS_ATTACH: return trans_attach(data);
    case MD_IOC_TRANS_DETACH: return trans_detach(data);
    case MD_IOC_REGEN: return raid_regen(data);
    case MD_IOC_ONLINE_SUB: return mirror_online(data);
    case MD_IOC_OFFLINE_SUB: return mirror_offline(data);
    case MD_IOC_ATTACH_SUB: return mirror_attach(data);
    case MD_IOC_DETACH_SUB: return mirror_detach(data);
    case MD_IOC_HS_SET:  // shares its code with the soft-partition module's status request
      if (r.module != nullptr && std::string(r.module) == MD_HOTSPARES) return hs_set(data);
      if (r.module != nullptr && std::string(r.module) == MD_SP)
        return sp_set_status(static_cast<md_sp_statusset_t*>(data));
      return refuse(ENOTTY);
    case MD_IOC_HS_GET: return hs_get(data);
    case MD_IOC_NOTIFY: return notify_request(data);
    case MD_IOC_MED_TABLE_SIZE:
    case MD_IOC_GET_MED_TABLE:
    case MD_IOC_SET_MED_TABLE: return med_table_request(r.code, data);
    default:
      // Known to the driver but not carried out by this stand-in.
      return refuse(ENOTTY);
  }
}

}  // namespace mddrv
