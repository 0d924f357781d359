// Reads and writes through a unit's layout. A transfer is cut where the
// layout moves to another component (a row's end, an interlace chunk), and
// each piece goes to its component's device at the component's first block
// plus the block within the component; a spare standing in takes the
// component's pieces. A device that fails turns its component erred, and
// the transfer starts over on what the driver now holds (a spare, another
// submirror, or the I/O error of a component that failed).
//
// A transfer works on a copy of the set's units and holds the driver lock
// shared while it moves data, after checking that the copy is still what
// the state holds: the resync worker copies blocks under the lock held
// exclusively, so no write lands between its read and its write of a
// block.
#include "unit_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <disk_services.h>
#include <mount_table.h>
#include "mddb_model.h"
#include "mddrv_ctl.h"
#include "raid_module.h"
#include "simdev.h"
#include "sp_unit.h"
#include "state.h"
#include "trans_model.h"
#include "unit_model.h"
#include "unit_store.h"

namespace mddrv {
namespace {

constexpr uint64_t kBlock = 512;

enum class Piece { Done, Failed, Error };

// Where a component's pieces go: the device and the block its used area
// starts at (the spare's while one stands in). False when the component
// has failed and nothing stands in; a Last Erred component is still tried,
// as it holds the only copy there is.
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
  return get(MD_COMP_STATE_OFF) == CS_OKAY || get(MD_COMP_STATE_OFF) == CS_LAST_ERRED;
}

// One piece on a slice.
Piece move_slice(dev_md_t dev, bool write, char* buf, size_t len, uint64_t at) {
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

ssize_t stripe_transfer(const SetUnits& s, uint32_t setno, uint32_t unit, const Unit& u, bool write, char* buf,
                        size_t count, uint64_t off, IoFault& fault) {
  StripeLayout l;
  if (!stripe_of(u, l)) {
    errno = ENXIO;
    return -1;
  }
  const uint8_t* rec = u.rec.data();
  uint64_t end = uint64_t{l.total_blocks} * kBlock;
  if (count == 0) return 0;
  if (off >= end) {
    if (!write) return 0;
    errno = ENOSPC;
    return -1;
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, end - off));
  size_t done = 0;
  while (done < n) {
    uint64_t at = off + done;
    BlockPlace place;
    if (!map_block(l, at / kBlock, place)) break;
    size_t len = static_cast<size_t>(std::min<uint64_t>(n - done, place.run * kBlock - at % kBlock));
    dev_md_t dev = MD_NODEV;
    uint64_t start = 0;
    if (!target_of(s, l, rec, place.comp, dev, start)) {
      errno = EIO;
      return -1;
    }
    uint64_t where = (start + place.comp_blk) * kBlock + at % kBlock;
    if (is_meta_dev(dev)) {
      minor_t child = MD_DEV_MINOR(dev);
      if (MD_MIN2SET(child) != setno) {
        errno = ENXIO;
        return -1;
      }
      ssize_t got = unit_transfer(s, setno, MD_MIN2UNIT(child), write, buf + done, len, where, fault);
      if (got < 0) return -1;
      if (static_cast<size_t>(got) != len) {
        errno = EIO;
        return -1;
      }
    } else if (move_slice(dev, write, buf + done, len, where) != Piece::Done) {
      fault = IoFault{true, unit, place.comp};
      errno = EIO;
      return -1;
    }
    done += len;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t unit_transfer(const SetUnits& s, uint32_t setno, uint32_t unit, bool write, char* buf, size_t count,
                      uint64_t offset, IoFault& fault) {
  auto it = s.units.find(unit);
  if (it == s.units.end()) {
    errno = ENXIO;
    return -1;
  }
  if (it->second.module == MD_MIRROR) return mirror_transfer(s, setno, unit, write, buf, count, offset, fault);
  return stripe_transfer(s, setno, unit, it->second, write, buf, count, offset, fault);
}

ssize_t unit_io(minor_t mnum, bool write, void* data, size_t count, off_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  char* buf = static_cast<char*>(data);
  uint32_t setno = MD_MIN2SET(mnum);
  // A write-locked file system on the unit takes no writes until unlocked.
  if (write && fslock_device_locked(MDSIM_MD_MAJOR, mnum) == 1) {
    errno = EAGAIN;
    return -1;
  }
  // Trans units, soft partitions and RAID devices move their data
  // themselves (through unit_io again for a metadevice below).
  {
    md_error_t e{};
    int rc = 0;
    if (const SetUnits* s = read_units(&e, setno, rc)) {
      auto it = s->units.find(MD_MIN2UNIT(mnum));
      if (it != s->units.end()) {
        Unit u = it->second;  // the unit below reads the driver's state again
        if (u.module == MD_TRANS) return trans_io(u, write, buf, count, offset);
        if (u.module == MD_SP) return sp_io(u, write, buf, count, static_cast<uint64_t>(offset));
        if (u.module == MD_RAID) return raid_io(mnum, write, data, count, offset);
      }
    }
  }
  // Each failure takes a component out (or a spare); a few fresh starts
  // are enough for every component a transfer can meet.
  for (int attempt = 0; attempt < 64; ++attempt) {
    mddb::StoreId before;
    {
      StateLock look(false);
      if (look.error() != 0 || mddb::store_identity(before) != 0) {
        errno = EIO;
        return -1;
      }
    }
    md_error_t e{};
    int rc = 0;
    const SetUnits* s = read_units(&e, setno, rc);
    if (s == nullptr) {
      errno = rc != 0 ? errno : EIO;
      return -1;
    }
    SetUnits copy = *s;
    IoFault fault;
    ssize_t n = 0;
    {
      StateLock hold(false);
      mddb::StoreId now;
      if (hold.error() != 0 || mddb::store_identity(now) != 0) {
        errno = EIO;
        return -1;
      }
      // Changed since the copy was made: make it again.
      if (!(now == before)) continue;
      n = unit_transfer(copy, setno, MD_MIN2UNIT(mnum), write, buf, count, static_cast<uint64_t>(offset), fault);
    }
    if (!fault.failed) return n;
    // The only copy left failing again: nothing to fall back on.
    auto failed = copy.units.find(fault.unit);
    StripeLayout fl;
    if (failed != copy.units.end() && stripe_of(failed->second, fl) && fault.comp < fl.ncomps &&
        md_be32_get(failed->second.rec.data(), comp_field(fl, fault.comp, MD_COMP_STATE_OFF)) == CS_LAST_ERRED) {
      errno = EIO;
      return -1;
    }
    if (fail_unit_component(MD_MKMIN(setno, fault.unit), fault.comp) != 0) {
      errno = EIO;
      return -1;
    }
  }
  errno = EIO;
  return -1;
}

}  // namespace mddrv
