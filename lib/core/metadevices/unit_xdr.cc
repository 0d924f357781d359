// The exchange form of the unit records: fields in record order, name
// records as optional objects, counted arrays with xdr_array.
#include <cstdlib>
#include <cstring>

#include "meta_units.h"

namespace {

// xdr_array allocates the whole array from the count before it decodes an
// element, so a count from a peer is bounded: far above any real unit (a
// soft partition of a million extents), far below an allocation that hurts.
constexpr u_int kMaxElements = 1U << 20;

// A 32-bit signed field of a record, whatever its declared type.
bool_t xdr_i32(XDR* xdrs, int32_t* p) { return xdr_int(xdrs, p); }
bool_t xdr_u32(XDR* xdrs, uint32_t* p) { return xdr_u_int(xdrs, p); }

// Enumerations travel as 4-byte enums.
template <typename E>
bool_t xdr_enum_of(XDR* xdrs, E* p) {
  // The cast below lets xdr_enum read and write through E's storage; with a narrower E it would
  // touch neighbouring fields, so a size mismatch stops the build.
  static_assert(sizeof(E) == sizeof(enum_t), "enumeration width");
  return xdr_enum(xdrs, reinterpret_cast<enum_t*>(p));
}

// A null name travels as a false flag alone. Decoding allocates a new record for a null pointer,
// so two fields that shared one name come out as two copies. XDR_FREE releases the name record
// too, which suits decoded records but not units whose names are shared with the drive record's
// cache.
bool_t xdr_name(XDR* xdrs, mdname_t** npp) {
  return xdr_pointer(xdrs, reinterpret_cast<char**>(npp), sizeof(mdname_t),
                     reinterpret_cast<xdrproc_t>(xdr_mdname_t));
}

bool_t xdr_hspname(XDR* xdrs, mdhspname_t** hpp) {
  return xdr_pointer(xdrs, reinterpret_cast<char**>(hpp), sizeof(mdhspname_t),
                     reinterpret_cast<xdrproc_t>(xdr_mdhspname_t));
}

// Seconds come first, then microseconds, 4 bytes each.
bool_t xdr_stamp(XDR* xdrs, md_timestamp_t* tp) {
  return xdr_i32(xdrs, &tp->tv_sec) && xdr_i32(xdrs, &tp->tv_usec);
}

// Decoding grows the array as elements arrive instead of allocating what
// the count claims: a few bytes from a peer that announce a million elements
// cost no more than the elements actually sent. What was decoded when a
// decode fails stays counted in *lenp, so that xdr_free frees it.
template <typename T>
bool_t xdr_counted(XDR* xdrs, T** valp, u_int* lenp, bool_t (*elem)(XDR*, T*)) {
  // Encoding and freeing keep to xdr_array, so the decoder below must read the same form: a count,
  // then the elements. Freeing through it also releases what the elements own and then the array,
  // which is why the decoder allocates with realloc.
  if (xdrs->x_op != XDR_DECODE)
    return xdr_array(xdrs, reinterpret_cast<char**>(valp), lenp, kMaxElements, sizeof(T),
                     reinterpret_cast<xdrproc_t>(elem));
  u_int count = 0;
  // The count goes into a local first, so a refused count leaves the caller's length untouched.
  // Exactly kMaxElements still passes, and zero succeeds with a null array.
  if (!xdr_u_int(xdrs, &count) || count > kMaxElements) return FALSE;
  T* arr = *valp;
  // The caller must therefore zero a record before decoding into it.
  if (arr != nullptr) return FALSE;  // decoding into an array already there: not how records are read
  *lenp = 0;
  u_int room = 0;
  for (u_int i = 0; i < count; ++i) {
    if (i == room) {
      // Room starts at 16 or fewer, then doubles, and the last step is cut to the count: 100
      // elements grow through 16, 32, 64 and 100.
      u_int grown = room == 0 ? (count < 16 ? count : 16) : (room > count / 2 ? count : room * 2);
      T* more = static_cast<T*>(realloc(arr, size_t{grown} * sizeof(T)));
      // A failed realloc leaves the old block in place, and *valp and *lenp still describe it, so
      // xdr_free can release it.
      if (more == nullptr) return FALSE;
      // New elements must start zeroed: xdr_pointer would decode into any non-null address it
      // found, and a nested xdr_counted refuses a non-null array.
      memset(static_cast<void*>(more + room), 0, size_t{grown - room} * sizeof(T));
      arr = more;
      *valp = arr;
      room = grown;
    }
    *lenp = i + 1;
    // The element was counted before this call, so one that breaks off halfway is freed too;
    // pointers it had not reached are still null.
    if (!elem(xdrs, &arr[i])) return FALSE;
  }
  return TRUE;
}

}  // namespace

extern "C" {

bool_t xdr_md_status_t(XDR* xdrs, md_status_t* objp) { return xdr_u32(xdrs, objp); }
bool_t xdr_md_parent_t(XDR* xdrs, md_parent_t* objp) { return xdr_u32(xdrs, objp); }
bool_t xdr_md_stackcap_t(XDR* xdrs, md_stackcap_t* objp) { return xdr_u32(xdrs, objp); }
bool_t xdr_md_types_t(XDR* xdrs, md_types_t* objp) { return xdr_enum_of(xdrs, objp); }
bool_t xdr_comp_state_t(XDR* xdrs, comp_state_t* objp) { return xdr_u32(xdrs, objp); }
bool_t xdr_sm_state_t(XDR* xdrs, sm_state_t* objp) { return xdr_u32(xdrs, objp); }
bool_t xdr_sm_flags_t(XDR* xdrs, sm_flags_t* objp) { return xdr_u32(xdrs, objp); }
bool_t xdr_mm_rd_opt_t(XDR* xdrs, mm_rd_opt_t* objp) { return xdr_enum_of(xdrs, objp); }
bool_t xdr_mm_wr_opt_t(XDR* xdrs, mm_wr_opt_t* objp) { return xdr_enum_of(xdrs, objp); }
// A short takes 2 bytes in memory but 4 in the exchange form, as XDR's smallest unit is 4 bytes.
bool_t xdr_mm_pass_num_t(XDR* xdrs, mm_pass_num_t* objp) { return xdr_short(xdrs, objp); }
bool_t xdr_mt_flags_t(XDR* xdrs, mt_flags_t* objp) { return xdr_u32(xdrs, objp); }
bool_t xdr_mt_l_error_t(XDR* xdrs, mt_l_error_t* objp) { return xdr_u32(xdrs, objp); }
bool_t xdr_mt_debug_t(XDR* xdrs, mt_debug_t* objp) { return xdr_u32(xdrs, objp); }
bool_t xdr_rcs_state_t(XDR* xdrs, rcs_state_t* objp) { return xdr_enum_of(xdrs, objp); }
bool_t xdr_rcs_flags_t(XDR* xdrs, rcs_flags_t* objp) { return xdr_u32(xdrs, objp); }
bool_t xdr_rus_state_t(XDR* xdrs, rus_state_t* objp) { return xdr_enum_of(xdrs, objp); }
bool_t xdr_md_riflags_t(XDR* xdrs, md_riflags_t* objp) { return xdr_u32(xdrs, objp); }
bool_t xdr_hotspare_states_t(XDR* xdrs, hotspare_states_t* objp) { return xdr_enum_of(xdrs, objp); }
// Offsets and lengths travel as 8 bytes, unlike the 4-byte block counts elsewhere in these
// records.
bool_t xdr_xsp_offset_t(XDR* xdrs, xsp_offset_t* objp) { return xdr_uint64_t(xdrs, objp); }
bool_t xdr_xsp_length_t(XDR* xdrs, xsp_length_t* objp) { return xdr_uint64_t(xdrs, objp); }
bool_t xdr_xsp_status_t(XDR* xdrs, xsp_status_t* objp) { return xdr_u32(xdrs, objp); }

// The order of the calls is the exchange format, so both ends must change together. The chain
// stops at the first failure and leaves later fields as they were. With a null name the header
// takes 28 bytes: 4 for the flag and 24 for six fields.
bool_t xdr_md_common_t(XDR* xdrs, md_common_t* objp) {
  return xdr_name(xdrs, &objp->name) && xdr_md_types_t(xdrs, &objp->type) &&
         xdr_md_status_t(xdrs, &objp->state) && xdr_md_stackcap_t(xdrs, &objp->capabilities) &&
         xdr_md_parent_t(xdrs, &objp->parent) && xdr_i32(xdrs, &objp->size) &&
         xdr_u32(xdrs, &objp->user_flags);
}

bool_t xdr_md_shared_t(XDR* xdrs, md_shared_t* objp) { return xdr_md_common_t(xdrs, &objp->common); }

bool_t xdr_md_comp_t(XDR* xdrs, md_comp_t* objp) {
  return xdr_name(xdrs, &objp->comp_name) && xdr_name(xdrs, &objp->hs_name) &&
         xdr_comp_state_t(xdrs, &objp->state) && xdr_u32(xdrs, &objp->last_err_count) &&
         xdr_stamp(xdrs, &objp->timestamp);
}

// A row is itself an element of a stripe's array, so decoding relies on xdr_counted having zeroed
// it. The element bound applies to each row's components separately.
bool_t xdr_md_row_t(XDR* xdrs, md_row_t* objp) {
  return xdr_i32(xdrs, &objp->interlace) && xdr_i32(xdrs, &objp->row_size) &&
         xdr_counted(xdrs, &objp->comps.comps_val, &objp->comps.comps_len, xdr_md_comp_t);
}

// Freeing a stripe works from the inside out: the names in each component, the component arrays,
// then the rows.
bool_t xdr_md_stripe_t(XDR* xdrs, md_stripe_t* objp) {
  return xdr_md_common_t(xdrs, &objp->common) && xdr_hspname(xdrs, &objp->hsp_name) &&
         xdr_counted(xdrs, &objp->rows.rows_val, &objp->rows.rows_len, xdr_md_row_t);
}

bool_t xdr_md_submirror_t(XDR* xdrs, md_submirror_t* objp) {
  return xdr_name(xdrs, &objp->sub_name) && xdr_sm_state_t(xdrs, &objp->state) &&
         xdr_sm_flags_t(xdrs, &objp->flags) && xdr_stamp(xdrs, &objp->timestamp);
}

bool_t xdr_md_mirror_t(XDR* xdrs, md_mirror_t* objp) {
  // The submirrors sit inside the record as a fixed array, so no count is sent and unused slots
  // travel too. Changing MD_NSUBMIRRORS changes the exchange format.
  return xdr_md_common_t(xdrs, &objp->common) && xdr_mm_rd_opt_t(xdrs, &objp->read_option) &&
         xdr_mm_wr_opt_t(xdrs, &objp->write_option) && xdr_mm_pass_num_t(xdrs, &objp->pass_num) &&
         xdr_int(xdrs, &objp->percent_done) && xdr_int(xdrs, &objp->percent_dirty) &&
         xdr_vector(xdrs, reinterpret_cast<char*>(objp->submirrors), MD_NSUBMIRRORS, sizeof(md_submirror_t),
                    reinterpret_cast<xdrproc_t>(xdr_md_submirror_t));
}

// Each value follows its change flag and is sent whether or not the flag is set, so the form is
// always 24 bytes and unchanged options still need an encodable value.
bool_t xdr_mm_params_t(XDR* xdrs, mm_params_t* objp) {
  return xdr_int(xdrs, &objp->change_read_option) && xdr_mm_rd_opt_t(xdrs, &objp->read_option) &&
         xdr_int(xdrs, &objp->change_write_option) && xdr_mm_wr_opt_t(xdrs, &objp->write_option) &&
         xdr_int(xdrs, &objp->change_pass_num) && xdr_mm_pass_num_t(xdrs, &objp->pass_num);
}

bool_t xdr_md_trans_t(XDR* xdrs, md_trans_t* objp) {
  return xdr_md_common_t(xdrs, &objp->common) && xdr_name(xdrs, &objp->master_name) &&
         xdr_name(xdrs, &objp->log_name) && xdr_mt_flags_t(xdrs, &objp->flags) &&
         xdr_stamp(xdrs, &objp->timestamp) && xdr_mt_l_error_t(xdrs, &objp->log_error) &&
         xdr_stamp(xdrs, &objp->log_timestamp) && xdr_i32(xdrs, &objp->log_size) &&
         xdr_mt_debug_t(xdrs, &objp->debug);
}

bool_t xdr_md_raidcol_t(XDR* xdrs, md_raidcol_t* objp) {
  return xdr_name(xdrs, &objp->col_name) && xdr_name(xdrs, &objp->hs_name) &&
         xdr_rcs_state_t(xdrs, &objp->state) && xdr_rcs_flags_t(xdrs, &objp->flags) &&
         xdr_stamp(xdrs, &objp->timestamp);
}

// The unit's own state is sent in addition to the one in the common header. orig_ncol travels
// apart from the count that cols carries, and the two are not compared here.
bool_t xdr_md_raid_t(XDR* xdrs, md_raid_t* objp) {
  return xdr_md_common_t(xdrs, &objp->common) && xdr_rus_state_t(xdrs, &objp->state) &&
         xdr_stamp(xdrs, &objp->timestamp) && xdr_i32(xdrs, &objp->interlace) &&
         xdr_i32(xdrs, &objp->column_size) && xdr_u32(xdrs, &objp->orig_ncol) &&
         xdr_hspname(xdrs, &objp->hsp_name) && xdr_md_riflags_t(xdrs, &objp->resync_flags) &&
         xdr_int(xdrs, &objp->percent_dirty) && xdr_int(xdrs, &objp->percent_done) &&
         xdr_int(xdrs, &objp->prewrite_count) &&
         xdr_counted(xdrs, &objp->cols.cols_val, &objp->cols.cols_len, xdr_md_raidcol_t);
}

bool_t xdr_mr_params_t(XDR* xdrs, mr_params_t* objp) {
  return xdr_int(xdrs, &objp->change_hsp_id) && xdr_hsp_t(xdrs, &objp->hsp_id);
}

bool_t xdr_ms_params_t(XDR* xdrs, ms_params_t* objp) {
  return xdr_int(xdrs, &objp->change_hsp_id) && xdr_hsp_t(xdrs, &objp->hsp_id);
}

// An extent takes 24 bytes in the exchange form, so an array at the element bound comes to
// 25165824 bytes.
bool_t xdr_md_sp_ext_t(XDR* xdrs, md_sp_ext_t* objp) {
  return xdr_xsp_offset_t(xdrs, &objp->voff) && xdr_xsp_offset_t(xdrs, &objp->poff) &&
         xdr_xsp_length_t(xdrs, &objp->len);
}

bool_t xdr_md_sp_t(XDR* xdrs, md_sp_t* objp) {
  return xdr_md_common_t(xdrs, &objp->common) && xdr_name(xdrs, &objp->comp_name) &&
         xdr_xsp_status_t(xdrs, &objp->status) &&
         xdr_counted(xdrs, &objp->extents.extents_val, &objp->extents.extents_len, xdr_md_sp_ext_t);
}

bool_t xdr_md_hs_t(XDR* xdrs, md_hs_t* objp) {
  return xdr_name(xdrs, &objp->hs_name) && xdr_hotspare_states_t(xdrs, &objp->state) &&
         xdr_i32(xdrs, &objp->size) && xdr_stamp(xdrs, &objp->timestamp);
}

// Unlike the unit records, this one has no common header and starts with its own name.
bool_t xdr_md_hsp_t(XDR* xdrs, md_hsp_t* objp) {
  return xdr_hspname(xdrs, &objp->hsp_name) && xdr_u32(xdrs, &objp->refcount) &&
         xdr_counted(xdrs, &objp->hotspares.hotspares_val, &objp->hotspares.hotspares_len, xdr_md_hs_t);
}

}  // extern "C"
