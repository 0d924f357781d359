// Reads and writes through a unit's layout. A transfer is cut where the
// layout moves to another component (a row's end, an interlace chunk), and
// each piece goes to its component's device at the component's first block
// plus the block within the component; a spare standing in takes the
// component's pieces. A device that fails turns its component erred, and
// the transfer starts over on what the driver now holds (a spare, or the
// I/O error of a component that failed).
#include "unit_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <disk_services.h>
#include <mount_table.h>
#include "mddrv_ctl.h"
#include "simdev.h"
#include "trans_model.h"
#include "sp_unit.h"
#include "raid_module.h"
#include "unit_model.h"
#include "unit_store.h"

namespace mddrv {
namespace {

constexpr uint64_t kBlock = 512;

enum class Piece { Done, Failed, Error };

// Where a component's pieces go: the device and the block its used area
// starts at (the spare's while one stands in). False when the component
// has failed and nothing stands in.
bool target_of(const SetUnits& s, const StripeLayout& l, const uint8_t* rec, uint32_t comp, dev_md_t& dev,
               uint64_t& start) {
  auto get = [&](size_t f) { return md_be32_get(rec, comp_field(l, comp, f)); };
  start = get(MD_COMP_START_OFF);
  if (get(MD_COMP_HS_ACTIVE_OFF) != 0) {
    auto pool = s.pools.find(l.hsp);
    if (pool == s.pools.end()) return false;
    for (const Spare& sp : pool->second.spares)
      if (sp.key == get(MD_COMP_HS_KEY_OFF)) {
        dev = sp.dev;
        return true;
      }
    return false;
  }
  dev = get(MD_COMP_DEV_OFF);
  return get(MD_COMP_STATE_OFF) == CS_OKAY;
}

// One piece on a slice or on a metadevice below.
Piece move_piece(dev_md_t dev, bool write, char* buf, size_t len, uint64_t at, int& err) {
  if (is_meta_dev(dev)) {
    ssize_t n = unit_io(MD_DEV_MINOR(dev), write, buf, len, static_cast<off_t>(at));
    err = n < 0 ? errno : EIO;
    return n == static_cast<ssize_t>(len) ? Piece::Done : Piece::Error;
  }
  std::string path = slice_path(dev);
  if (path.empty()) return Piece::Failed;
  int fd = dsk_open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return Piece::Failed;
  size_t done = 0;
  while (done < len) {
    ssize_t n = write ? dsk_pwrite(fd, buf + done, len - done, static_cast<off_t>(at + done))
                      : dsk_pread(fd, buf + done, len - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  dsk_close(fd);
  // A device that fails or ends inside the component's area has failed it.
  return done == len ? Piece::Done : Piece::Failed;
}

}  // namespace

ssize_t unit_io(minor_t mnum, bool write, void* data, size_t count, off_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  char* buf = static_cast<char*>(data);
  // A write-locked file system on the unit takes no writes until unlocked.
  if (write && fslock_device_locked(MDSIM_MD_MAJOR, mnum) == 1) {
    errno = EAGAIN;
    return -1;
  }
  // Each failure takes a component out (or a spare); the components bound
  // the number of fresh starts.
  for (int attempt = 0;; ++attempt) {
    md_error_t e{};
    int rc = 0;
    const SetUnits* s = read_units(&e, MD_MIN2SET(mnum), rc);
    if (s == nullptr) {
      errno = rc != 0 ? errno : EIO;
      return -1;
    }
    auto it = s->units.find(MD_MIN2UNIT(mnum));
    if (it != s->units.end() && it->second.module == MD_TRANS) {
      Unit trans = it->second;  // a master below reads the driver's state again
      return trans_io(trans, write, buf, count, offset);
    }
    if (it != s->units.end() && it->second.module == MD_SP) {
      Unit unit = it->second;  // a component below reads the driver's state again
      return sp_io(unit, write, buf, count, static_cast<uint64_t>(offset));
    }
    if (it != s->units.end() && it->second.module == MD_RAID) return raid_io(mnum, write, data, count, offset);
    StripeLayout l;
    if (it == s->units.end() || !stripe_of(it->second, l)) {
      errno = ENXIO;
      return -1;
    }
    // A unit below reads the driver's state again: keep what this one needs.
    SetUnits mine;
    mine.units[it->first] = it->second;
    if (auto pool = s->pools.find(l.hsp); pool != s->pools.end()) mine.pools.insert(*pool);
    const uint8_t* rec = mine.units.begin()->second.rec.data();
    uint64_t end = uint64_t{l.total_blocks} * kBlock, off = static_cast<uint64_t>(offset);
    if (count == 0) return 0;
    if (off >= end) {
      if (!write) return 0;
      errno = ENOSPC;
      return -1;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, end - off));
    size_t done = 0;
    uint32_t failed = l.ncomps;
    while (done < n && failed == l.ncomps) {
      uint64_t at = off + done;
      BlockPlace place;
      if (!map_block(l, at / kBlock, place)) break;
      size_t len = static_cast<size_t>(std::min<uint64_t>(n - done, place.run * kBlock - at % kBlock));
      dev_md_t dev = MD_NODEV;
      uint64_t start = 0;
      if (!target_of(mine, l, rec, place.comp, dev, start)) {
        errno = EIO;
        return -1;
      }
      int err = 0;
      Piece piece = move_piece(dev, write, buf + done, len, (start + place.comp_blk) * kBlock + at % kBlock, err);
      if (piece == Piece::Error) {
        errno = err;
        return -1;
      }
      if (piece == Piece::Failed) failed = place.comp;
      else done += len;
    }
    if (failed == l.ncomps) return static_cast<ssize_t>(done);
    if (fail_unit_component(mnum, failed) != 0 || attempt > static_cast<int>(l.ncomps)) {
      errno = EIO;
      return -1;
    }
  }
}

}  // namespace mddrv
