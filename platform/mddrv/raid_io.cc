// The RAID module's data path.
//
// Reads go to the data column, or, when that column is missing, are rebuilt
// as the XOR of the row's other segments. A write reads the row's other
// segments (rebuilding the one missing column if it is not the one
// written), puts the new data in, and writes the data and the row's parity,
// XOR of all its data segments, to whichever of the two columns can take
// them. A column still initialising reads as zeros and takes no writes; the
// unit refuses transfers to blocks that lie on it (EBUSY). A device that
// fails makes its column erred and the transfer starts over on what the
// driver now holds. A transfer runs under the driver lock (unless a column
// is a metadevice), so that it never meets a job's step half-way.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <disk_services.h>
#include "raid_buffers.h"
#include "raid_module.h"
#include "resync_worker.h"
#include "unit_io.h"
#include "unit_model.h"

namespace mddrv {

using raidbuf::Buf;
using raidbuf::kBlock;
using raidbuf::xor_of;

bool raid_col_io(dev_md_t dev, bool write, void* buf, size_t len, uint64_t at) {
  if (is_meta_dev(dev)) {
    ssize_t n = unit_io(MD_DEV_MINOR(dev), write, buf, len, static_cast<off_t>(at));
    return n == static_cast<ssize_t>(len);
  }
  std::string path = slice_path(dev);
  if (path.empty()) return false;
  int fd = dsk_open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  auto* b = static_cast<char*>(buf);
  while (done < len) {
    ssize_t n = write ? dsk_pwrite(fd, b + done, len - done, static_cast<off_t>(at + done))
                      : dsk_pread(fd, b + done, len - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  dsk_close(fd);
  return done == len;
}

bool raid_write_headers(const std::vector<uint8_t>& rec) {
  RaidLayout l;
  if (decode_raid(rec.data(), rec.size(), l) != RaidFault::None) return false;
  uint32_t unique = md_be32_get(rec.data(), kRaidUniqueOff);
  for (uint32_t c = 0; c < l.cols.size(); ++c) {
    std::vector<uint8_t> blk = raid_pw_header(rec.data(), rec.size(), c, unique);
    // A column that cannot take its header is left to fail under the data path.
    if (l.cols[c].state == MD_RCS_ERRED || l.cols[c].state == MD_RCS_LAST_ERRED) continue;
    if (!raid_col_io(l.cols[c].dev, true, blk.data(), blk.size(), uint64_t{l.cols[c].pw_start} * kBlock)) return false;
  }
  return true;
}

namespace {

// What a transfer knows of the unit: its layout, and how far a resync of
// one column has come (blocks of the data area below it are rebuilt).
struct View {
  RaidLayout l;
  uint32_t resync_col = ~0U;
  uint64_t resync_done = 0;
  bool initialising = false;
};

enum class ColUse { Read, Zero, Missing };

ColUse use_of(const View& v, uint32_t c, uint64_t col_blk, uint64_t nblk) {
  uint32_t st = v.l.cols[c].state;
  if (st == MD_RCS_OKAY) return ColUse::Read;
  if (st == MD_RCS_INIT) return ColUse::Zero;
  if (st == MD_RCS_RESYNC && c == v.resync_col && col_blk + nblk <= v.resync_done) return ColUse::Read;
  return ColUse::Missing;
}
bool writable(const View& v, uint32_t c) {
  uint32_t st = v.l.cols[c].state;
  return st == MD_RCS_OKAY || st == MD_RCS_RESYNC;
}

uint64_t col_at(const View& v, uint32_t c, uint64_t col_blk) {
  return (uint64_t{v.l.cols[c].data_start} + col_blk) * kBlock;
}

// Result of one piece: done, a column whose device failed, or an error.
struct Outcome {
  int err = 0;                // errno to give up with
  uint32_t failed = ~0U;      // column to mark erred, then start over
};

// The row's segments over [col_blk, col_blk + nblk) of every column but
// skip, read into bufs; the one missing column (if any) is left for the
// caller in *missingp. Two missing: EIO.
Outcome read_row(const View& v, uint64_t col_blk, uint64_t nblk, uint32_t skip, std::vector<Buf>& bufs,
                 uint32_t* missingp) {
  Outcome o;
  *missingp = ~0U;
  size_t len = static_cast<size_t>(nblk * kBlock);
  for (uint32_t c = 0; c < v.l.cols.size(); ++c) {
    bufs.emplace_back(len);
    if (c == skip) continue;
    ColUse u = use_of(v, c, col_blk, nblk);
    if (u == ColUse::Zero) continue;
    if (u == ColUse::Missing) {
      if (*missingp != ~0U) return o.err = EIO, o;
      *missingp = c;
      continue;
    }
    if (!raid_col_io(v.l.cols[c].dev, false, bufs[c].data(), len, col_at(v, c, col_blk))) return o.failed = c, o;
  }
  return o;
}

// Reads nblk blocks of data column c from col_blk (rebuilt if missing).
Outcome read_blocks(const View& v, uint32_t c, uint64_t col_blk, uint64_t nblk, uint8_t* out) {
  Outcome o;
  size_t len = static_cast<size_t>(nblk * kBlock);
  ColUse u = use_of(v, c, col_blk, nblk);
  if (u == ColUse::Zero) return std::memset(out, 0, len), o;
  if (u == ColUse::Read) {
    if (!raid_col_io(v.l.cols[c].dev, false, out, len, col_at(v, c, col_blk))) o.failed = c;
    return o;
  }
  std::vector<Buf> bufs;
  uint32_t missing = ~0U;
  o = read_row(v, col_blk, nblk, c, bufs, &missing);
  if (o.err != 0 || o.failed != ~0U) return o;
  if (missing != ~0U) return o.err = EIO, o;
  std::vector<uint8_t*> srcs;
  for (uint32_t i = 0; i < bufs.size(); ++i)
    if (i != c) srcs.push_back(bufs[i].data());
  xor_of(srcs, out, len);
  return o;
}

// Writes nblk whole blocks of data column c at col_blk, and the row's parity.
Outcome write_blocks(const View& v, uint32_t c, uint32_t parity, uint64_t col_blk, uint64_t nblk, const uint8_t* in) {
  size_t len = static_cast<size_t>(nblk * kBlock);
  std::vector<Buf> bufs;
  uint32_t missing = ~0U;
  Outcome o = read_row(v, col_blk, nblk, c, bufs, &missing);
  if (o.err != 0 || o.failed != ~0U) return o;
  if (missing != ~0U && missing != parity) {
    // A data column other than this one is missing: it is the XOR of the
    // old row, which needs this column's old data.
    if (use_of(v, c, col_blk, nblk) == ColUse::Missing) return o.err = EIO, o;
    if (use_of(v, c, col_blk, nblk) == ColUse::Read &&
        !raid_col_io(v.l.cols[c].dev, false, bufs[c].data(), len, col_at(v, c, col_blk)))
      return o.failed = c, o;
    std::vector<uint8_t*> srcs;
    for (uint32_t i = 0; i < bufs.size(); ++i)
      if (i != missing) srcs.push_back(bufs[i].data());
    xor_of(srcs, bufs[missing].data(), len);
  }
  std::memcpy(bufs[c].data(), in, len);
  std::vector<uint8_t*> data;
  for (uint32_t i = 0; i < bufs.size(); ++i)
    if (i != parity) data.push_back(bufs[i].data());
  xor_of(data, bufs[parity].data(), len);
  if (writable(v, c) && !raid_col_io(v.l.cols[c].dev, true, bufs[c].data(), len, col_at(v, c, col_blk)))
    return o.failed = c, o;
  if (writable(v, parity) &&
      !raid_col_io(v.l.cols[parity].dev, true, bufs[parity].data(), len, col_at(v, parity, col_blk)))
    return o.failed = parity, o;
  return o;
}

bool view_of(const SetUnits& s, minor_t mnum, View& v) {
  auto it = s.units.find(MD_MIN2UNIT(mnum));
  if (it == s.units.end() || !raid_of(it->second, v.l)) return false;
  if (const ResyncJob* j = find_resync_job(s, it->first, kRaidResyncJob)) {
    v.resync_col = j->arg;
    v.resync_done = j->done;
  }
  v.initialising = v.l.state == MD_RUS_INIT || v.l.state == MD_RUS_DOI;
  return true;
}

// One pass of a transfer over the unit as v shows it: the bytes moved, or
// -1 with errno; o.failed names a column whose device failed on the way.
ssize_t transfer(const View& v, bool write, uint8_t* buf, size_t count, uint64_t off, Outcome& o) {
  if (v.initialising) return errno = EBUSY, -1;
  uint64_t end = uint64_t{v.l.total_blocks} * kBlock;
  if (count == 0) return 0;
  if (off >= end) return write ? (errno = ENOSPC, -1) : 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, end - off));
  size_t done = 0;
  while (done < n && o.err == 0 && o.failed == ~0U) {
    uint64_t at = off + done;
    RaidPlace place;
    if (!raid_map_block(v.l, at / kBlock, place)) break;
    uint64_t head = at % kBlock;
    size_t len = static_cast<size_t>(std::min<uint64_t>(n - done, place.run * kBlock - head));
    uint64_t nblk = (head + len + kBlock - 1) / kBlock;
    uint64_t col_blk = uint64_t{place.row} * v.l.interlace + place.within;
    if (v.l.cols[place.col].state == MD_RCS_INIT) return errno = EBUSY, -1;
    Buf blocks(static_cast<size_t>(nblk * kBlock));
    bool partial = head != 0 || len % kBlock != 0;
    if (!write || partial) o = read_blocks(v, place.col, col_blk, nblk, blocks.data());
    if (o.err != 0 || o.failed != ~0U) break;
    if (!write) {
      std::memcpy(buf + done, blocks.data() + head, len);
    } else {
      std::memcpy(blocks.data() + head, buf + done, len);
      // A concatenated column's segment counts in its row's parity too.
      o = write_blocks(v, place.col, raid_parity_col(v.l, place.row), col_blk, nblk, blocks.data());
      if (o.err != 0 || o.failed != ~0U) break;
    }
    done += len;
  }
  if (o.err != 0) return errno = o.err, -1;
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t raid_io(minor_t mnum, bool write, void* data, size_t count, off_t offset) {
  if (offset < 0) return errno = EINVAL, -1;
  auto* buf = static_cast<uint8_t*>(data);
  set_t setno = MD_MIN2SET(mnum);
  for (int attempt = 0;; ++attempt) {
    md_error_t e{};
    int rc = 0;
    const SetUnits* s = read_units(&e, setno, rc);
    View v;
    if (s == nullptr || !view_of(*s, mnum, v)) return errno = ENXIO, -1;
    bool below = false;
    for (const RaidColumn& col : v.l.cols) below = below || is_meta_dev(col.dev);
    Outcome o;
    ssize_t n = -1;
    int err = 0;
    if (below) {
      // Columns on metadevices go through their units' own requests, which
      // take the driver lock themselves.
      n = transfer(v, write, buf, count, static_cast<uint64_t>(offset), o);
      err = errno;
    } else {
      // Under the driver lock no resync step of the worker runs between
      // this transfer's reads of a row and its writes of data and parity.
      rc = with_units(&e, setno, false, [&](UnitCtx& c) {
        View locked;
        if (!view_of(c.units, mnum, locked)) return errno = ENXIO, -1;
        v = locked;
        n = transfer(v, write, buf, count, static_cast<uint64_t>(offset), o);
        err = errno;
        return 0;
      });
      if (rc != 0) return -1;
    }
    if (o.failed == ~0U) return n < 0 ? (errno = err, -1) : n;
    bool marked = false;
    with_units(&e, setno, true, [&](UnitCtx& c) {
      marked = raid_fail_column(c, MD_MIN2UNIT(mnum), o.failed);
      return 0;
    });
    if (!marked || attempt > static_cast<int>(v.l.cols.size())) return errno = EIO, -1;
  }
}

}  // namespace mddrv
