/* Scalar types of the metadisk driver's interface: set, unit, pool and
 * device numbers, as the driver and every program that talks to it use them. */
#ifndef METADISK_TYPES_H
#define METADISK_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t set_t;    /* set number; 0 is the local set */
typedef uint32_t minor_t;  /* unit number: set number above the low 13 bits */
typedef uint32_t hsp_t;    /* hot-spare-pool id: set number in bits 26 to 30 */
typedef uint32_t dev_md_t; /* device number: major in the upper 14 bits, minor in the lower 18 */
typedef uint32_t side_t;   /* a host's index in a set, 0 to 7 */
typedef uint32_t mdkey_t;  /* name-space key; (mdkey_t)-1 is no key */

#define MD_SET_SHIFT 13
#define MD_MIN2SET(mnum) ((set_t)((mnum) >> MD_SET_SHIFT))
#define MD_MIN2UNIT(mnum) ((mnum) & ((1U << MD_SET_SHIFT) - 1))
#define MD_MKMIN(setno, unit) ((minor_t)(((setno) << MD_SET_SHIFT) | (unit)))
#define HSP_SET_SHIFT 26
#define HSP_SET(hsp) ((set_t)(((hsp) >> HSP_SET_SHIFT) & 0x1f))
#define HSP_ID(hsp) ((hsp) & ((1U << HSP_SET_SHIFT) - 1))
#define MD_DEV_MAJOR(dev) ((uint32_t)(dev) >> 18)
#define MD_DEV_MINOR(dev) ((uint32_t)(dev) & 0x3ffffU)
#define MD_MAKEDEV(maj, min) ((dev_md_t)(((uint32_t)(maj) << 18) | ((uint32_t)(min) & 0x3ffffU)))
#define MD_NODEV ((dev_md_t)-1)
#define MD_NOKEY ((mdkey_t)-1)

#define MD_MAX_SIDES 8     /* hosts per set */
#define MD_MAX_NODENAME 64 /* bytes of a host-name slot, NUL included */

#ifdef __cplusplus
}
#endif

#endif
