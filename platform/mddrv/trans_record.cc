// Decoding trans unit records.
#include "trans_record.h"

namespace mddrv {

// Checks a raw trans unit record and unpacks its big-endian fields into out. The length test comes
// first, so no later read passes the end. After a fault out may be partly filled and must not be
// used. The log fields are read only when the detached flag is clear, which is why trans_attach
// clears that flag in its copy before calling.
TransFault decode_trans(const uint8_t* rec, size_t len, TransLayout& out) {
  out = TransLayout{};
  if (len < MD_TRANS_REC_SIZE) return TransFault::Short;
  if (md_be32_get(rec, MD_UN_SIZE_OFF) != len || len != MD_TRANS_REC_SIZE) return TransFault::Length;
  if (md_be32_get(rec, MD_UN_TYPE_OFF) != MD_TYPE_TRANS) return TransFault::Type;
  out.flags = md_be32_get(rec, MD_TRANS_FLAGS_OFF);
  out.m_key = md_be32_get(rec, MD_TRANS_M_KEY_OFF);
  out.m_dev = md_be32_get(rec, MD_TRANS_M_DEV_OFF);
  out.total_blocks = md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF);
  if (out.m_key == MD_NOKEY || out.m_dev == MD_NODEV || out.total_blocks == 0 ||
      out.total_blocks > md_be32_get(rec, MD_UN_ACTUAL_BLOCKS_OFF))
    return TransFault::Master;
  out.has_log = (out.flags & TRANS_DETACHED) == 0;
  if (!out.has_log) return TransFault::None;
  out.l_key = md_be32_get(rec, MD_TRANS_L_KEY_OFF);
  out.l_start = md_be32_get(rec, MD_TRANS_L_START_OFF);
  out.l_data_start = md_be32_get(rec, MD_TRANS_L_DATA_START_OFF);
  out.l_size = md_be32_get(rec, MD_TRANS_L_SIZE_OFF);
  out.l_area = md_be32_get(rec, MD_TRANS_L_AREA_OFF);
  out.l_bytes = md_be32_get(rec, MD_TRANS_L_BYTES_OFF);
  out.l_maxtransfer = md_be32_get(rec, MD_TRANS_L_MAXTRANSFER_OFF);
  // Summed in 64 bits so large fields cannot wrap past the checks. With l_start 2 and
  // l_maxtransfer 100, l_data_start must be 102; an l_size of 4000 then needs an l_area of at
  // least 4102.
  uint64_t data_start = uint64_t{out.l_start} + out.l_maxtransfer;
  // The slice's start block is l_start - 2; the area runs from there.
  if (out.l_key == MD_NOKEY || out.l_start < MD_TRANS_LOG_SKIP || out.l_maxtransfer == 0 ||
      out.l_data_start != data_start || out.l_size == 0 || out.l_size > MD_TRANS_LOG_MAX_DATA ||
      out.l_area < MD_TRANS_LOG_MIN_AREA ||
      uint64_t{out.l_data_start} + out.l_size > uint64_t{out.l_start} - MD_TRANS_LOG_SKIP + out.l_area ||
      uint64_t{out.l_size} * MD_TRANS_LOG_BLOCK_BYTES != out.l_bytes)
    return TransFault::LogArea;
  return TransFault::None;
}

}  // namespace mddrv
