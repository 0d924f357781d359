/* The metadisk driver's mirrors (module MD_MIRROR, type 2): the driver's
 * mirror record (big-endian bytes after the common header of units.h), the
 * submirror states and flags, the mirror's status bits and its requests. */
#ifndef METADISK_MIRROR_H
#define METADISK_MIRROR_H

#include <stddef.h>
#include <stdint.h>

#include <metadisk/units.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MD_MIRROR_NSUB 4              /* submirror slots of a record */
#define MD_MIRROR_REC_SIZE 560        /* un_size of every mirror record */
#define MD_MIRROR_NSUBMIRRORS_OFF 88  /* 2: submirrors given at creation */
#define MD_MIRROR_SM_OFF 92           /* the four slots */
#define MD_MIRROR_SM_SIZE 88
#define MD_SM_KEY_OFF 0               /* 4: name-space key */
#define MD_SM_DEV_OFF 4               /* 4: device number */
#define MD_SM_STATE_OFF 8             /* 4: SMS_* */
#define MD_SM_FLAGS_OFF 12            /* 4: SMF_* */
#define MD_SM_TIME_OFF 80             /* 8: seconds, microseconds of the last state change */
#define MD_MIRROR_RD_OPT_OFF 464      /* 4: read option */
#define MD_MIRROR_WR_OPT_OFF 468      /* 4: write option */
#define MD_MIRROR_PASS_OFF 472        /* 2: pass number */
#define MD_MIRROR_RR_BLKSIZE_OFF 520  /* 4: blocks of one dirty region */
#define MD_MIRROR_RR_NREGIONS_OFF 524 /* 4: dirty regions */
#define MD_MIRROR_RR_RECID_OFF 528    /* 4: replica record of the dirty-region bitmap */
#define MD_SM_FIELD(slot, field) ((size_t)MD_MIRROR_SM_OFF + (size_t)(slot) * MD_MIRROR_SM_SIZE + (field))

/* Submirror states, a bit set; 0 is a free slot. */
#define SMS_RUNNING 0x01U         /* in step with the mirror */
#define SMS_COMP_ERRED 0x02U      /* a component has erred: replace it */
#define SMS_ATTACHED 0x04U        /* attached, to be filled from the others */
#define SMS_LAST_ERRED 0x08U      /* erred while it held the only good copy */
#define SMS_COMP_RESYNC 0x10U     /* a component replaced or enabled, being filled again */
#define SMS_OFFLINE 0x20U         /* taken offline */
#define SMS_OFFLINE_RESYNC 0x40U  /* back online, catching up */
#define SMS_ALL 0x7fU

/* Submirror flags. */
#define SMF_PENDING_RESYNC 0x1U   /* its running state waits for a pending resync */
#define SMF_IGNORE_PENDING 0x20U  /* reports ignore the mirror's pending resync */

/* Mirror status bits in un_state (MD_UN_RESYNC_ACTIVE of units.h: a resync runs). */
#define MD_UN_RESYNC_PENDING 0x80000U

/* Options. */
#define MD_MIRROR_RD_MAX 2   /* roundrobin 0, geometric 1, first 2 */
#define MD_MIRROR_WR_MAX 1   /* parallel 0, serial 1 */
#define MD_MIRROR_PASS_MAX 9

/* MD_IOC_ONLINE_SUB, MD_IOC_OFFLINE_SUB, MD_IOC_DETACH_SUB. */
typedef struct md_i_sub {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
  dev_md_t submirror; /* device number of the submirror */
  uint32_t force;     /* offline and detach: 1 with CMD_FORCE */
  uint32_t pad;
} md_i_sub_t;

/* MD_IOC_ATTACH_SUB. */
typedef struct md_i_attach_sub {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
  mdkey_t key;        /* the submirror's name-space key */
  dev_md_t submirror; /* its device number */
  uint32_t pad;
} md_i_attach_sub_t;

/* MD_IOC_SET_PARAMS of a mirror: the six words of the parameter record. */
typedef struct md_mirror_params {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
  int32_t change_read_option;
  uint32_t read_option;
  int32_t change_write_option;
  uint32_t write_option;
  int32_t change_pass_num;
  int32_t pass_num; /* a whole word */
} md_mirror_params_t;

#ifdef __cplusplus
#define MD_MIRROR_ASSERT static_assert
#else
#define MD_MIRROR_ASSERT _Static_assert
#endif
#define MD_MIRROR_HDR ((size_t)offsetof(md_i_sub_t, mnum))
MD_MIRROR_ASSERT(MD_MIRROR_HDR == sizeof(md_i_mhdr_t), "submirror request header");
MD_MIRROR_ASSERT(offsetof(md_i_sub_t, force) == MD_MIRROR_HDR + 8, "submirror force");
MD_MIRROR_ASSERT(offsetof(md_i_attach_sub_t, submirror) == MD_MIRROR_HDR + 8, "attach device");
MD_MIRROR_ASSERT(offsetof(md_mirror_params_t, pass_num) == MD_MIRROR_HDR + 24, "mirror pass number");
MD_MIRROR_ASSERT(MD_SM_FIELD(4, 0) + 20 == MD_MIRROR_RD_OPT_OFF, "mirror slots");
#undef MD_MIRROR_HDR
#undef MD_MIRROR_ASSERT

#ifdef __cplusplus
}
#endif

#endif
