/* The driver's mediator translation table: the device paths the driver
 * opens when it talks to mediators itself, with their device numbers as the
 * file system names them (MD_IOC_MED_TABLE_SIZE, MD_IOC_GET_MED_TABLE,
 * MD_IOC_SET_MED_TABLE, [R] framing). */
#ifndef METADISK_MEDTAB_H
#define METADISK_MEDTAB_H

#include <stdint.h>

#include <metadisk/errors.h>
#include <metadisk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MD_MED_PATHLEN 64

typedef struct md_med_tle {
  char med_tle_path[MD_MED_PATHLEN];
  dev_md_t med_tle_dev; /* -1 when the path could not be looked up */
} md_med_tle_t;

/* The table: a header and med_tbl_nents entries after it. The size request
 * fills the header only; the others move as many entries as the header
 * says the caller's buffer holds. */
typedef struct md_med_tbl {
  md_error_t med_tbl_mde;
  int32_t med_tbl_nents;
  int32_t med_tbl_setup; /* 1 once the table has been set up */
  md_med_tle_t med_tbl_ents[1];
} md_med_tbl_t;

#define MD_MED_TBL_HDR_SIZE (sizeof(md_med_tbl_t) - sizeof(md_med_tle_t))

#ifdef __cplusplus
}
#endif

#endif
