// The data path of the metadevices' special files: reads and writes go
// through the unit's layout onto its components on the disk stand-in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <metadisk.h>

namespace mddrv {

struct SetUnits;

// The unit behind a handle of mddrv_open, unless the handle is the admin
// device's or no handle of ours.
bool unit_handle(int fd, minor_t& mnum, bool& writable);

// Moves count bytes at byte offset of the unit; buf is written for a read
// and only read for a write. Like pread/pwrite (-1 with errno). A component
// whose device fails is marked erred (and a spare put in when the unit has
// a pool), and the transfer goes on on the spare or, under a mirror, on the
// other submirrors.
ssize_t unit_io(minor_t mnum, bool write, void* buf, size_t count, off_t offset);

// DSK_IOC_GEOM or MD_IOC_UNIT_VTOC on the unit's special file
// (unit_label.cc). Like ioctl(2).
int unit_label_request(minor_t mnum, unsigned long cmd, void* data);

// The component whose device failed under a transfer: stripe unit and
// component index.
struct IoFault {
  bool failed = false;
  uint32_t unit = 0;
  uint32_t comp = 0;
};

// One transfer on the set's units as s holds them, taking no lock: the
// caller holds the driver lock (the resync worker) or a shared lock over
// a copy it checked is current (unit_io). -1 with errno; EIO with fault
// filled when a component's device failed (nothing is marked here).
ssize_t unit_transfer(const SetUnits& s, uint32_t setno, uint32_t unit, bool write, char* buf, size_t count,
                      uint64_t offset, IoFault& fault);
// The mirror's part of it (mirror_io.cc).
ssize_t mirror_transfer(const SetUnits& s, uint32_t setno, uint32_t unit, bool write, char* buf, size_t count,
                        uint64_t offset, IoFault& fault);

}  // namespace mddrv
