// The metadisk driver stand-in: what the core library calls instead of
// open/ioctl/close on the driver's special files.
//
// mddrv_open opens the path for real first, so the kernel makes its usual
// permission checks. No Linux driver owns the metadisk major number, so an
// open that the kernel allows fails with ENXIO; for a character special file
// of that major the stand-in then hands out its own admin handle. The
// driver's live state belongs to the node (MDDRV_STATE_DIR), shared by every
// process of the node and kept across process exits.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Node-wide state of the stand-in driver.
#define MDDRV_STATE_DIR "/var/lib/mdsim/driver"

// Like open(2). Returns a descriptor, or -1 with errno set.
int mddrv_open(const char *path, int oflag);

// Like ioctl(2) on a descriptor from mddrv_open; other descriptors are passed
// to the real ioctl. Returns 0 (the request was accepted; an [M] or [R] block
// may carry the driver's error record), or -1 with errno set (refused).
int mddrv_ioctl(int fd, unsigned long cmd, void *data);

// Like close(2).
int mddrv_close(int fd);

#ifdef __cplusplus
}
#endif
