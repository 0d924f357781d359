// What the trans sources share; not part of the library's interface.
#pragma once

#include <cstdint>
#include <string>

#include "meta_units.h"

namespace mdunits {

// The mount point of the file system on the metadevice np ("" when none is
// mounted or there is no mount table). 0, or -1 with ep filled.
int trans_mount_point(mdname_t* np, std::string* mountp, md_error_t* ep);

// Fills the log fields of a trans driver record (rec, MD_TRANS_REC_SIZE
// bytes) for lognp, or marks the record detached when lognp is none. With
// record_name the log's name is entered in the name space and appended to
// *keynlpp. 0, or -1 with ep filled.
int trans_fill_log(mdsetname_t* sp, uint8_t* rec, mdname_t* lognp, bool record_name, mdnamelist_t** keynlpp,
                   md_error_t* ep);

// The log-area arithmetic on a slice of size blocks from start on with the
// given largest transfer: the record's log fields. False with *err (ENOSPC,
// EINVAL) when the slice cannot hold a log.
struct LogArea {
  uint32_t start = 0, data_start = 0, size = 0, area = 0, bytes = 0, maxtransfer = 0;
};
bool trans_log_area(int64_t size, int64_t start, uint32_t maxtransfer, LogArea* out, int* err);

}  // namespace mdunits
