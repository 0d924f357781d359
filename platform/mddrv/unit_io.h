// The data path of the metadevices' special files: reads and writes go
// through the unit's layout onto its components on the disk stand-in.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <metadisk.h>

namespace mddrv {

// The unit behind a handle of mddrv_open, unless the handle is the admin
// device's or no handle of ours.
bool unit_handle(int fd, minor_t& mnum, bool& writable);

// Moves count bytes at byte offset of the unit; buf is written for a read
// and only read for a write. Like pread/pwrite (-1 with errno). A component
// whose device fails is marked erred (and a spare put in when the unit has
// a pool), and the transfer goes on on the spare.
ssize_t unit_io(minor_t mnum, bool write, void* buf, size_t count, off_t offset);

}  // namespace mddrv
