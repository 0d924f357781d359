/* Names and devices: set name records, device name records and their caches. */
#ifndef META_NAMES_H
#define META_NAMES_H

#include <stdint.h>

#include <metadisk.h>

#include "meta_error.h"

#include "meta_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

struct md_set_desc;

/* Drive name record; its fields come with the device name records. */
typedef struct mddrivename_s mddrivename_t;

/* Set name record: one per set per process, owned by the set name cache. */
typedef struct mdsetname_s {
  char *setname;               /* "" for the local set */
  set_t setno;                 /* 0 for the local set */
  struct md_set_desc *setdesc; /* cached descriptor, or none */
  int lockfd;                  /* configuration lock file; -2 when none is open */
} mdsetname_t;

typedef struct mdsetnamelist_s {
  struct mdsetnamelist_s *next;
  mdsetname_t *sp;
} mdsetnamelist_t;

/* Set names (set name cache). */
mdsetname_t *metasetname(const char *sname, md_error_t *ep);
mdsetname_t *metasetnosetname(set_t setno, md_error_t *ep);
mdsetname_t *metafakesetname(set_t setno, const char *sname);
mdsetname_t *metaflushsetname(mdsetname_t *sp);
int metaislocalset(mdsetname_t *sp);
int metaissameset(mdsetname_t *sp1, mdsetname_t *sp2);
/* Empties the set name cache (part of metaflushnames). */
void metaflushsetnames(void);

/* 1 if str equals one of the first cnt strings of lst, else 0. */
int strinlst(const char *str, int cnt, char *const *lst);

/* The driver's limits on sets (the local set included) and on mediator
 * hosts per set, asked once; 0 with ep filled when the request failed. */
set_t get_max_sets(md_error_t *ep);
int get_max_meds(md_error_t *ep);

/* Set descriptors and the set records behind them (meta_sets.h). */
struct md_set_record;
struct md_drive_desc;
struct mdname;
struct mdnamelist;

/* A side that is no side: returned when a host has none in a set. */
#define MD_SIDEWILD ((side_t)-1)

/* The set record of a set from this node's set daemon; release it with
 * free_sr. None with MDE_NO_SET when the daemon does not know the set. */
struct md_set_record *getsetbyname(const char *setname, md_error_t *ep);
struct md_set_record *getsetbynum(set_t setno, md_error_t *ep);
/* The cached descriptor of a shared set, built on first use. */
struct md_set_desc *metaget_setdesc(mdsetname_t *sp, md_error_t *ep);
/* The set a device belongs to: for a metadevice the set of its unit number,
 * for a slice the shared set holding its drive, else the local set.
 * bypass_daemon reads the sets from the local replicas instead of asking the
 * set daemon. */
mdsetname_t *metagetset(struct mdname *np, int bypass_daemon, md_error_t *ep);
/* 1 if the set's drive list has the drive (by canonical name), 0 if not, -1. */
int meta_is_drive_in_thisset(mdsetname_t *sp, mddrivename_t *dnp, int bypass_daemon, md_error_t *ep);
/* 0 with *spp the first shared set holding the drive, or none; -1. */
int meta_is_drive_in_anyset(mddrivename_t *dnp, mdsetname_t **spp, int bypass_daemon, md_error_t *ep);
/* The set's drive list, cached in its descriptor. */
struct md_drive_desc *metaget_drivedesc(mdsetname_t *sp, int flags, md_error_t *ep);
struct md_drive_desc *metaget_drivedesc_sideno(mdsetname_t *sp, side_t sideno, int flags,
                                               md_error_t *ep);
/* A new, uncached drive list for the drives of a name list. */
struct md_drive_desc *metaget_drivedesc_fromnamelist(mdsetname_t *sp, struct mdnamelist *nlp,
                                                     md_error_t *ep);
void metafreedrivedesc(struct md_drive_desc **ddpp);
/* Fills sd_owned of the set's descriptor; 0 or -1. */
int metaget_setownership(mdsetname_t *sp, md_error_t *ep);
/* This node's side in the set (0 for the local set), or MD_SIDEWILD with
 * MDE_DS_NO_SIDE. */
side_t getmyside(mdsetname_t *sp, md_error_t *ep);
/* The side of node in a set's 8 host names, by name or, within a cluster,
 * by this node's id; MD_SIDEWILD when none. */
side_t getnodeside(const char *node, const char hostnames[][MD_MAX_NODENAME]);

/* ---- Device names and name records ---- */

/* Block numbers and counts on a slice: 512-byte blocks, -1 when unknown. */
typedef int32_t md_daddr_t;

/* What is known about a drive. */
typedef enum mdnmtype {
  MDNM_UNKNOWN = 0,   /* not a metadevice and the label cannot be read */
  MDNM_NOACCESS = 1,  /* the label cannot be read, but the drive exists */
  MDNM_META = 2,      /* a metadevice */
  MDNM_DISK = 3,      /* a disk whose label was read */
  MDNM_FAST_META = 4, /* a metadevice named without examining anything */
  MDNM_FAST_DISK = 5  /* a device named without examining anything */
} mdnmtype_t;

/* Disk geometry; a cylinder holds nhead * nsect blocks. */
typedef struct mdgeom {
  uint32_t ncyl;
  uint32_t nhead;
  uint32_t nsect;
  uint32_t rpm;
  uint32_t write_reinstruct;
  uint32_t read_reinstruct;
} mdgeom_t;

/* Controller types; 0 unless a driver support library sets one. */
typedef enum mhd_ctlrtype { MHD_CTLR_GENERIC = 0 } mhd_ctlrtype_t;

/* Controller information; a record whose cname is empty has not been read. */
#define MD_CTLR_NAMELEN 16
typedef struct mdcinfo {
  char cname[MD_CTLR_NAMELEN]; /* at most 15 characters */
  mhd_ctlrtype_t ctype;
  uint32_t cnum;
  uint32_t tray; /* position numbers and identifier: 0 unless a support library fills them */
  uint32_t bus;
  uint64_t wwn;
  char dname[MD_CTLR_NAMELEN]; /* driver name, at most 15 characters */
  uint32_t unit;
  uint32_t maxtransfer;
} mdcinfo_t;

/* One partition of a label. */
typedef struct mdpart {
  md_daddr_t start;
  md_daddr_t size;
  uint16_t tag;
  uint16_t flag;
  md_daddr_t label; /* blocks holding the disk label: 1 when start is 0 */
} mdpart_t;

/* A label as the drive record keeps it; nparts 0: none read yet. */
#define MD_MAX_PARTS 16
#define MD_TYPENAME_MAX 128
typedef struct mdvtoc {
  char *type_name; /* owned: first word of the label's text */
  uint32_t nparts;
  mdpart_t parts[MD_MAX_PARTS];
} mdvtoc_t;

struct md_common;
struct md_hsp;

/* Name record: one per slice or metadevice, owned by its drive record. */
typedef struct mdname {
  mddrivename_t *drivenamep;
  char *cname;       /* c0t0d0s0, d4s0, mc0t0d0s0, d10, blue/d10, or the block path */
  char *bname;       /* block device path */
  char *rname;       /* raw device path */
  char *devicesname; /* physical device path, filled on demand, or none */
  dev_md_t dev;      /* MD_NODEV until known */
  mdkey_t key;       /* MD_NOKEY until entered in the name space */
  md_daddr_t end_blk;   /* last block used by replicas (0: none); -1 until known */
  md_daddr_t start_blk; /* first block usable for data; -1 until known */
} mdname_t;

/* A drive's name as one host of its set sees it. */
typedef struct mdsidenames {
  struct mdsidenames *next;
  side_t sideno;
  minor_t mnum;
  char *dname; /* driver name, owned */
  char *cname; /* owned */
} mdsidenames_t;

/* Drive record: one per disk or metadevice. */
struct mddrivename_s {
  char *drivekey; /* cache key */
  char *cname;    /* c0t0d0, d10, blue/d10 */
  char *rname;    /* /dev/rdsk/c0t0d0 */
  mdnmtype_t type;
  int errnum; /* why the label cannot be read (MDNM_UNKNOWN, MDNM_NOACCESS) */
  mdgeom_t geom;
  mdcinfo_t cinfo;
  mdvtoc_t vtoc;
  struct {
    u_int parts_len;
    mdname_t *parts_val; /* a slot whose cname is none is not filled yet */
  } parts;
  mdsidenames_t *side_names; /* owned */
  mdkey_t side_names_key;    /* MD_NOKEY when none */
  char *miscname;            /* driver module of a metadevice, or none */
  struct md_common *unitp;   /* in-core unit record, or none */
};

/* Hot-spare-pool name record. */
typedef struct mdhspname {
  char *hspname;        /* hsp001 or blue/hsp001 */
  hsp_t hsp;            /* (hsp_t)-1 until set */
  struct md_hsp *unitp; /* in-core pool record, or none */
} mdhspname_t;

/* Lists of borrowed records; freeing a list frees its elements only. */
typedef struct mdnamelist {
  struct mdnamelist *next;
  mdname_t *namep;
} mdnamelist_t;

typedef struct mddrivenamelist {
  struct mddrivenamelist *next;
  mddrivename_t *drivenamep;
} mddrivenamelist_t;

typedef struct mdhspnamelist {
  struct mdhspnamelist *next;
  mdhspname_t *hspnamep;
} mdhspnamelist_t;

/* Kinds of name meta_canonicalize reports. */
#define MD_NAME_OTHER 0
#define MD_NAME_REPLICA 1
#define MD_NAME_META 2
#define MD_NAME_HSP 3

/* Naming. spp: the caller's set pointer; when none on entry the set the
 * name implies is stored there, when set a name of another set fails. */
mdname_t *metaname(mdsetname_t **spp, const char *uname, md_error_t *ep);
mdname_t *metaname_fast(mdsetname_t **spp, const char *uname, md_error_t *ep);
mddrivename_t *metadrivename(mdsetname_t **spp, const char *uname, md_error_t *ep);
mdname_t *metaslicename(mddrivename_t *dnp, uint32_t sliceno, md_error_t *ep);
mdname_t *metamnumname(mdsetname_t **spp, minor_t mnum, int fast, md_error_t *ep);
mdname_t *metadevname(mdsetname_t **spp, dev_md_t dev, md_error_t *ep);
mdname_t *metakeyname(mdsetname_t **spp, mdkey_t key, int fast, md_error_t *ep);
mdhspname_t *metahspname(mdsetname_t **spp, const char *uname, md_error_t *ep);
mdhspname_t *metahsphspname(mdsetname_t **spp, hsp_t hsp, md_error_t *ep);

/* Checks. */
int metaismeta(mdname_t *np);
int metachkmeta(mdname_t *np, md_error_t *ep);
int metachkdisk(mdname_t *np, md_error_t *ep);
int metachkcomp(mdname_t *np, md_error_t *ep);

/* Name lists: the count, or -1 after freeing what was built. */
int metanamelist(mdsetname_t **spp, mdnamelist_t **nlpp, int argc, char *argv[], md_error_t *ep);
int metadrivenamelist(mdsetname_t **spp, mddrivenamelist_t **dnlpp, int argc, char *argv[],
                      md_error_t *ep);
int metahspnamelist(mdsetname_t **spp, mdhspnamelist_t **hsplpp, int argc, char *argv[],
                    md_error_t *ep);
mdname_t *metanamelist_append(mdnamelist_t **nlpp, mdname_t *np);
mddrivename_t *metadrivenamelist_append(mddrivenamelist_t **dnlpp, mddrivename_t *dnp);
mdhspname_t *metahspnamelist_append(mdhspnamelist_t **hsplpp, mdhspname_t *hspnp);
void metafreenamelist(mdnamelist_t *nlp);
void metafreedrivenamelist(mddrivenamelist_t *dnlp);
void metafreehspnamelist(mdhspnamelist_t *hsplp);

/* Name syntax. meta_canonicalize: a new string, and the kind (MD_NAME_*). */
char *meta_canonicalize(const char *uname, int *typep);
int is_metaname(const char *uname);
int is_hspname(const char *uname);
/* The block path of a raw path: a new string, or none. */
char *blkname(const char *path);

/* Device names: names known to the name records, for error texts; each a
 * new string or none, never leaving an error behind. */
char *get_mdname(minor_t mnum);
char *get_devname(set_t setno, dev_md_t dev);
char *get_hspname(hsp_t hsp);

/* Frees the drive's side names. */
void metaflushsidenames(mddrivename_t *dnp);
/* Empties every name cache; with flush_sr also the set record cache. */
void metaflushnames(int flush_sr);
/* Changes whenever cached name records are freed: a name record kept
 * stays valid while this answers the same. */
uint64_t metanames_freed(void);

/* ---- Disk labels and geometry ---- */

struct dsk_vtoc;

mdvtoc_t *metagetvtoc(mdname_t *np, int force, uint32_t *partnop, md_error_t *ep);
int metasetvtoc(mdname_t *np, md_error_t *ep);
/* The platform's label read and write on an open raw device. */
int meta_getvtoc(int fd, const char *name, struct dsk_vtoc *vtocbufp, int *partnop, md_error_t *ep);
int meta_setvtoc(int fd, const char *name, struct dsk_vtoc *vtocbufp, md_error_t *ep);
mdgeom_t *metagetgeom(mdname_t *np, md_error_t *ep);
mdcinfo_t *metagetcinfo(mdname_t *np, md_error_t *ep);
int metagetpartno(mdname_t *np, md_error_t *ep);
md_daddr_t metagetsize(mdname_t *np, md_error_t *ep);
md_daddr_t metagetlabel(mdname_t *np, md_error_t *ep);
int metahasmddb(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
md_daddr_t metagetstart(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
char *metagetdevicesname(mdname_t *np, md_error_t *ep);
char *getdrvnode(mdname_t *np, md_error_t *ep);
int meta_match_enclosure(mdname_t *np, mdcinfo_t *cinfop, md_error_t *ep);
char *metagetmiscname(mdname_t *np, md_error_t *ep);

/* Controller cache: (name, value) pairs; the first value of a name stays. */
typedef struct ctlr_cache {
  struct ctlr_cache *next;
  char *name;
  int value;
} ctlr_cache_t;
ctlr_cache_t *ctlr_cache_add(const char *name, int value);
int ctlr_cache_look(const char *name);
void metaflushctlrcache(void);

/* ---- Device-name space ---- */

/* Side that asks for the entry of any side. */
#define MD_ANY_SIDE ((side_t)-1)

char *meta_getnmentbykey(set_t setno, side_t side, mdkey_t key, char **drvnm, minor_t *mnum,
                         dev_md_t *dev, md_error_t *ep);
char *meta_getnmbykey(set_t setno, side_t side, mdkey_t key, md_error_t *ep);
char *meta_getnmentbydev(set_t setno, side_t side, dev_md_t dev, char **drvnm, minor_t *mnum,
                         mdkey_t *key, md_error_t *ep);
mdkey_t add_name(mdsetname_t *sp, side_t side, mdkey_t key, const char *drvnm, minor_t mnum,
                 const char *devname, md_error_t *ep);
int del_name(mdsetname_t *sp, side_t side, mdkey_t key, md_error_t *ep);
/* One name's entries on several sides (distinct, at most MD_MAX_SIDES) in
 * one change of the set, all under key (0: a new one) or none: the key
 * used, or MD_NOKEY with ep set. */
typedef struct md_side_name {
  side_t side;
  const char *drvnm;
  minor_t mnum;
  const char *devname;
} md_side_name_t;
mdkey_t add_names(mdsetname_t *sp, mdkey_t key, const md_side_name_t *names, int count, md_error_t *ep);
int add_key_name(mdsetname_t *sp, mdname_t *np, mdnamelist_t **nlpp, md_error_t *ep);
int del_key_name(mdsetname_t *sp, mdname_t *np, md_error_t *ep);
int del_key_names(mdsetname_t *sp, mdnamelist_t *nlp, md_error_t *ep);

/* The next side of the set after *sidep (start with MD_ANY_SIDE) and this
 * host's device path, driver name and minor number of path: 1, or 0 when
 * no side is left, -1 on failure. */
int meta_getnextside_devinfo(mdsetname_t *sp, const char *path, side_t *sidep, char **devname,
                             char **drvnm, minor_t *mnum, md_error_t *ep);

/* The drive whose name-space key in the local set is key, as host side of
 * the shared set sp names it (its entry on side + 1). Flags: 0x80 named
 * without examining the device, 0x1 not checked as a component, 0x2 its
 * names on the other hosts' sides not read again. */
mddrivename_t *metadrivename_withdrkey(mdsetname_t *sp, side_t side, mdkey_t key, int flags,
                                       md_error_t *ep);

#ifdef __cplusplus
}
#endif

#endif
