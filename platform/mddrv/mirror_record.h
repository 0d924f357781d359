// Decoding the driver's mirror unit records: what a create hands over and
// what the driver keeps in the set's database.
//
// A record is accepted only when it is exactly MD_MIRROR_REC_SIZE bytes
// and un_size says so, its type is a mirror, its options and pass number
// are in range, and its slots agree with one another: a used slot has a
// key, a metadevice for its device and known state bits, no device is
// used twice, a free slot is all zero, un_nsubmirrors counts the used
// slots (created) or at least one is used (kept), and the unit's size is
// no larger than its actual size.
#pragma once

#include <cstddef>
#include <cstdint>

#include <metadisk.h>

namespace mddrv {

struct MirrorSlot {
  mdkey_t key = MD_NOKEY;
  dev_md_t dev = MD_NODEV;
  uint32_t state = 0;  // 0: free
  uint32_t flags = 0;
};

struct MirrorLayout {
  MirrorSlot slots[MD_MIRROR_NSUB];
  uint32_t read_option = 0;
  uint32_t write_option = 0;
  uint32_t pass = 1;
  uint32_t total_blocks = 0;
  uint32_t used() const {
    uint32_t n = 0;
    for (const MirrorSlot& s : slots) n += s.state != 0;
    return n;
  }
};

enum class MirrorFault { None, Length, Type, Options, Slot, Count, Size };

// created: the record of a create request, whose slots must all be running
// and counted in un_nsubmirrors.
MirrorFault decode_mirror(const uint8_t* rec, size_t len, bool created, MirrorLayout& out);

}  // namespace mddrv
