// Mirror records: every field is read inside the fixed record length.
#include "mirror_record.h"

#include "unit_model.h"

namespace mddrv {

// Checks run from length to size and the first to fail names the fault. Since out is filled along
// the way, it is complete only when None is returned.
MirrorFault decode_mirror(const uint8_t* rec, size_t len, bool created, MirrorLayout& out) {
  out = MirrorLayout{};
  // Order matters: null and len are settled before un_size is read, so a short buffer is never
  // touched.
  if (rec == nullptr || len != MD_MIRROR_REC_SIZE || md_be32_get(rec, MD_UN_SIZE_OFF) != len)
    return MirrorFault::Length;
  if (md_be32_get(rec, MD_UN_TYPE_OFF) != MD_TYPE_MIRROR) return MirrorFault::Type;
  out.read_option = md_be32_get(rec, MD_MIRROR_RD_OPT_OFF);
  out.write_option = md_be32_get(rec, MD_MIRROR_WR_OPT_OFF);
  out.pass = md_be16_get(rec, MD_MIRROR_PASS_OFF);
  if (out.read_option > MD_MIRROR_RD_MAX || out.write_option > MD_MIRROR_WR_MAX || out.pass > MD_MIRROR_PASS_MAX)
    return MirrorFault::Options;
  for (uint32_t i = 0; i < MD_MIRROR_NSUB; ++i) {
    MirrorSlot& s = out.slots[i];
    s.key = md_be32_get(rec, MD_SM_FIELD(i, MD_SM_KEY_OFF));
    s.dev = md_be32_get(rec, MD_SM_FIELD(i, MD_SM_DEV_OFF));
    s.state = md_be32_get(rec, MD_SM_FIELD(i, MD_SM_STATE_OFF));
    s.flags = md_be32_get(rec, MD_SM_FIELD(i, MD_SM_FLAGS_OFF));
    // A free slot must hold zeros throughout; a leftover key of 5 with state 0 is a Slot fault.
    if (s.state == 0) {
      if (s.key != 0 || s.dev != 0 || s.flags != 0) return MirrorFault::Slot;
      continue;
    }
    if (s.key == MD_NOKEY || s.key == 0 || !is_meta_dev(s.dev) || (s.state & ~SMS_ALL) != 0 ||
        (created && s.state != SMS_RUNNING))
      return MirrorFault::Slot;
    // Looking back is enough: slot 2 is compared with 0 and 1, already decoded, so each pair meets
    // once.
    for (uint32_t j = 0; j < i; ++j)
      if (out.slots[j].state != 0 && out.slots[j].dev == s.dev) return MirrorFault::Slot;
  }
  uint32_t used = out.used();
  // mirror_detach zeroes just the slot's bytes, so a kept record's un_nsubmirrors can exceed
  // used() and is not compared.
  if (used == 0 || (created && md_be16_get(rec, MD_MIRROR_NSUBMIRRORS_OFF) != used)) return MirrorFault::Count;
  out.total_blocks = md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF);
  if (out.total_blocks == 0 || out.total_blocks > md_be32_get(rec, MD_UN_ACTUAL_BLOCKS_OFF)) return MirrorFault::Size;
  return MirrorFault::None;
}

}  // namespace mddrv
