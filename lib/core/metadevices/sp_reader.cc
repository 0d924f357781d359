// Soft partitions: the reader of the driver's record, status names, the
// component's size and geometry, and the driver record built from an
// extent list (create, grow and recovery share it).
#include <libintl.h>

#include <cstring>

#include "meta_base.h"
#include "meta_sp.h"
#include "units_internal.h"

using namespace mdunits;

// The status value is the index, so the order of the names must follow the numeric values, and the
// table must reach MD_SP_LAST_STATUS. Larger values give "Invalid", which lets reports pass a
// status straight from a record.
extern "C" const char* meta_sp_status_to_name(xsp_status_t status) {
  static const char* const names[] = {"Creating", "Growing", "Deleting", "Okay", "Errored", "Recovering"};
  return dgettext(TEXT_DOMAIN, status <= MD_SP_LAST_STATUS ? names[status] : "Invalid");
}

// Answers from the unit cached on the drive name if there is one; otherwise fetches the driver's
// record, checks its length, converts it and caches the result. Callers use the returned unit
// without freeing it. Null with ep clear means the unit is of another type, so a caller must look
// at ep to tell that from a failure.
extern "C" md_sp_t* meta_get_sp_common(mdsetname_t* sp, mdname_t* np, int fast, md_error_t* ep) {
  // A cached unit of another type is no soft partition, and no error.
  md_common_t* cached = np->drivenamep->unitp;
  if (cached != nullptr) return cached->type == MD_TYPE_SP ? reinterpret_cast<md_sp_t*>(cached) : nullptr;
  void* rec = meta_unit_begin(sp, np, MD_SP, MDE_MD_NOT_SP, &cached, ep);
  if (rec == nullptr) return nullptr;
  minor_t mnum = 0;
  md_error_t e = mdnullerror;
  // The number serves only the bad-record error below, so failing to get it is dropped and 0 is
  // reported instead.
  if (unit_number(np, &mnum, &e) != 0) mdclrerror(&e);
  // A record too short to hold the count is read as having no extents. The test that follows
  // multiplies in 64 bits, so a huge count cannot wrap around to a small length and pass.
  uint32_t n = record_has(rec, MD_SP_NUMEXTS_OFF, 4) ? md_be32_get(rec, MD_SP_NUMEXTS_OFF) : 0;
  if (!record_has(rec, MD_SP_EXTS_OFF, uint64_t{n} * MD_SP_EXT_SIZE)) {
    Free(rec);
    bad_record(ep, MDE_MD_BAD_UNIT, mnum, np);
    return nullptr;
  }
  auto* msp = static_cast<md_sp_t*>(Zalloc(sizeof(md_sp_t)));
  meta_unit_fill_common(&msp->common, np, rec);
  mdkey_t key = static_cast<mdkey_t>(md_be32_get(rec, MD_SP_KEY_OFF));
  msp->comp_name = key_name(sp, key, fast, ep);
  if (msp->comp_name == nullptr) {
    Free(rec);
    meta_free_sp(msp);
    return nullptr;
  }
  msp->comp_name->key = key;
  // The field is eight bytes, big-endian, and the low half starts at +4. meta_sp_build_record
  // stores the start sign-extended, so a start of -1 is written as eight 0xff bytes and its low
  // half reads back as -1 here.
  msp->comp_name->start_blk = static_cast<md_daddr_t>(static_cast<int32_t>(md_be32_get(rec, MD_SP_START_BLK_OFF + 4)));
  msp->status = md_be32_get(rec, MD_SP_STATUS_OFF);
  msp->extents.extents_len = n;
  // Room for at least one extent is allocated, so a unit without extents does not ask for zero
  // bytes.
  msp->extents.extents_val = static_cast<md_sp_ext_t*>(Zalloc((n == 0 ? 1 : n) * sizeof(md_sp_ext_t)));
  for (uint32_t i = 0; i < n; ++i) {
    size_t at = MD_SP_EXTS_OFF + size_t{i} * MD_SP_EXT_SIZE;
    msp->extents.extents_val[i].voff = md_be64_get(rec, at + MD_SP_EXT_VOFF_OFF);
    msp->extents.extents_val[i].poff = md_be64_get(rec, at + MD_SP_EXT_POFF_OFF);
    msp->extents.extents_val[i].len = md_be64_get(rec, at + MD_SP_EXT_LEN_OFF);
  }
  Free(rec);
  // Caching comes last: a unit that failed on the way is not left behind half filled, and the next
  // call reads the record again.
  meta_unit_cache(np, &msp->common);
  return msp;
}

extern "C" md_sp_t* meta_get_sp(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  return meta_get_sp_common(sp, np, 0, ep);
}

// The result is inverted: 0 means np is a soft partition, 1 means it is not. A unit that could not
// be read also gives 1, with the error left in ep.
extern "C" int meta_sp_issp(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  if (!metaismeta(np)) return 1;
  return meta_get_sp(sp, np, ep) != nullptr ? 0 : 1;
}

extern "C" int meta_sp_comp_geom(mdsetname_t* sp, mdname_t* compnp, md_daddr_t* sizep, mdgeom_t* geomp,
                                 md_error_t* ep) {
  // Both outputs are written only once size and geometry are known, so on failure the caller's
  // values stay as they were. A negative size skips the geometry request and ends in the same null
  // test.
  if (!metaismeta(compnp)) {
    md_daddr_t size = metagetsize(compnp, ep);
    mdgeom_t* g = size < 0 ? nullptr : metagetgeom(compnp, ep);
    if (g == nullptr) return -1;
    *sizep = size;
    *geomp = *g;
    return 0;
  }
  // A metadevice below: its size and geometry are its record's.
  void* rec = meta_get_mdunit(sp, compnp, ep);
  if (rec == nullptr) return -1;
  *sizep = md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF);
  // The record carries only some of the geometry; the remaining fields are left at zero.
  std::memset(geomp, 0, sizeof *geomp);
  geomp->nhead = md_be16_get(rec, MD_UN_NHEAD_OFF);
  geomp->nsect = md_be16_get(rec, MD_UN_NSECT_OFF);
  geomp->rpm = md_be16_get(rec, MD_UN_RPM_OFF);
  geomp->write_reinstruct = md_be16_get(rec, MD_UN_WR_REINSTRUCT_OFF);
  geomp->read_reinstruct = md_be16_get(rec, MD_UN_RD_REINSTRUCT_OFF);
  Free(rec);
  return 0;
}

// Builds the record in newly allocated, zeroed memory that the caller must free. The list may be
// in any order and may hold nodes of other units or other types; those are passed over. The length
// is taken from the caller and not compared with the sum of the extents.
extern "C" void* meta_sp_build_record(mdsetname_t*, mdname_t* np, minor_t mnum, mdname_t* compnp, md_daddr_t start,
                                      const mdgeom_t* geomp, sp_ext_node_t* extlist, uint32_t nexts,
                                      sp_ext_length_t length, uint32_t* sizep) {
  uint32_t size = MD_SP_REC_SIZE(nexts);
  auto* rec = static_cast<uint8_t*>(Zalloc(size));
  md_be32_put(rec, MD_UN_TYPE_OFF, MD_TYPE_SP);
  md_be32_put(rec, MD_UN_SELF_ID_OFF, mnum);
  md_be32_put(rec, MD_UN_SIZE_OFF, size);
  md_be32_put(rec, MD_UN_TOTAL_BLOCKS_OFF, static_cast<uint32_t>(length));
  md_be32_put(rec, MD_UN_ACTUAL_BLOCKS_OFF, static_cast<uint32_t>(length));
  md_be32_put(rec, MD_UN_CAPABILITIES_OFF, metaismeta(compnp) ? 0 : MD_CAN_PARENT);
  md_be32_put(rec, MD_UN_PARENT_OFF, MD_NO_PARENT);
  if (geomp != nullptr) meta_setup_geom(rec, geomp, geomp->write_reinstruct, geomp->read_reinstruct, 0);
  md_be32_put(rec, MD_SP_KEY_OFF, static_cast<uint32_t>(compnp->key));
  md_be32_put(rec, MD_SP_DEV_OFF, compnp->dev);
  md_be64_put(rec, MD_SP_START_BLK_OFF, static_cast<uint64_t>(static_cast<int64_t>(start)));
  // A new record starts as create-pending. Recovery from disk overwrites this field with
  // MD_SP_RECOVER before it sends the record.
  md_be32_put(rec, MD_SP_STATUS_OFF, MD_SP_CREATEPEND);
  md_be32_put(rec, MD_SP_NUMEXTS_OFF, nexts);
  md_be64_put(rec, MD_SP_LENGTH_OFF, length);
  // Each extent of this unit goes to its position by sequence number.
  for (sp_ext_node_t* n = extlist; n != nullptr; n = n->ext_next) {
    // The sequence number picks the slot, so one at or above nexts would write beyond the record
    // and is skipped. Ownership is decided by name, which means the nodes must carry the same name
    // as np.
    if (n->ext_type != EXTTYP_ALLOC || n->ext_namep == nullptr || n->ext_seq >= nexts ||
        std::strcmp(n->ext_namep->cname, np->cname) != 0)
      continue;
    size_t at = MD_SP_EXTS_OFF + size_t{n->ext_seq} * MD_SP_EXT_SIZE;
    // A node is one block longer than the data it holds, and that block comes first: a node at
    // offset 100 with length 1001 becomes poff 101 and len 1000.
    md_be64_put(rec, at + MD_SP_EXT_POFF_OFF, n->ext_offset + 1);
    md_be64_put(rec, at + MD_SP_EXT_LEN_OFF, n->ext_length - 1);
  }
  // Virtual offsets need a second pass, since the list need not be in sequence order. Each is the
  // sum of the lengths before it: lengths 1000 and 500 give 0 and 1000, which is what driver_check
  // expects to find.
  uint64_t voff = 0;
  for (uint32_t i = 0; i < nexts; ++i) {
    size_t at = MD_SP_EXTS_OFF + size_t{i} * MD_SP_EXT_SIZE;
    md_be64_put(rec, at + MD_SP_EXT_VOFF_OFF, voff);
    voff += md_be64_get(rec, at + MD_SP_EXT_LEN_OFF);
  }
  *sizep = size;
  return rec;
}
