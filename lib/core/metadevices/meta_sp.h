/* Soft partitions: the extent headers ("watermarks") on the component, the
 * extent lists built from them or from the driver's records, and the
 * allocation of new extents. */
#ifndef META_SP_H
#define META_SP_H

#include <stdint.h>
#include <stdio.h>

#include "meta_units.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t sp_ext_offset_t;
typedef uint64_t sp_ext_length_t;

/* Extent types, as stored in a watermark and kept in a list node. */
typedef enum sp_ext_type {
  EXTTYP_ALLOC = 1,
  EXTTYP_FREE = 2,
  EXTTYP_END = 3,
  EXTTYP_RESERVED = 4
} sp_ext_type_t;

/* A node whose watermark must be written. */
#define EXTFLG_UPDATE 0x1U

/* One extent of a component: the watermark block and the data after it. */
typedef struct sp_ext_node {
  struct sp_ext_node *ext_next;
  struct sp_ext_node *ext_prev;
  uint32_t ext_type; /* sp_ext_type_t, or what a damaged watermark held */
  sp_ext_offset_t ext_offset;
  sp_ext_length_t ext_length; /* the watermark block included */
  u_int ext_flags;
  uint32_t ext_seq;
  mdname_t *ext_namep;     /* owner, or none */
  mdsetname_t *ext_setp;   /* owner's set, or none */
} sp_ext_node_t;

typedef int (*ext_cmpfunc_t)(sp_ext_node_t *, sp_ext_node_t *);

/* The watermark block, as decoded from its 512 big-endian bytes. */
#define MD_SP_MAGIC 0x20000127U
#define MD_SP_VERSION 1U
#define MD_SP_WMSIZE 512U
#define MD_SP_WM_NAMELEN 25U
#define MD_SP_WM_SETNAMELEN 455U
#define MD_SP_FREE_NAME "free"

typedef struct mp_watermark {
  uint32_t wm_magic;
  uint32_t wm_version;
  uint32_t wm_checksum;
  uint32_t wm_seq;
  uint32_t wm_type;
  uint64_t wm_length; /* data blocks after the watermark */
  char wm_name[MD_SP_WM_NAMELEN];
  char wm_setname[MD_SP_WM_SETNAMELEN];
} mp_watermark_t;

/* Option bits of soft partitions (beside the common ones). */
#define MDCMD_SP_EXTENT_DRIVE 0x200U /* the component is a drive to repartition */
#define MDCMD_SP_EXTENTS_GIVEN 0x400U /* extents given with -o and -b */

/* Watermark encoding: the block with its checksum filled, and back. The
 * decoder only splits the fields; meta_sp_read_wm checks them. */
void meta_sp_encode_wm(const mp_watermark_t *wm, unsigned char block[MD_SP_WMSIZE]);
void meta_sp_decode_wm(const unsigned char block[MD_SP_WMSIZE], mp_watermark_t *wm);
/* The checksum of a block as it would be stored (its own field skipped). */
uint32_t meta_sp_wm_checksum(const unsigned char block[MD_SP_WMSIZE]);

/* Size syntax of configuration lines: blocks, or 0 when invalid. */
sp_ext_length_t meta_sp_parse_size(const char *s);

/* Orders of extent lists. */
int meta_sp_cmp_by_offset(sp_ext_node_t *n1, sp_ext_node_t *n2);
int meta_sp_cmp_by_name(sp_ext_node_t *n1, sp_ext_node_t *n2);

/* Extent lists. A node of length 0 is never inserted. */
void meta_sp_list_insert(mdsetname_t *sp, mdname_t *np, sp_ext_node_t **head, sp_ext_offset_t offset,
                         sp_ext_length_t length, uint32_t type, uint32_t seq, u_int flags,
                         ext_cmpfunc_t compare);
void meta_sp_list_remove(sp_ext_node_t **head, sp_ext_node_t *ext);
void meta_sp_list_free(sp_ext_node_t **head);
sp_ext_node_t *meta_sp_list_find(sp_ext_node_t *head, sp_ext_offset_t offset);
sp_ext_length_t meta_sp_list_size(sp_ext_node_t *head, sp_ext_type_t type);
int meta_sp_list_overlaps(sp_ext_node_t *head);
void meta_sp_list_freefill(sp_ext_node_t **extlist, uint64_t size);
/* The listing of a list (heading and one row per node) on the error stream. */
void meta_sp_list_dump(sp_ext_node_t *head);
void meta_sp_list_print(FILE *fp, sp_ext_node_t *head);
const char *meta_sp_ext_type_name(uint32_t type);

/* Allocation. */
void meta_sp_alloc_by_ext(mdsetname_t *sp, mdname_t *np, sp_ext_node_t **extlist, sp_ext_node_t *free_ext,
                          sp_ext_offset_t alloc_offset, sp_ext_length_t alloc_length, uint32_t seq);
/* Number of new extents for size blocks (last_off: the data offset of the
 * unit's last extent, to grow it in place; 0 for none), or -1. */
int meta_sp_alloc_by_len(mdsetname_t *sp, mdname_t *np, sp_ext_node_t **extlist, sp_ext_length_t size,
                         sp_ext_offset_t last_off);
int meta_sp_alloc_by_list(mdsetname_t *sp, mdname_t *np, sp_ext_node_t **extlist, sp_ext_node_t *oblist);

/* Watermarks on a component (a slice or a metadevice). */
int meta_sp_read_wm(mdsetname_t *sp, mdname_t *compnp, int fd, mp_watermark_t *wm, sp_ext_offset_t offset,
                    md_error_t *ep);
int meta_sp_write_wm(mdname_t *compnp, int fd, mp_watermark_t *wm, sp_ext_offset_t offset, md_error_t *ep);
int meta_sp_update_wm(mdsetname_t *sp, mdname_t *compnp, sp_ext_node_t *extlist, md_error_t *ep);
int meta_sp_extlist_from_wm(mdsetname_t *sp, mdname_t *compnp, sp_ext_node_t **extlist, ext_cmpfunc_t compare,
                            md_error_t *ep);

/* Opening a component's raw device and moving blocks on it: through the
 * driver for a metadevice, through the disk services for a slice. */
int meta_sp_comp_open(mdname_t *compnp, int oflag);
ssize_t meta_sp_comp_pread(mdname_t *compnp, int fd, void *buf, size_t count, off_t offset);
ssize_t meta_sp_comp_pwrite(mdname_t *compnp, int fd, const void *buf, size_t count, off_t offset);
int meta_sp_comp_close(mdname_t *compnp, int fd);

/* The unit: status names, whether a name is one, the component's size and
 * geometry (a metadevice's from its record), and the driver record of the
 * unit's ALLOC extents of a list (owner np; geomp may be none). */
const char *meta_sp_status_to_name(xsp_status_t status);
int meta_sp_issp(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
int meta_sp_comp_geom(mdsetname_t *sp, mdname_t *compnp, md_daddr_t *sizep, mdgeom_t *geomp, md_error_t *ep);
void *meta_sp_build_record(mdsetname_t *sp, mdname_t *np, minor_t mnum, mdname_t *compnp, md_daddr_t start,
                           const mdgeom_t *geomp, sp_ext_node_t *extlist, uint32_t nexts, sp_ext_length_t length,
                           uint32_t *sizep);
void meta_sp_dump_record(const void *rec);

/* The soft partitions on a component (appended to *nlpp; their number, or
 * -1): kept process-wide, answered from the last listing unless refresh. */
int meta_sp_get_by_component(mdsetname_t *sp, mdname_t *compnp, mdnamelist_t **nlpp, int refresh, md_error_t *ep);
int meta_check_insp(mdsetname_t *sp, mdname_t *np, md_daddr_t slblk, md_daddr_t nblks, md_error_t *ep);
/* The extent list of a component with the listed soft partitions' extents:
 * the reserved area in front of the start block (with_resv), the end
 * marker (with end_flags), and the free space between. */
int meta_sp_extlist_of(mdsetname_t *sp, mdname_t *compnp, mdnamelist_t *spnlp, int with_resv, u_int end_flags,
                       sp_ext_node_t **extlist, md_error_t *ep);

/* Capacity queries: failures count as no. */
int meta_sp_can_create_sps(mdsetname_t *sp, mdname_t *compnp, int count, sp_ext_length_t size);
uint32_t meta_sp_get_free_space(mdsetname_t *sp, mdname_t *compnp);
int meta_sp_get_number_of_possible_sps(mdsetname_t *sp, mdname_t *compnp, sp_ext_length_t size);
sp_ext_length_t meta_sp_get_possible_sp_size(mdsetname_t *sp, mdname_t *compnp, int count);

/* Operations. */
int meta_check_sp(mdsetname_t *sp, md_sp_t *msp, mdcmdopts_t options, md_error_t *ep);
int meta_create_sp(mdsetname_t *sp, md_sp_t *msp, sp_ext_node_t *reqlist, mdcmdopts_t options, md_error_t *ep);
int meta_sp_attach(mdsetname_t *sp, mdname_t *np, char *sizestr, mdcmdopts_t options, md_error_t *ep);
int meta_sp_reset_component(mdsetname_t *sp, char *compname, mdcmdopts_t options, md_error_t *ep);
int meta_sp_setstat(mdsetname_t *sp, mdname_t *np, xsp_status_t status, md_error_t *ep);
int meta_sp_setstat_list(mdsetname_t *sp, minor_t *minors, uint32_t count, xsp_status_t status, const char *name,
                         md_error_t *ep);

/* Recovery: checks the driver's records and the watermarks against each
 * other (no argument), rebuilds the driver's from the disk ("-d") or the
 * disk's from the driver's ("-m"), each repair after a yes on standard
 * input. Option 0x100: verbose. */
int meta_recover_sp(mdsetname_t *sp, mdname_t *compnp, int argc, char *argv[], mdcmdopts_t options, md_error_t *ep);
int meta_sp_validate_wm_and_unit(mdsetname_t *sp, mdname_t *compnp, mdcmdopts_t options, md_error_t *ep);

/* Whether the soft-partition debugging output is on (read once). */
int meta_sp_debug(void);
void meta_sp_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif /* META_SP_H */
