/* The metadisk driver's device-name space and module requests. */
#ifndef METADISK_NAMES_H
#define METADISK_NAMES_H

#include <stdint.h>

#include <metadisk/errors.h>
#include <metadisk/ioctl.h>
#include <metadisk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* MD_IOC_GET_MODULE: the unit's minor number in; the driver writes the
 * module answering the unit into the header's module name. */
typedef struct md_i_get_module {
  md_i_driver_t md_driver;
  md_error_t mde;
  minor_t mnum;
} md_i_get_module_t;

/* Driver name of the request block, NUL-padded. */
#define MD_NM_DRVNAMELEN 16
/* Size of the buffers the driver fills with device names. */
#define MD_NM_NAMEBUF 1024

/* MD_IOC_ADD_NAME, MD_IOC_GET_NAME, MD_IOC_REMOVE_NAME, MD_IOC_NEXT_KEY. */
typedef struct mdnm_params {
  md_error_t mde;
  char drvnm[MD_NM_DRVNAMELEN];
  uint32_t major;
  minor_t mnum;
  uint32_t devname_len; /* of the name, its NUL included */
  uint64_t devname;     /* address of the name buffer */
  set_t setno;
  side_t side;
  mdkey_t key;
  mdkey_t retkey;
} mdnm_params_t;

/* MD_IOC_ADD_NAMES: one key's entries on several sides in one change of the
 * set. entries is the address of count blocks (1 to MD_MAX_SIDES, sides
 * distinct) whose drvnm, mnum, devname_len, devname and side are read as
 * MD_IOC_ADD_NAME reads them, their other fields ignored. All get key (0: a
 * new one), written back, or none is stored. */
typedef struct mdnm_sides_params {
  md_error_t mde;
  set_t setno;
  mdkey_t key;
  uint32_t count;
  uint64_t entries;
} mdnm_sides_params_t;

#ifdef __cplusplus
}
#endif

#endif
