// Reads and writes of a mirror: a write lands on every submirror that is
// not offline or erred (one after another, as serial and parallel writes
// both end with every copy written); a read is served by one readable
// submirror, chosen by the read option: the first one, the one whose share
// of the mirror's blocks holds the block (geometric), or each in turn.
#include <atomic>

#include "mirror_model.h"
#include "unit_io.h"

namespace mddrv {
namespace {

constexpr uint64_t kBlock = 512;

// The next submirror of the round robin, for this process.
std::atomic<uint32_t> next_turn{0};

}  // namespace

ssize_t mirror_transfer(const SetUnits& s, uint32_t setno, uint32_t unit, bool write, char* buf, size_t count,
                        uint64_t offset, IoFault& fault) {
  auto it = s.units.find(unit);
  MirrorLayout l;
  if (it == s.units.end() || !mirror_of(it->second, l)) {
    errno = ENXIO;
    return -1;
  }
  uint64_t end = uint64_t{l.total_blocks} * kBlock;
  if (count == 0) return 0;
  if (offset >= end) {
    if (!write) return 0;
    errno = ENOSPC;
    return -1;
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, end - offset));
  auto sub_unit = [&](int slot) { return MD_MIN2UNIT(MD_DEV_MINOR(l.slots[slot].dev)); };
  if (write) {
    bool any = false;
    for (int i = 0; i < MD_MIRROR_NSUB; ++i) {
      if (!slot_writable(l.slots[i].state)) continue;
      ssize_t got = unit_transfer(s, setno, sub_unit(i), true, buf, n, offset, fault);
      if (got < 0) return -1;
      if (static_cast<size_t>(got) != n) {
        errno = EIO;
        return -1;
      }
      any = true;
    }
    if (!any) {
      errno = EIO;
      return -1;
    }
    return static_cast<ssize_t>(n);
  }
  std::vector<int> readable;
  for (int i = 0; i < MD_MIRROR_NSUB; ++i)
    if (slot_readable(l.slots[i].state)) readable.push_back(i);
  if (readable.empty()) {
    errno = EIO;
    return -1;
  }
  size_t pick = 0;
  switch (l.read_option) {
    case 1:  // geometric: each submirror reads its share of the blocks
      pick = static_cast<size_t>(offset / kBlock * readable.size() / l.total_blocks);
      // A read that crosses into the next share stays on this one.
      break;
    case 2: pick = 0; break;
    default: pick = next_turn.fetch_add(1) % readable.size(); break;
  }
  return unit_transfer(s, setno, sub_unit(readable[std::min(pick, readable.size() - 1)]), false, buf, n, offset,
                       fault);
}

}  // namespace mddrv
