/* The soft-partition module (MD_SP): its driver unit record, its status
 * request, and the capability a unit needs to hold soft partitions. */
#ifndef METADISK_SOFTPARTS_H
#define METADISK_SOFTPARTS_H

#include <stddef.h>
#include <stdint.h>

#include <metadisk/units.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Capability of a metadevice that may hold soft partitions (with
 * MD_CAN_PARENT). */
#define MD_CAN_SP 0x8U

/* Status of a soft partition (un_status). */
#define MD_SP_CREATEPEND 0U
#define MD_SP_GROWPEND 1U
#define MD_SP_DELPEND 2U
#define MD_SP_OK 3U
#define MD_SP_ERR 4U
#define MD_SP_RECOVER 5U
#define MD_SP_LAST_STATUS MD_SP_RECOVER

/* Driver record after the common header: big-endian; 64-bit fields as two
 * words, the high one first. */
#define MD_SP_KEY_OFF 80        /* 4: the component's name-space key */
#define MD_SP_DEV_OFF 84        /* 4: the component's device number */
#define MD_SP_START_BLK_OFF 88  /* 8: the component's start block */
#define MD_SP_STATUS_OFF 96     /* 4: xsp_status_t */
#define MD_SP_NUMEXTS_OFF 100   /* 4 */
#define MD_SP_LENGTH_OFF 104    /* 8: total blocks of the extents */
#define MD_SP_EXTS_OFF 112
#define MD_SP_EXT_SIZE 24       /* voff, poff, len: 8 each */
#define MD_SP_EXT_VOFF_OFF 0
#define MD_SP_EXT_POFF_OFF 8
#define MD_SP_EXT_LEN_OFF 16
#define MD_SP_REC_SIZE(nexts) ((uint32_t)MD_SP_EXTS_OFF + (uint32_t)MD_SP_EXT_SIZE * (uint32_t)(nexts))

/* MD_IOC_SP_SET_STATUS: a new status for each unit of the list (unit
 * numbers, 4 bytes each). */
typedef struct md_sp_statusset {
  md_i_driver_t md_driver;
  md_error_t mde;
  uint32_t num_units;
  uint32_t new_status;
  uint32_t size;   /* bytes of the list: 4 per unit */
  uint32_t pad;
  uint64_t minors; /* address of the list of unit numbers */
} md_sp_statusset_t;

#ifdef __cplusplus
static_assert(offsetof(md_sp_statusset_t, num_units) == sizeof(md_i_mhdr_t), "status unit count");
static_assert(offsetof(md_sp_statusset_t, minors) == sizeof(md_i_mhdr_t) + 16, "status unit list");
}
#endif

#endif /* METADISK_SOFTPARTS_H */
