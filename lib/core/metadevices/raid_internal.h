// Helpers the RAID sources share; not part of the library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

#include "meta_units.h"

namespace raidrec {

// Byte offset of field f of column c in a driver RAID record.
inline size_t col(uint32_t c, size_t f) { return MD_RAID_COLS_OFF + size_t{c} * MD_RAID_COL_SIZE + f; }

// The record's columns fill un_size exactly and there is at least one.
bool layout_ok(const void* rec);

// The slot count given, the sizes of a new RAID's pre-write area and data
// columns from its smallest usable column size, interlace and slot size.
struct PrewriteSizing {
  uint32_t segs_per_col = 0;
  uint32_t pw_count = 0;
  uint32_t pw_size = 0;
};
// False when the columns are too small for the area plus one interlace.
bool size_prewrite(uint64_t usable, uint32_t interlace, uint32_t slot_size, uint32_t nslots, PrewriteSizing& out);

}  // namespace raidrec

namespace raidrec {

// Adds cnp as concatenated column c of the record being built (room for it
// is there; un_ncol counts the columns filled so far): starts, state, its
// data area added to the unit's size, the geometry raised. With
// record_name its name goes into the name space (*keynlpp collects it).
int add_column(mdsetname_t* sp, uint8_t* rec, uint32_t c, mdname_t* cnp, rcs_state_t state, bool record_name,
               const timeval& now, mdnamelist_t** keynlpp, md_error_t* ep);

// A confirmation line on standard output, through the message catalogue.
void say(const char* fmt, const char* a, const char* b = nullptr, const char* c = nullptr);
// The driver record of a RAID, its columns checked to fill it; none with ep
// filled.
void* raid_record(mdsetname_t* sp, mdname_t* np, md_error_t* ep);

}  // namespace raidrec
