/* Disk services: the calls that stand for open/ioctl/pread/pwrite/close on
 * disk devices, the requests a disk device answers (geometry, controller
 * information, device identity, reservation status), the platform's label
 * reader and writer, and the raw-name and block-name look-ups. Other
 * descriptors are passed to the real calls. */
#ifndef DISK_SERVICES_H
#define DISK_SERVICES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slices per disk. */
#define DSK_NPARTS 8

/* Requests on an open disk device. */
#define DSK_IOC_GEOM 0x0401   /* struct dsk_geom */
#define DSK_IOC_CINFO 0x0403    /* struct dsk_cinfo */
#define DSK_IOC_DEVID 0x0410  /* struct dsk_devid: the disk's device identity */
#define DSK_IOC_MHSTATUS 0x4d04  /* no data; answers 1 when another host holds a reservation */
#define DSK_IOC_TKOWN 0x4d02     /* no data; reserves the disk for this host (EBUSY: another host holds it) */
#define DSK_IOC_RELEASE 0x4d03   /* no data; gives up this host's reservation (EACCES: another host holds it) */
#define DSK_IOC_PREEMPT 0x4d06   /* no data; reserves the disk for this host, taking it from another host that holds it */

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
  struct dsk_part v_part[DSK_NPARTS];
  int32_t v_timestamp[DSK_NPARTS]; /* seconds, one per partition */
};

/* Negative answers of the label reader and writer. */
#define DSK_VT_ERROR (-2) /* errno says why */
#define DSK_VT_EIO (-3)   /* the label could not be read or written */
#define DSK_VT_EINVAL (-4) /* no valid label on the disk, or an invalid one given */

/* Like open(2). Returns a descriptor, or -1 with errno set. */
int dsk_open(const char *path, int oflag);
/* Like ioctl(2). Returns 0 (1 for DSK_IOC_MHSTATUS on a disk another host reserved), or -1
 * with errno set: ENOTTY for a request the device does not answer. */
int dsk_ioctl(int fd, unsigned long cmd, void *data);
/* Like pread(2)/pwrite(2), with offsets relative to the slice's start. */
ssize_t dsk_pread(int fd, void *buf, size_t count, off_t offset);
ssize_t dsk_pwrite(int fd, const void *buf, size_t count, off_t offset);
/* Makes what was written through fd durable (fdatasync of the disk). */
int dsk_fdatasync(int fd);
/* Like close(2). */
int dsk_close(int fd);

/* Reads the label of the disk behind fd: the slice number of fd, or one of
 * the DSK_VT_ codes (DSK_VT_ERROR with errno set). */
int dsk_read_vtoc(int fd, struct dsk_vtoc *vtoc);
/* Writes the label: 0 or a DSK_VT_ code. The partitions must lie on the disk. */
int dsk_write_vtoc(int fd, const struct dsk_vtoc *vtoc);

/* The raw path of a disk path: an existing character device gives itself,
 * an existing block device its raw twin ("rdsk" in place of its "dsk"
 * directory, or "/dev/r<name>" for "/dev/<name>"); anything else gives "".
 * blkname is the reverse. New strings (free them with free), null only
 * when memory runs out. */
char *dsk_rawname(const char *path);
char *dsk_blkname(const char *path);

#ifdef __cplusplus
}
#endif

#endif
