/* The disk stand-in: the disk services a node sees on its disk devices.
 *
 * Disks are sparse image files in a directory every node of a simulated
 * cluster shares (DISKSIM_DIR), each with its label (partition table and
 * geometry) in its first block, so a label written on one node is read on
 * every other. A node reaches a disk through special files in its own /dev:
 * "/dev/rdsk/<name>s<N>" (character) and "/dev/dsk/<name>s<N>" (block) under
 * the names that node gives the disk, "/dev/did/[r]dsk/d<id>s<N>" under the
 * disk's device-identity name, the same on every node. The special files
 * carry the simulated disk major; no Linux driver owns it, so the kernel
 * refuses opens with ENXIO after its permission checks, and disksim_open
 * takes over there, remembering the slice.
 *
 * The calls below stand in for open/ioctl/pread/pwrite/close on disk
 * devices and for the platform's label reader and writer; other descriptors
 * are passed to the real calls. */
#ifndef DISKSIM_H
#define DISKSIM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "simdev.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Shared by the nodes of a cluster: one directory per disk. */
#define DISKSIM_DIR MDSIM_CLUSTER_DIR "/disks"

/* Name of the simulated disk driver and of its device-identity driver. */
#define DISKSIM_DRIVER "simdisk"
#define DISKSIM_DID_DRIVER "did"

/* Slices per disk, and the minor-number layout: disk id times 8 plus the
 * slice, with DISKSIM_DID_MINOR or-ed in for the device-identity files. */
#define DISKSIM_NPARTS 8
#define DISKSIM_DID_MINOR 0x20000U
#define DISKSIM_MAX_DISKS 16383

/* Requests on an open disk device. */
#define DSK_IOC_GEOM 0x0401   /* struct dsk_geom */
#define DSK_IOC_CINFO 0x0403    /* struct dsk_cinfo */
#define DSK_IOC_DEVID 0x0410  /* struct dsk_devid: the disk's device identity */
#define DSK_IOC_MHSTATUS 0x4d04  /* no data; answers 1 when another host holds a reservation */

struct dsk_geom {
  uint32_t g_ncyl;  /* data cylinders */
  uint32_t g_nhead;
  uint32_t g_nsect; /* sectors per track */
  uint32_t g_rpm;
  uint32_t g_write_reinstruct;
  uint32_t g_read_reinstruct;
};

#define DSK_NAMELEN 16
struct dsk_cinfo {
  char ci_cname[DSK_NAMELEN]; /* controller name, NUL-terminated */
  uint32_t ci_ctype;
  uint32_t ci_cnum;         /* controller number */
  char ci_dname[DSK_NAMELEN]; /* driver name, NUL-terminated */
  uint32_t ci_unit;         /* unit (target) number */
  uint32_t ci_partition;    /* slice of the opened device */
  uint32_t ci_maxtransfer;  /* blocks */
};

#define DSK_DEVID_LEN 64
struct dsk_devid {
  char id[DSK_DEVID_LEN]; /* NUL-terminated */
};

/* The label as the reader and writer hand it over. */
#define DSK_TEXT_LEN 128
struct dsk_part {
  uint16_t p_tag;
  uint16_t p_flag;
  uint32_t p_start; /* first block on the disk */
  uint32_t p_size;  /* blocks */
};
struct dsk_vtoc {
  char v_text[DSK_TEXT_LEN]; /* NUL-terminated text; its first word names the disk type */
  uint32_t v_nparts;
  struct dsk_part v_part[DISKSIM_NPARTS];
  int32_t v_timestamp[DISKSIM_NPARTS]; /* seconds, one per partition */
};

/* Negative answers of the label reader and writer. */
#define DSK_VT_ERROR (-2) /* errno says why */
#define DSK_VT_EIO (-3)   /* the label could not be read or written */
#define DSK_VT_EINVAL (-4) /* no valid label on the disk, or an invalid one given */

/* Like open(2). Returns a descriptor, or -1 with errno set. */
int disksim_open(const char *path, int oflag);
/* Like ioctl(2). Returns 0 (1 for DSK_IOC_MHSTATUS on a reserved disk), or -1
 * with errno set: ENOTTY for a request the device does not answer. */
int disksim_ioctl(int fd, unsigned long cmd, void *data);
/* Like pread(2)/pwrite(2), with offsets relative to the slice's start. */
ssize_t disksim_pread(int fd, void *buf, size_t count, off_t offset);
ssize_t disksim_pwrite(int fd, const void *buf, size_t count, off_t offset);
/* Makes what was written through fd durable (fdatasync of the disk). */
int disksim_fdatasync(int fd);
/* Like close(2). */
int disksim_close(int fd);

/* Reads the label of the disk behind fd: the slice number of fd, or one of
 * the DSK_VT_ codes (DSK_VT_ERROR with errno set). */
int disksim_read_vtoc(int fd, struct dsk_vtoc *vtoc);
/* Writes the label: 0 or a DSK_VT_ code. The partitions must lie on the disk. */
int disksim_write_vtoc(int fd, const struct dsk_vtoc *vtoc);

/* The raw path of a disk path: an existing character device gives itself,
 * an existing block device its raw twin ("rdsk" in place of its "dsk"
 * directory, or "/dev/r<name>" for "/dev/<name>"); anything else gives "".
 * blkname is the reverse. New strings (free them with free), null only
 * when memory runs out. */
char *disksim_rawname(const char *path);
char *disksim_blkname(const char *path);

#ifdef __cplusplus
}
#endif

#endif
