/* The metadisk driver's requests: the admin device, the request codes, the
 * framings of their parameter blocks and the value blocks. */
#ifndef METADISK_IOCTL_H
#define METADISK_IOCTL_H

#include <stdint.h>
#include <sys/types.h>

#include <metadisk/errors.h>
#include <metadisk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The administrative device every request goes to. */
#define ADMSPECIAL "/dev/md/admin"

/* Interface version the library speaks; MD_IOC_VERSION must answer it. */
#define MD_IOCTL_VERSION 0x40003

/* Driver modules, named in the header of module-framed requests. */
#define MD_DRIVERNAMELEN 16
#define MD_STRIPE "md_stripe"
#define MD_MIRROR "md_mirror"
#define MD_RAID "md_raid"
#define MD_TRANS "md_trans"
#define MD_HOTSPARES "md_hotspares"
#define MD_SP "md_sp"

/* Request codes. Framing of the parameter block in brackets:
 *   [M] md_i_driver_t header, then md_error_t, then the fields;
 *   [R] md_error_t first, then the fields;
 *   [V] a value block; the error record is the caller's own. */
#define MD_IOC_CREATE_UNIT 0x5600   /* [M] */
#define MD_IOC_CLEAR_UNIT 0x5601    /* [M] */
#define MD_IOC_GET_UNIT 0x5602      /* [M] */
#define MD_IOC_GROW_UNIT 0x5603     /* [M] */
#define MD_IOC_SET_PARAMS 0x5604    /* [M] */
#define MD_IOC_ADD_NAME 0x5605      /* [R] */
#define MD_IOC_GET_NAME 0x5606      /* [R] */
#define MD_IOC_REMOVE_NAME 0x5607   /* [R] */
#define MD_IOC_GET_MODULE 0x5608    /* [M] */
#define MD_IOC_NEXT_UNIT 0x5609     /* [M] */
#define MD_IOC_GET_DEVS 0x560a      /* [M] */
#define MD_DB_ATTACH_DEV 0x560b     /* [R] */
#define MD_DB_SET_LOCATION 0x560c   /* [R] */
#define MD_DB_GET_DEV 0x560d        /* [R] */
#define MD_DB_DETACH_DEV 0x560e     /* [R] */
#define MD_DB_ENDDEV 0x560f         /* [R] */
#define MD_DB_TAKE_SET 0x5612       /* [R] */
#define MD_DB_RELEASE_SET 0x5614    /* [R] */
#define MD_IOC_RESYNC_STATUS 0x5616 /* [M] */
#define MD_IOC_OFFLINE_SUB 0x5617   /* [M] */
#define MD_IOC_ONLINE_SUB 0x5618    /* [M] */
#define MD_IOC_ATTACH_SUB 0x5619    /* [M] */
#define MD_IOC_DETACH_SUB 0x561a    /* [M] */
#define MD_IOC_REPLACE_COMP 0x561b  /* [M] */
#define MD_DB_RECORD_REQ 0x561c     /* [R] */
#define MD_DB_GETOPTLOC 0x561d      /* [V] */
#define MD_DB_QUERY_OWNER 0x561e    /* [V] */
#define MD_IOC_MAX_SETS 0x561f      /* [V] */
#define MD_IOC_NEXT_KEY 0x5620      /* [R] */
#define MD_DB_ADD_SIDENAME 0x5621   /* [R] */
#define MD_DB_DEL_SIDENAME 0x5622   /* [R] */
#define MD_IOC_VERSION 0x5623       /* [V] */
#define MD_IOC_MAX_UNITS 0x5625     /* [V] */
#define MD_IOC_NOTIFY 0x5626        /* [M] */
#define MD_IOC_IS_OPEN 0x5628       /* [R] */
#define MD_IOC_REGEN 0x5629         /* [M] */
#define MD_IOC_MAX_MEDS 0x562d      /* [V] */
#define MD_IOC_MED_TABLE_SIZE 0x562e /* [R] */
#define MD_IOC_GET_MED_TABLE 0x562f /* [R] */
#define MD_IOC_SET_MED_TABLE 0x5630 /* [R] */
#define MD_DB_NEXT_TAG 0x5631       /* [V] */
#define MD_IOC_LIST_UNITS 0x5632    /* [M] */
#define MD_IOC_ADD_NAMES 0x5648     /* [R] */

/* From 0x5680 a code belongs to the module named in the request. */
#define MD_IOC_MODULE_BASE 0x5680
#define MD_IOC_HS_SET 0x5680        /* [M] md_hotspares */
#define MD_IOC_HS_GET 0x5681        /* [M] md_hotspares */
#define MD_IOC_SP_SET_STATUS 0x5680 /* [M] md_sp */
#define MD_IOC_TRANS_DETACH 0x56a0  /* [M] md_trans */
#define MD_IOC_TRANS_ATTACH 0x56a1  /* [M] md_trans */

/* Header of every module-framed request. */
typedef struct md_i_driver {
  char md_driver[MD_DRIVERNAMELEN]; /* module name, NUL-padded */
  set_t setno;
} md_i_driver_t;

/* The leading part every [M] block shares: where its error record sits. */
typedef struct md_i_mhdr {
  md_i_driver_t md_driver;
  md_error_t mde;
} md_i_mhdr_t;

/* The leading part every [R] block shares. */
typedef struct md_i_rhdr {
  md_error_t mde;
} md_i_rhdr_t;

/* [V] value blocks of the version and limit requests. */
typedef uint32_t md_i_version_t;   /* MD_IOC_VERSION: interface version */
typedef uint32_t md_i_max_units_t; /* MD_IOC_MAX_UNITS: units per set */
typedef uint32_t md_i_max_sets_t;  /* MD_IOC_MAX_SETS: sets, the local set included */
typedef uint32_t md_i_max_meds_t;  /* MD_IOC_MAX_MEDS: mediator hosts per set */

/* The driver's special files are opened, controlled and closed with these
 * calls in place of open(2), ioctl(2) and close(2). mddrv_open opens the path
 * for real first, so the kernel makes its usual permission checks. */
int mddrv_open(const char *path, int oflag);
/* Other descriptors are passed to the real ioctl. 0: the request was
 * accepted (an [M] or [R] block may carry the driver's error record); -1
 * with errno set: refused. */
int mddrv_ioctl(int fd, unsigned long cmd, void *data);
int mddrv_close(int fd);
/* Reads and writes on a metadevice's special file opened with mddrv_open:
 * offsets in bytes from the unit's first block; the driver maps them
 * through the unit's layout onto its components. Like pread(2) and
 * pwrite(2): the bytes moved (0 at the end of the unit for a read), or -1
 * with errno (EIO when a component failed and no spare stands in, ENOSPC
 * for a write past the end, ENXIO when the file is no unit's, EBADF for a
 * write on a handle opened read-only). */
ssize_t mddrv_pread(int fd, void *buf, size_t count, off_t offset);
ssize_t mddrv_pwrite(int fd, const void *buf, size_t count, off_t offset);

#ifdef __cplusplus
}
#endif

#endif
