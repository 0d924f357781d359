/* The RAID module (MD_RAID, type 4): its driver unit record after the
 * common header, the column entries, the pre-write header the driver keeps
 * on every column, and the module's request blocks. Big-endian records;
 * bytes not named here belong to the driver (zero when the library builds a
 * record, never read). */
#ifndef METADISK_RAID_H
#define METADISK_RAID_H

#include <stddef.h>
#include <stdint.h>

#include <metadisk/errors.h>
#include <metadisk/ioctl.h>
#include <metadisk/types.h>
#include <metadisk/units.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MD_RAID_MAGIC 0xbadbabe0U        /* un_magic, written on create */
#define MD_RAID_PW_MAGIC 0xbadbabe3U     /* the pre-write header's magic */

#define MD_RAID_MAGIC_OFF 84             /* 4 */
#define MD_RAID_STATE_OFF 88             /* 4: rus_state_t */
#define MD_RAID_TIME_OFF 92              /* 8: seconds, microseconds */
#define MD_RAID_ORIG_NCOL_OFF 100        /* 4 */
#define MD_RAID_NCOL_OFF 104             /* 4: original plus concatenated */
#define MD_RAID_INTERLACE_OFF 112        /* 4 */
#define MD_RAID_SEGS_PER_COL_OFF 116     /* 4 */
#define MD_RAID_MAXIO_OFF 120            /* 4 */
#define MD_RAID_PW_SLOT_SIZE_OFF 124     /* 4 */
#define MD_RAID_PW_COUNT_OFF 144         /* 4 */
#define MD_RAID_PW_SIZE_OFF 148          /* 4: blocks, even */
#define MD_RAID_HSP_ID_OFF 208           /* 4 */
#define MD_RAID_COLS_OFF 212
#define MD_RAID_COL_SIZE 76
#define MD_RAID_REC_SIZE(ncol) ((uint32_t)MD_RAID_COLS_OFF + MD_RAID_COL_SIZE * (uint32_t)(ncol))

/* Column entry. */
#define MD_RCOL_STATE_OFF 0              /* 4: rcs_state_t */
#define MD_RCOL_FLAGS_OFF 4              /* 4 */
#define MD_RCOL_TIME_OFF 8               /* 8 */
#define MD_RCOL_HS_ID_OFF 20             /* 4: non-zero while a spare stands in */
#define MD_RCOL_HS_PW_START_OFF 24       /* 4 */
#define MD_RCOL_HS_DATA_START_OFF 28     /* 4 */
#define MD_RCOL_HS_KEY_OFF 32            /* 4 */
#define MD_RCOL_ORIG_DEV_OFF 36          /* 4 */
#define MD_RCOL_ORIG_KEY_OFF 40          /* 4 */
#define MD_RCOL_ORIG_PW_START_OFF 44     /* 4: the slice's start block */
#define MD_RCOL_ORIG_DATA_START_OFF 48   /* 4: pre-write start plus un_pw_size */
#define MD_RCOL_DEV_OFF 52               /* 4: device in use */
#define MD_RCOL_PW_START_OFF 56          /* 4 */
#define MD_RCOL_DATA_START_OFF 60        /* 4 */
#define MD_RCOL_OWNED1_OFF 64            /* 4: driver's; -1 on create */
#define MD_RCOL_OWNED2_OFF 68            /* 8: driver's; 0 on create */

/* Column states (rcs_state_t) and unit states (rus_state_t) values. */
#define MD_RCS_INIT 0x01U
#define MD_RCS_OKAY 0x02U
#define MD_RCS_ERRED 0x04U
#define MD_RCS_LAST_ERRED 0x08U
#define MD_RCS_RESYNC 0x10U
#define MD_RCS_INIT_ERRED 0x20U
#define MD_RUS_INIT 0x01U
#define MD_RUS_OKAY 0x02U
#define MD_RUS_ERRED 0x04U
#define MD_RUS_LAST_ERRED 0x08U
#define MD_RUS_DOI 0x10U
#define MD_RUS_REGEN 0x20U

/* The pre-write header: the first block of each column's pre-write area,
 * 32-bit big-endian fields. */
#define MD_RPW_HDR_BYTES 512
#define MD_RPW_COLUMN_OFF 36      /* the column's index */
#define MD_RPW_UNIQUE_OFF 40      /* the same in every column of one unit */
#define MD_RPW_MAGIC_OFF 44       /* MD_RAID_PW_MAGIC; without it the rest is not compared */
#define MD_RPW_ORIG_NCOL_OFF 48
#define MD_RPW_NCOL_OFF 52
#define MD_RPW_INTERLACE_OFF 56
#define MD_RPW_SEGS_PER_COL_OFF 60
#define MD_RPW_PW_COUNT_OFF 64
#define MD_RPW_PW_SIZE_OFF 68
#define MD_RPW_DATA_START_OFF 72
#define MD_RPW_PW_START_OFF 76

/* Whether a pre-write header block read from column c agrees with the
 * RAID record rec of rec_len bytes: the column index, the shared value
 * (unique0: column 0's), and with the magic every sizing field and the
 * column's starts. The caller passes a block of MD_RPW_HDR_BYTES. */
static inline int md_raid_pw_matches(const uint8_t *blk, const uint8_t *rec, size_t rec_len, uint32_t c,
                                     uint32_t unique0) {
  size_t col = (size_t)MD_RAID_COLS_OFF + (size_t)c * MD_RAID_COL_SIZE;
  if (rec_len < MD_RAID_COLS_OFF || col + MD_RAID_COL_SIZE > rec_len) return 0;
  if (md_be32_get(blk, MD_RPW_COLUMN_OFF) != c || md_be32_get(blk, MD_RPW_UNIQUE_OFF) != unique0) return 0;
  /* An older header without the magic carries only the two words above. */
  if (md_be32_get(blk, MD_RPW_MAGIC_OFF) != MD_RAID_PW_MAGIC) return 1;
  return md_be32_get(blk, MD_RPW_ORIG_NCOL_OFF) == md_be32_get(rec, MD_RAID_ORIG_NCOL_OFF) &&
         md_be32_get(blk, MD_RPW_NCOL_OFF) == md_be32_get(rec, MD_RAID_NCOL_OFF) &&
         md_be32_get(blk, MD_RPW_INTERLACE_OFF) == md_be32_get(rec, MD_RAID_INTERLACE_OFF) &&
         md_be32_get(blk, MD_RPW_SEGS_PER_COL_OFF) == md_be32_get(rec, MD_RAID_SEGS_PER_COL_OFF) &&
         md_be32_get(blk, MD_RPW_PW_COUNT_OFF) == md_be32_get(rec, MD_RAID_PW_COUNT_OFF) &&
         md_be32_get(blk, MD_RPW_PW_SIZE_OFF) == md_be32_get(rec, MD_RAID_PW_SIZE_OFF) &&
         md_be32_get(blk, MD_RPW_DATA_START_OFF) == md_be32_get(rec, col + MD_RCOL_DATA_START_OFF) &&
         md_be32_get(blk, MD_RPW_PW_START_OFF) == md_be32_get(rec, col + MD_RCOL_PW_START_OFF);
}

/* Limits the library and the driver share. */
#define MD_RAID_MIN_COLS 3
#define MD_RAID_MIN_INTERLACE 2U
#define MD_RAID_MAX_INTERLACE 204800U
#define MD_RAID_MIN_PW 10
#define MD_RAID_MAX_PW 100

/* MD_IOC_SET_PARAMS of a RAID. */
typedef struct md_raid_params {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
  int32_t change_hsp_id; /* non-zero: apply hsp_id */
  hsp_t hsp_id;          /* (hsp_t)-1: no pool */
} md_raid_params_t;

/* MD_IOC_REPLACE_COMP commands of a RAID (md_replace_params_t; its word
 * "reserved" is 1 for a replace whose new device went unchecked). */
#define MD_RAID_REPLACE 0
#define MD_RAID_ENABLE 1
#define MD_RAID_REPLACE_FORCE 2
#define MD_RAID_ENABLE_FORCE 3

/* MD_IOC_GROW_UNIT of a RAID uses md_i_grow_unit_t with the complete new
 * record at mdp, its length in size, nrows and npar zero. */

/* MD_IOC_REGEN: rebuild the parity of a RAID whose columns are all Okay. */
typedef struct md_regen_param {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
  int32_t regen; /* the caller's value */
  uint32_t reserved[4];
} md_regen_param_t;

#ifdef __cplusplus
#define MD_RAID_ASSERT static_assert
#else
#define MD_RAID_ASSERT _Static_assert
#endif
MD_RAID_ASSERT(offsetof(md_raid_params_t, hsp_id) == sizeof(md_i_mhdr_t) + 8, "raid set-params pool");
MD_RAID_ASSERT(offsetof(md_regen_param_t, regen) == sizeof(md_i_mhdr_t) + 4, "regen value");
MD_RAID_ASSERT(MD_RAID_REC_SIZE(3) == 440, "raid record size");
#undef MD_RAID_ASSERT

#ifdef __cplusplus
}
#endif

#endif
