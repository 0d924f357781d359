/* The trans module (MD_TRANS, type 3): the driver's trans unit record, the
 * trans flags, log states and debug bits, and the log attach and detach
 * requests. The record is big-endian like every driver record; the bytes
 * not named here belong to the driver (zero when the library builds one). */
#ifndef METADISK_TRANS_H
#define METADISK_TRANS_H

#include <stddef.h>
#include <stdint.h>

#include <metadisk/errors.h>
#include <metadisk/ioctl.h>
#include <metadisk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Trans flags (un_trans_flags). */
#define TRANS_DETACHING 0x04U /* the log is being detached */
#define TRANS_DETACHED 0x08U  /* no log is attached */
#define TRANS_ATTACHING 0x20U /* a log is being attached */

/* Log states (un_l_error). */
#define LDL_ERROR 0x1U
#define LDL_HERROR 0x2U

/* Log area rules, in blocks. */
#define MD_TRANS_LOG_MIN_AREA 2048    /* at least this many after the slice's start */
#define MD_TRANS_LOG_SKIP 2           /* the log starts this far into the slice */
#define MD_TRANS_LOG_MAX_DATA 0x200000U /* most log data blocks */
#define MD_TRANS_LOG_BLOCK_BYTES 504U /* log data in each log block */

/* Record body after the common header. */
#define MD_TRANS_REC_SIZE 272
#define MD_TRANS_FLAGS_OFF 80          /* 4: TRANS_* */
#define MD_TRANS_M_KEY_OFF 88          /* 4: master's name-space key */
#define MD_TRANS_M_DEV_OFF 92          /* 4: master's device number */
#define MD_TRANS_L_KEY_OFF 96          /* 4: log's name-space key */
#define MD_TRANS_L_DATA_START_OFF 104  /* 4: first log data block */
#define MD_TRANS_L_START_OFF 108       /* 4: the slice's start block plus 2 */
#define MD_TRANS_L_SIZE_OFF 112        /* 4: log data blocks */
#define MD_TRANS_L_AREA_OFF 116        /* 4: slice size minus its start block */
#define MD_TRANS_L_TAIL_OFF 120        /* 4: oldest used log block (driver) */
#define MD_TRANS_L_HEAD_OFF 124        /* 4: next log block written (driver) */
#define MD_TRANS_L_RESV_OFF 128        /* 4: bytes of log space reserved (driver) */
#define MD_TRANS_L_BYTES_OFF 132       /* 4: log data bytes */
#define MD_TRANS_L_MAXTRANSFER_OFF 136 /* 4: the log's largest transfer, blocks */
#define MD_TRANS_L_ERROR_OFF 148       /* 4: LDL_* */
#define MD_TRANS_L_TIMESTAMP_OFF 152   /* 8: seconds, microseconds of the log state */
#define MD_TRANS_DEBUG_OFF 164         /* 4: debug bits */
#define MD_TRANS_TIMESTAMP_OFF 200     /* 8: seconds, microseconds of the trans state */

/* MD_IOC_TRANS_ATTACH has the form of MD_IOC_CREATE_UNIT (md_i_create_unit_t):
 * the unit's whole record with the log fields filled. */

/* MD_IOC_TRANS_DETACH. */
typedef struct md_i_trans_detach {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
  uint32_t force; /* 1 with CMD_FORCE */
} md_i_trans_detach_t;

#if defined(__cplusplus)
static_assert(offsetof(md_i_trans_detach_t, force) == sizeof(md_i_mhdr_t) + 4, "trans detach force");
#else
_Static_assert(offsetof(md_i_trans_detach_t, force) == sizeof(md_i_mhdr_t) + 4, "trans detach force");
#endif

#ifdef __cplusplus
}
#endif

#endif
