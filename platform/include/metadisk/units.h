/* The metadisk driver's units: type codes, stacking values, the common
 * header of the driver's own unit record (big-endian bytes), the generic
 * unit requests with their parameter blocks, and the stripe and hot-spare
 * modules' records and requests. Type-specific record bodies start at
 * MD_UN_HDR_SIZE. */
#ifndef METADISK_UNITS_H
#define METADISK_UNITS_H

#include <stddef.h>
#include <stdint.h>

#include <metadisk/errors.h>
#include <metadisk/ioctl.h>
#include <metadisk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Type code in un_type; 0 is no type. The module owning each type is
 * MD_STRIPE, MD_MIRROR, MD_TRANS, MD_RAID and MD_SP of ioctl.h. */
typedef enum md_types MD_ENUM_BASE {
  MD_TYPE_NONE = 0,
  MD_TYPE_STRIPE = 1,
  MD_TYPE_MIRROR = 2,
  MD_TYPE_TRANS = 3,
  MD_TYPE_RAID = 4,
  MD_TYPE_SP = 5
} md_types_t;

typedef uint32_t md_status_t;   /* the driver's unit status bits */
typedef uint32_t md_stackcap_t; /* what a unit may be used as */
typedef uint32_t md_parent_t;   /* unit number of the parent, or a marker below */

/* Status bit of a unit whose resync is running. */
#define MD_UN_RESYNC_ACTIVE 0x10000U

/* Parent markers: nothing uses the unit; several units use it (a shared log). */
#define MD_NO_PARENT ((md_parent_t)-1)
#define MD_MULTI_PARENT ((md_parent_t)-2)

/* Capabilities: may be placed under a parent; may be a submirror. */
#define MD_CAN_PARENT 0x1U
#define MD_CAN_SUB_MIRROR 0x2U

/* ---- Common header of the driver unit record: byte offsets, big-endian.
 * Bytes not named here belong to the driver: zero when the library builds
 * a record, never read. */
#define MD_UN_HDR_SIZE 76
#define MD_UN_TYPE_OFF 8             /* 4: type code */
#define MD_UN_STATE_OFF 12           /* 4: status bits */
#define MD_UN_SELF_ID_OFF 24         /* 4: the unit's own unit number */
#define MD_UN_SIZE_OFF 32            /* 4: bytes of the whole record */
#define MD_UN_FLAG_OFF 36            /* 2: MD_UN_LABELED */
#define MD_UN_TOTAL_BLOCKS_OFF 40    /* 4: usable blocks, whole cylinders */
#define MD_UN_ACTUAL_BLOCKS_OFF 44   /* 4: blocks before rounding */
#define MD_UN_NHEAD_OFF 48           /* 2: heads */
#define MD_UN_NSECT_OFF 50           /* 2: sectors per track */
#define MD_UN_RPM_OFF 52             /* 2: rotation speed */
#define MD_UN_WR_REINSTRUCT_OFF 54   /* 2 */
#define MD_UN_RD_REINSTRUCT_OFF 56   /* 2 */
#define MD_UN_CAPABILITIES_OFF 64    /* 4 */
#define MD_UN_PARENT_OFF 68          /* 4 */
#define MD_UN_USER_FLAGS_OFF 72      /* 4 */

/* un_flag: the unit starts with the disk label of its first component. */
#define MD_UN_LABELED 0x1U

/* Big-endian fields of driver records. The caller keeps off + width inside
 * the record. */
static inline uint32_t md_be32_get(const void *rec, size_t off) {
  const uint8_t *p = (const uint8_t *)rec + off;
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
static inline uint16_t md_be16_get(const void *rec, size_t off) {
  const uint8_t *p = (const uint8_t *)rec + off;
  return (uint16_t)(((uint32_t)p[0] << 8) | (uint32_t)p[1]);
}
static inline uint64_t md_be64_get(const void *rec, size_t off) {
  return ((uint64_t)md_be32_get(rec, off) << 32) | md_be32_get(rec, off + 4);
}
static inline void md_be32_put(void *rec, size_t off, uint32_t v) {
  uint8_t *p = (uint8_t *)rec + off;
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
static inline void md_be16_put(void *rec, size_t off, uint16_t v) {
  uint8_t *p = (uint8_t *)rec + off;
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
static inline void md_be64_put(void *rec, size_t off, uint64_t v) {
  md_be32_put(rec, off, (uint32_t)(v >> 32));
  md_be32_put(rec, off + 4, (uint32_t)v);
}

/* ---- Generic unit requests, [M] framing. The fields follow the header
 * (md_i_driver_t and the error record) in the order the requests give them;
 * buffer addresses are 64-bit. A hot-spare pool is named by its pool id in
 * the unit-number field of NEXT_UNIT, GET_UNIT and CLEAR_UNIT. */

/* MD_IOC_NEXT_UNIT: the lowest unit number wanted in, the unit found out;
 * the void error MDE_UNIT_NOT_FOUND when there is none. */
typedef struct md_i_next_unit {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
} md_i_next_unit_t;

/* MD_IOC_LIST_UNITS: the set's units of the request's module (its pools
 * for the hot-spare module) from mnum on, lowest first, in one request
 * where NEXT_UNIT takes one a unit. The driver fills at most count entries
 * of the buffer at mdp (minor_t each, pool ids for pools) and answers the
 * entries filled in count; with more set, units remain from mnum on. A
 * count beyond MD_LIST_UNITS_MAX, or a count without a buffer, is EINVAL. */
#define MD_LIST_UNITS_MAX 65536
typedef struct md_i_list_units {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;   /* in: lowest wanted; out with more: where to go on */
  uint32_t count; /* in: room at mdp in entries; out: entries filled */
  uint32_t more;  /* out: 1 when units beyond those filled remain */
  uint64_t mdp;   /* address of the caller's buffer */
} md_i_list_units_t;

/* MD_IOC_GET_UNIT, called twice: with mdp 0 the driver answers the record
 * length in size; then with a buffer of that length at mdp it fills it. A
 * buffer shorter than the record is refused with nothing copied. */
typedef struct md_i_get_unit {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
  uint32_t size; /* bytes; out on the first call, in on the second */
  uint64_t mdp;  /* address of the caller's buffer; 0 on the first call */
} md_i_get_unit_t;

/* MD_IOC_CLEAR_UNIT. */
typedef struct md_i_clear_unit {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
  uint32_t force; /* 1 with CMD_FORCE, else 0 */
  md_parent_t new_parent; /* soft partitions: the new parent of a metadevice below */
} md_i_clear_unit_t;

/* MD_IOC_GROW_UNIT: all but mnum zero for a plain grow (the children grew);
 * a type's attach fills the rest as its record gives. */
typedef struct md_i_grow_unit {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
  uint32_t size;  /* bytes of the record at mdp */
  uint64_t mdp;   /* address of the driver record holding the growth */
  uint32_t nrows; /* index of the first new row: the old row count */
  uint32_t npar;  /* parents listed at par: 0 or 1 */
  uint64_t par;   /* address of the list of parent unit numbers */
} md_i_grow_unit_t;

/* MD_IOC_RESYNC_STATUS. */
#define MD_RI_INPROGRESS 0x1U /* ri_flags: a resync runs */
#define MD_RI_INITIALIZE 0x2U /* ri_flags: an initialisation runs */
typedef struct md_resync_ioctl {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t ri_mnum;
  uint32_t ri_reserved[2];
  int32_t ri_percent_done;  /* out */
  int32_t ri_percent_dirty; /* out */
  uint32_t ri_flags;        /* out: MD_RI_* */
} md_resync_ioctl_t;

/* MD_IOC_CREATE_UNIT. The header's set number is MD_MIN2SET(mnum). */
typedef struct md_i_create_unit {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
  uint32_t reserved; /* zero */
  uint64_t mdp;      /* address of the driver unit record */
  uint32_t size;     /* its length: un_size */
  uint32_t pad;
} md_i_create_unit_t;

/* MD_IOC_GET_DEVS, called twice: with devs 0 the driver answers in cnt how
 * many devices the unit sits on directly; then, with cnt the room of the
 * array at devs, it fills the array and answers the count. A count above
 * the room is refused with nothing copied. */
typedef struct md_getdevs_params {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
  int32_t cnt;   /* in: room at devs; out: devices under the unit */
  uint64_t devs; /* address of an array of dev_md_t, or 0 */
} md_getdevs_params_t;

/* MD_IOC_IS_OPEN, [R] framing. */
typedef struct md_isopen {
  md_error_t mde;
  dev_md_t dev;
  uint32_t isopen; /* out: non-zero while a process holds the unit open */
} md_isopen_t;

/* ---- Stripes and concatenations (module MD_STRIPE, type 1). ---- */

/* Component states, one bit each; the driver sets them. */
typedef uint32_t comp_state_t;
#define CS_OKAY 0x1U
#define CS_MAINTENANCE 0x2U
#define CS_RESYNC 0x4U
#define CS_LAST_ERRED 0x8U

/* Stripe record body after the common header. Rows follow at
 * MD_STRIPE_ROWS_OFF; the component array, all rows' components row after
 * row, at un_comp_offset. */
#define MD_STRIPE_HSP_ID_OFF 80      /* 4: pool id, (hsp_t)-1 for none */
#define MD_STRIPE_NROWS_OFF 84       /* 4: rows */
#define MD_STRIPE_COMP_OFFSET_OFF 88 /* 4: byte offset of the component array */
#define MD_STRIPE_ROWS_OFF 92
#define MD_STRIPE_ROW_SIZE 20
#define MD_ROW_FIRST_COMP_OFF 0 /* 4: index of the row's first component */
#define MD_ROW_NCOMP_OFF 4      /* 4 */
#define MD_ROW_BLOCKS_OFF 8     /* 4: components times the smallest usable size */
#define MD_ROW_END_BLOCK_OFF 12 /* 4: running total of row blocks up to this row */
#define MD_ROW_INTERLACE_OFF 16 /* 4 */
#define MD_STRIPE_COMP_SIZE 56
#define MD_COMP_KEY_OFF 0         /* 4: name-space key */
#define MD_COMP_DEV_OFF 4         /* 4: device number */
#define MD_COMP_START_OFF 8       /* 4: first block used (the spare's while one stands in) */
#define MD_COMP_STATE_OFF 24      /* 4: CS_* */
#define MD_COMP_LASTERR_OFF 28    /* 4: last error count */
#define MD_COMP_ORIG_START_OFF 36 /* 4: the component's own first block while spared */
#define MD_COMP_HS_KEY_OFF 40     /* 4: key of the spare standing in */
#define MD_COMP_HS_ACTIVE_OFF 44  /* 4: non-zero while a spare stands in */
#define MD_COMP_TIME_OFF 48       /* 8: seconds, microseconds of the last state change */
/* un_comp_offset and un_size of a stripe of nrows rows and ncomps components. */
#define MD_STRIPE_COMP_OFFSET(nrows) ((((uint32_t)MD_STRIPE_ROWS_OFF + MD_STRIPE_ROW_SIZE * (uint32_t)(nrows)) + 7U) & ~7U)
#define MD_STRIPE_REC_SIZE(nrows, ncomps) (MD_STRIPE_COMP_OFFSET(nrows) + MD_STRIPE_COMP_SIZE * (uint32_t)(ncomps))

/* MD_IOC_SET_PARAMS of a stripe. */
typedef struct md_stripe_params {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
  int32_t change_hsp_id; /* non-zero: apply hsp_id */
  hsp_t hsp_id;          /* (hsp_t)-1: no pool */
} md_stripe_params_t;

/* MD_IOC_REPLACE_COMP. Enable is a replace of a component by itself. */
#define MD_REPLACE_COMP 0
#define MD_ENABLE_COMP 1
/* The component named by another path of the same slice: only its key and
 * device number change (any module with components; the size fields are
 * unused). */
#define MD_RENAME_COMP 4
typedef struct md_replace_params {
  md_i_driver_t md_driver;
  md_error_t mde;
  uint32_t cmd; /* MD_REPLACE_COMP or MD_ENABLE_COMP */
  minor_t mnum;
  dev_md_t old_dev;
  dev_md_t new_dev;
  mdkey_t new_key;
  int32_t start_blk;  /* first block of the new device */
  uint32_t has_label; /* 1: the new device holds the disk label */
  int32_t number_blks; /* size of the new device */
  uint32_t reserved;  /* zero */
} md_replace_params_t;

/* ---- Hot-spare pools (module MD_HOTSPARES). A pool is named by its id
 * in the unit-number field of NEXT_UNIT and GET_UNIT. ---- */

typedef enum hotspare_states MD_ENUM_BASE {
  HSS_UNUSED = 0,
  HSS_AVAILABLE = 1,
  HSS_INUSE = 2,
  HSS_BROKEN = 3
} hotspare_states_t;

/* Pool record of GET_UNIT: big-endian 32-bit words. */
#define MD_HSP_ID_OFF 0        /* 4: the pool's own id */
#define MD_HSP_REFCOUNT_OFF 4  /* 4: units using the pool */
#define MD_HSP_NSPARES_OFF 8   /* 4 */
#define MD_HSP_KEYS_OFF 12     /* 4 each: name-space key of every spare */
#define MD_HSP_REC_SIZE(nspares) ((uint32_t)MD_HSP_KEYS_OFF + 4U * (uint32_t)(nspares))

/* MD_IOC_HS_SET commands and scopes. */
#define MD_HS_ADD 0
#define MD_HS_DELETE 1
#define MD_HS_REPLACE 2
#define MD_HS_ENABLE 3
#define MD_HS_RENAME 4 /* the spare named by another path of the same slice, in every pool */
#define MD_HS_SCOPE_SPARE 0    /* one spare */
#define MD_HS_SCOPE_CLEARING 1 /* one spare while its pool is being cleared */
#define MD_HS_SCOPE_POOL 2     /* the pool itself: add an empty one, delete it */
typedef struct md_set_hs_params {
  md_i_driver_t md_driver;
  md_error_t mde;
  uint32_t cmd;      /* MD_HS_* */
  hsp_t hsp_id;      /* unused by enable */
  dev_md_t dev;      /* the spare's device number */
  dev_md_t new_dev;  /* replace and enable: the new device number */
  mdkey_t key;       /* add: the spare's key */
  mdkey_t new_key;   /* replace: the new spare's key */
  uint32_t scope;    /* MD_HS_SCOPE_* */
  int32_t start_blk;
  uint32_t has_label; /* 1: the slice holds the disk label */
  int32_t number_blks;
} md_set_hs_params_t;

/* MD_IOC_HS_GET: a spare by its key. */
typedef struct md_get_hs_params {
  md_i_driver_t md_driver;
  md_error_t mde;
  mdkey_t key;
  uint32_t reserved[2];
  int32_t number_blks;      /* out */
  uint32_t state;           /* out: hotspare_states_t */
  int32_t timestamp_sec;    /* out: last state change */
  int32_t timestamp_usec;   /* out */
} md_get_hs_params_t;

#ifdef __cplusplus
#define MD_UNITS_ASSERT static_assert
#else
#define MD_UNITS_ASSERT _Static_assert
#endif
/* Every field keeps its distance from the end of the header; only buffer
 * addresses are widened to 64 bits (and aligned). */
#define MD_UNITS_HDR ((size_t)offsetof(md_i_next_unit_t, mnum))
MD_UNITS_ASSERT(MD_UNITS_HDR == sizeof(md_i_mhdr_t), "unit request header");
MD_UNITS_ASSERT(sizeof(md_i_next_unit_t) == MD_UNITS_HDR + 8, "next-unit block");
MD_UNITS_ASSERT(offsetof(md_i_get_unit_t, size) == MD_UNITS_HDR + 4, "get-unit length");
MD_UNITS_ASSERT(offsetof(md_i_get_unit_t, mdp) == MD_UNITS_HDR + 8, "get-unit buffer");
MD_UNITS_ASSERT(sizeof(md_i_get_unit_t) == MD_UNITS_HDR + 16, "get-unit block");
MD_UNITS_ASSERT(offsetof(md_i_clear_unit_t, force) == MD_UNITS_HDR + 4, "clear-unit force");
MD_UNITS_ASSERT(offsetof(md_i_clear_unit_t, new_parent) == MD_UNITS_HDR + 8, "clear-unit new parent");
MD_UNITS_ASSERT(sizeof(md_i_clear_unit_t) == MD_UNITS_HDR + 16, "clear-unit block");
MD_UNITS_ASSERT(offsetof(md_i_grow_unit_t, par) == MD_UNITS_HDR + 24, "grow-unit parents");
MD_UNITS_ASSERT(sizeof(md_i_grow_unit_t) == MD_UNITS_HDR + 32, "grow-unit block");
MD_UNITS_ASSERT(offsetof(md_resync_ioctl_t, ri_percent_done) == MD_UNITS_HDR + 12, "resync percent done");
MD_UNITS_ASSERT(offsetof(md_resync_ioctl_t, ri_flags) == MD_UNITS_HDR + 20, "resync flags");
MD_UNITS_ASSERT(offsetof(md_i_create_unit_t, mdp) == MD_UNITS_HDR + 8, "create-unit record");
MD_UNITS_ASSERT(offsetof(md_i_create_unit_t, size) == MD_UNITS_HDR + 16, "create-unit length");
MD_UNITS_ASSERT(offsetof(md_isopen_t, dev) == sizeof(md_error_t), "is-open device");
MD_UNITS_ASSERT(offsetof(md_isopen_t, isopen) == sizeof(md_error_t) + 4, "is-open result");
MD_UNITS_ASSERT(MD_UN_USER_FLAGS_OFF + 4 == MD_UN_HDR_SIZE, "unit record header size");
MD_UNITS_ASSERT(offsetof(md_stripe_params_t, hsp_id) == MD_UNITS_HDR + 8, "set-params pool");
MD_UNITS_ASSERT(offsetof(md_replace_params_t, mnum) == MD_UNITS_HDR + 4, "replace unit");
MD_UNITS_ASSERT(offsetof(md_replace_params_t, number_blks) == MD_UNITS_HDR + 28, "replace size");
MD_UNITS_ASSERT(offsetof(md_set_hs_params_t, scope) == MD_UNITS_HDR + 24, "hot-spare scope");
MD_UNITS_ASSERT(offsetof(md_set_hs_params_t, number_blks) == MD_UNITS_HDR + 36, "hot-spare size");
MD_UNITS_ASSERT(offsetof(md_get_hs_params_t, number_blks) == MD_UNITS_HDR + 12, "hot-spare get size");
MD_UNITS_ASSERT(offsetof(md_get_hs_params_t, timestamp_usec) == MD_UNITS_HDR + 24, "hot-spare get time");
MD_UNITS_ASSERT(MD_STRIPE_COMP_OFFSET(1) == 112 && MD_STRIPE_COMP_OFFSET(2) == 136, "stripe component array");
#undef MD_UNITS_HDR
#undef MD_UNITS_ASSERT

#ifdef __cplusplus
}
#endif

#endif
