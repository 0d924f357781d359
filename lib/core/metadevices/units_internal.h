// Helpers the unit sources share; not part of the library's interface.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "meta_units.h"

namespace mdunits {

// The unit number of a metadevice name: from its device number, or from
// its name when the fast path left that unknown. -1 with ep filled.
int unit_number(mdname_t* np, minor_t* mnump, md_error_t* ep);

// Zeroes a module-framed request and fills its header.
template <typename Block>
void init_request(Block& req, const char* module, set_t setno) {
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.md_driver.md_driver, module, MD_DRIVERNAMELEN - 1);
  req.md_driver.setno = setno;
}

// Sends a unit's hot-spare pool parameters (a stripe's or a RAID's Req) to
// module; the unit's cached records go whatever the answer.
template <typename Req>
int send_hsp_params(const char* module, mdname_t* np, int change_hsp_id, hsp_t hsp_id, md_error_t* ep) {
  minor_t mnum = 0;
  if (metachkmeta(np, ep) != 0 || unit_number(np, &mnum, ep) != 0) return -1;
  Req req;
  init_request(req, module, MD_MIN2SET(mnum));
  req.mnum = mnum;
  req.change_hsp_id = change_hsp_id;
  req.hsp_id = hsp_id;
  int rc = metaioctl(MD_IOC_SET_PARAMS, &req, &req.mde, np->cname);
  if (rc != 0) mdstealerror(ep, &req.mde);
  meta_invalidate_name(np);
  return rc == 0 ? 0 : -1;
}

// The unit number of a metadevice name, 0 when it has none.
minor_t mnum_of(mdname_t* np);
// Whether np is a soft partition (a metadevice of that module).
bool is_sp(mdname_t* np);

// Hands a new unit's record of size bytes to module: 0, or -1 with ep
// filled from the driver's answer.
int send_create_unit(const char* module, minor_t mnum, void* rec, size_t size, const char* name,
                     md_error_t* ep);

// Removes the name-space keys a create entered, after the create failed;
// errors of the removal are dropped (the create's error is the answer).
void drop_create_keys(mdsetname_t* sp, mdnamelist_t* keynlp);

// The driver's record of unit or pool id of module, by the two-call get
// protocol: newly allocated (Free it), its length in *sizep; none with ep
// filled. name names the errors.
void* get_record(const char* module, set_t setno, minor_t id, const char* name, uint32_t* sizep,
                 md_error_t* ep);

// The record's un_size, which meta_get_mdunit checked against the driver's
// answer: the bound for every read of the record's body.
inline uint32_t record_size(const void* rec) { return md_be32_get(rec, MD_UN_SIZE_OFF); }

// True if width bytes at off lie inside the record.
inline bool record_has(const void* rec, uint64_t off, uint64_t width) {
  return off + width <= record_size(rec);
}

// The type-specific body of a record read from the driver is malformed.
int bad_record(md_error_t* ep, md_md_errno_t code, minor_t mnum, mdname_t* np);

// The name record of a name-space key (metakeyname on a copy of sp).
mdname_t* key_name(mdsetname_t* sp, mdkey_t key, int fast, md_error_t* ep);

// A pool name from its id; none, without an error, for MD_HSP_NONE.
int hsp_name(mdsetname_t* sp, hsp_t id, mdhspname_t** hspnpp, md_error_t* ep);

// The start of a configuration line: the new unit's name (a metadevice not
// set up yet), then the lock and this host's ownership of the set unless
// CMD_NOLOCK. The name record, with argc and argv moved past the name and
// *unamep the name as given; none with ep filled.
mdname_t* init_line_unit(mdsetname_t** spp, int& argc, char**& argv, mdcmdopts_t options, const char** unamep,
                         md_error_t* ep);

// Whether blocks slblk to slblk + nblks of np meet one of a unit's
// components on the same drive (where names the unit in the error): 0, or
// -1 with ep filled.
int check_in_components(const char* where, mdname_t* np, md_daddr_t slblk, md_daddr_t nblks,
                        const std::vector<mdname_t*>& comps, md_error_t* ep);

// printf to a report; false after a write failure, with ep filled.
struct ReportOut {
  FILE* fp;
  const char* fname;
  md_error_t* ep;
  bool ok = true;
  void operator()(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace mdunits

namespace mdunits {

// What the in-use scans of one check learn about the set: the unit listings
// of each module and the identities of the drives behind the components. A
// check of a device walks every unit of the set, and the checks of one
// create do so per component; while a scope is open the walks after the
// first ask neither the driver nor the disks again. Scopes nest: what was
// learnt goes when the outermost closes. A scope spans checks only, never a
// change: nothing learnt before a change is used after it.
class ScanScope {
 public:
  ScanScope();
  ~ScanScope();
  ScanScope(const ScanScope&) = delete;
  ScanScope& operator=(const ScanScope&) = delete;
};

// The unit numbers meta_get_names listed for (set, module) in the open
// scope: false when there is no scope or nothing listed yet.
bool scan_listing(set_t setno, const char* module, std::vector<minor_t>& out);
// Keeps a listing for the open scope (none: nothing kept).
void scan_keep_listing(set_t setno, const char* module, const std::vector<minor_t>& units);

// A drive identity asked in the open scope: found is false when the path
// was not asked yet (or no scope is open); else ok tells whether the path
// had an identity, and id holds it.
struct ScanDriveId {
  bool found = false;
  bool ok = false;
  bool opens = false;  // the path opened at all
  std::string id;
};
ScanDriveId scan_drive_id(const char* path);
void scan_keep_drive_id(const char* path, const ScanDriveId& known);

}  // namespace mdunits
