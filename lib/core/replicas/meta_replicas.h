/* State-database replicas: the replica request of the driver, the split form
 * of a device path, the replica list, the replica location file, the block
 * checksum, and the boot-configuration edits of the system file. */
#ifndef META_REPLICAS_H
#define META_REPLICAS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "meta_error.h"
#include "meta_ioctl.h"
#include "meta_names.h"
#include "meta_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks are 512 bytes; the first 16 blocks of a slice are never used. */
#define DEV_BSIZE 512
#define MDDB_START_BLK 16
/* Default replica size in blocks. */
#define MD_DBSIZE 1034

/* Split form of a device path: the directory part without its final "/"
 * and the last component, neither necessarily NUL-terminated. */
#define MD_PREFIXLEN 127
#define MD_SUFFIXLEN 40
typedef struct md_splitname {
  uint8_t sn_prefixlen;
  char sn_prefix[MD_PREFIXLEN];
  uint8_t sn_reserved;
  uint8_t sn_suffixlen;
  char sn_suffix[MD_SUFFIXLEN];
} md_splitname;

/* Fills split from path: 0, or 1 when the directory part is longer than 127
 * bytes or the last component longer than 40. */
int splitname(const char *path, md_splitname *split);
/* A new string prefix + "/" + suffix; the caller frees it. */
char *splicename(const md_splitname *split);

/* Mediator hosts with their addresses, as the driver takes them. */
#define MD_MED_MAX_HOSTS 3
#define MD_MED_MAX_ADDRS 3
#define MD_HI_THIS_NODE 0x1U /* flags: this slot's first name is this node */
typedef struct md_hi {
  uint32_t a_flg;
  int32_t a_cnt;
  char a_nm[MD_MED_MAX_ADDRS][MD_MAX_NODENAME];
  uint32_t a_ip[MD_MED_MAX_ADDRS];
} md_hi_t;

typedef struct md_hi_arr {
  int32_t n_cnt;
  md_hi_t n_lst[MD_MED_MAX_HOSTS];
} md_hi_arr_t;

/* Database status flags of a replica request. */
#define MDDB_STAT_STALE 0x1U

/* Replica flags the driver reports. MDDB_F_ERRMASK are the bits that make
 * a replica unusable; MDDB_F_NOLOC marks a replica of unknown location. */
#define MDDB_F_EREAD 0x01U   /* could not be read */
#define MDDB_F_TOOSMALL 0x04U /* shorter than the database */
#define MDDB_F_EWRITE 0x08U  /* could not be written */
#define MDDB_F_NOLOC 0x10U   /* location unknown */
#define MDDB_F_EFMT 0x40U    /* header block or contents not valid */
#define MDDB_F_ACTIVE 0x80U  /* loaded and kept up to date */
#define MDDB_F_ERRMASK 0x5dU

/* The largest number of replicas a set may have. */
#define MDDB_MAX_REPLICAS MDDB_NLB

/* Replica configuration request of the MD_DB_* commands ([R] framing). */
#define MD_SETNAME_BYTES 51
typedef struct mddb_cfg_req {
  md_error_t c_mde;                 /* filled by the driver */
  int32_t c_id;                     /* replica index (in) */
  dev_md_t c_devt;                  /* device of the replica's slice, as this host names it */
  int32_t c_blk;                    /* first block of the replica on the slice */
  uint32_t c_locflags;              /* replica flags (out; 0 when handing over a location) */
  char c_drvnm[MD_DRIVERNAMELEN];   /* driver name of the slice, not necessarily terminated */
  minor_t c_mnum;                   /* minor number of the slice */
  md_splitname c_devname;           /* block-device path of the slice */
  int32_t c_dbcnt;                  /* replicas of the set (out) */
  int32_t c_dbmax;                  /* largest number of replicas of the set (out) */
  uint32_t c_flags;                 /* database status, MDDB_STAT_* (out) */
  int32_t c_dbend;                  /* last block of the replica (out; 0 if unknown) */
  set_t c_setno;                    /* set number */
  side_t c_sideno;                  /* side: this host's index in the set */
  int32_t c_timestamp[2];           /* set creation time (seconds, microseconds) */
  char c_setname[MD_SETNAME_BYTES]; /* set name */
  md_hi_arr_t c_med;                /* mediator hosts of a shared set */
} mddb_cfg_req;

/* [V] block of MD_DB_GETOPTLOC: a record id in, the two replicas holding
 * it out. */
typedef struct mddb_optloc {
  int32_t recid;
  int32_t li[2];
} mddb_optloc_t;

/* Replica header block, written into the first block of a new replica area
 * (host byte order). */
#define MDDB_MAGIC_MB 0x6d646d62U
#define MDDB_REV_MB 0x201U
#define MDDB_MAX_EXTENTS 54
typedef struct mddb_mb_ext {
  int32_t count; /* blocks */
  int32_t first; /* first block */
} mddb_mb_ext_t;

typedef struct mddb_mb {
  uint32_t mb_magic;
  uint32_t mb_revision;
  uint32_t mb_checksum; /* crcfunc over the block with these 4 bytes skipped */
  uint32_t mb_zero;
  int32_t mb_next;      /* next header block of the same area, 0 if none */
  int32_t mb_timestamp[2]; /* seconds, microseconds */
  int32_t mb_blkcnt;    /* blocks listed in the extents */
  int32_t mb_blkno;     /* this block's own number */
  set_t mb_setno;
  uint32_t mb_pad[9];
  mddb_mb_ext_t mb_ext[MDDB_MAX_EXTENTS];
  uint8_t mb_tail[4];
} mddb_mb_t;

#ifdef __cplusplus
#define MD_REPLICAS_ASSERT static_assert
#else
#define MD_REPLICAS_ASSERT _Static_assert
#endif
MD_REPLICAS_ASSERT(sizeof(md_splitname) == 170, "split path size");
MD_REPLICAS_ASSERT(sizeof(md_hi_arr_t) == 640, "mediator host array size");
MD_REPLICAS_ASSERT(sizeof(mddb_mb_t) == DEV_BSIZE, "replica header block size");
MD_REPLICAS_ASSERT(offsetof(mddb_mb_t, mb_ext) == 76, "replica header extents");
#undef MD_REPLICAS_ASSERT

/* The block checksum: a CRC-32 (polynomial 0x04C11DB7, most significant bit
 * first, initial value MD_CRC_INIT, no reflection, no final XOR) over length
 * bytes of data, passing over the 4 bytes at skip and the skip2_length bytes
 * at skip2 where the walk reaches them. With check: 0 when the 4 bytes at
 * skip hold the result, else 1. Without: stores the result at skip (when
 * given) and returns it. */
#define MD_CRC_INIT 987654U
uint32_t crcfunc(int check, const void *data, void *skip, uint32_t length, const void *skip2,
                 uint32_t skip2_length);
/* Frees the checksum's table; the next call builds it again. */
void crcfreetab(void);

/* The replica location file and its line checksum. */
#define META_DBCONF "/etc/lvm/mddb.cf"
#define META_DBCONFTMP "/etc/lvm/mddb.cf.new" /* its temporaries: this, a dot, six unique characters */
/* Held by the processes changing replicas or rewriting the location file or
 * the system file, one at a time. */
#define META_DBLOCK "/etc/lvm/mddb.lock"
#define MDDB_LOC_CKSUM_BASE 42
/* The checksum of one location line: 42 minus the signed character codes of
 * the driver name (at most 16), the minor number and the first block. */
int meta_db_loc_cksum(const char *drvnm, unsigned long mnum, long blkno);

/* What one line of the location file is. Both readers (the start-up reader
 * and the database-block writer) go by this one rule:
 *   - the line ends at its newline; a carriage return before it is part of
 *     the line ending;
 *   - a line that is empty or holds only blanks and tabs, or that starts
 *     with "#", is skipped;
 *   - a location is a driver name of 1 to 16 letters, digits, "_", "-", "."
 *     or ",", then minor number, first block and checksum in decimal, each
 *     after blanks or tabs; the minor number fits 32 bits unsigned, the
 *     first block lies from block 16 to 2^31 - 1, the checksum fits 32 bits
 *     signed; blanks and tabs, and after them a "#" comment, may follow;
 *   - anything else is malformed; a location whose checksum is not that of
 *     meta_db_loc_cksum has a bad checksum.
 * Lines longer than MDDB_LOC_LINEMAX bytes are malformed. */
#define MDDB_LOC_LINEMAX 1023
typedef enum mddb_locline_kind {
  MDDB_LOCLINE_SKIP = 0,
  MDDB_LOCLINE_VALID = 1,
  MDDB_LOCLINE_MALFORMED = 2,
  MDDB_LOCLINE_BADSUM = 3
} mddb_locline_kind_t;
typedef struct mddb_locline {
  char drvnm[MD_DRIVERNAMELEN + 1]; /* NUL-terminated */
  minor_t mnum;
  md_daddr_t blkno;
} mddb_locline_t;
/* Classifies one line of len bytes (with or without its newline) and, for a
 * valid one, fills *out. Reads only the len bytes given. */
mddb_locline_kind_t meta_db_parse_locline(const char *line, size_t len, mddb_locline_t *out);

/* The system file whose database block tells the kernel where the local
 * set's replicas are, and the markers of the library's two blocks. */
#define META_SYSFILE "/etc/system"
#define META_SYSFILE_RELATIVE "system"
#define MDDB_SYS_MAXLINES 25
#define MDDB_SYS_MAXWIDTH 80
#define MD_ROOT_BEGIN "* Begin MDD root info (do not edit)\n"
#define MD_ROOT_END "* End MDD root info (do not edit)\n"
#define MD_DB_BEGIN "* Begin MDD database info (do not edit)\n"
#define MD_DB_END "* End MDD database info (do not edit)\n"

/* Driver modules the root block makes the kernel load. Owned by the caller. */
typedef struct md_modlist {
  struct md_modlist *next;
  char *modname;
} md_modlist_t;

/* Copies sysfile into sysfile + ".tmp", leaving out the root block and/or
 * the database block. With doit the copy is written and its stream stays
 * open for the caller (*tmpfp); with verbose the lines left out are
 * printed. On success the caller owns *tmpname (Free) and *tmpfp. */
int meta_systemfile_copy(const char *sysfile, int skip_root, int skip_db, int doit, int verbose,
                         char **tmpname, FILE **tmpfp, md_error_t *ep);
/* Appends a database block built from locfile to tmpfp. */
int meta_systemfile_append_mddb(const char *locfile, const char *sysfile, const char *tmpname, FILE *tmpfp,
                                int doit, int verbose, md_error_t *ep);
/* Replaces the database block of sysfile with one built from locfile.
 * Null sysfile: "system" when relative, else "/etc/system"; null locfile:
 * "/etc/lvm/mddb.cf". */
int meta_db_patch(const char *sysfile, const char *locfile, int relative, md_error_t *ep);

/* Hands the locations of the location file to the driver and checks the
 * local set's database. */
int meta_setup_db_locations(md_error_t *ep);

/* ---- Replicas: listing, adding and removing ---- */

/* Options of meta_db_attach. */
#define MDDB_ATT_ALLOW_NODBS 0x10 /* a local set without replicas may get its first */
#define MDDB_ATT_NOINUSE 0x20     /* skip the in-use checks of the slices */
#define MDDB_ATT_LOCKED 0x40      /* the caller holds the set's lock */
#define MDDB_ATT_THISHOST 0x80    /* no mediator hosts; only this host's drive records */
/* Options of meta_db_detach. */
#define MDDB_DET_KEEPONE 0x1    /* refuse to remove every replica */
#define MDDB_DET_THISHOST 0x2   /* only this host's drive records */
#define MDDB_DET_FORCE_DS 0x4   /* as THISHOST, and the last replicas of a shared set may go */
#define MDDB_DET_LOCKED 0x10    /* the caller holds the set's lock */
/* Flags of metareplicalist. */
#define MDDB_LIST_NOCHK 0x1  /* the slices are not checked as components */
#define MDDB_LIST_FAST 0x80  /* names made the fast way */

/* One replica: its slice, the driver's flags, its first block and length in
 * blocks (-1 when unknown). */
typedef struct md_replica {
  mdname_t *namep;
  uint32_t flags;
  md_daddr_t blkno;
  md_daddr_t nblks;
} md_replica_t;

typedef struct md_replicalist {
  struct md_replicalist *rl_next;
  md_replica_t *rl_repp;
} md_replicalist_t;

int metareplicalist(mdsetname_t *sp, int flags, md_replicalist_t **rlpp, md_error_t *ep);
void metafreereplicalist(md_replicalist_t *rlp);
/* The smallest length of the set's replicas; -1 when none or on failure. */
md_daddr_t meta_db_minreplica(mdsetname_t *sp, md_error_t *ep);
/* Local set: appends the slice of every replica to *nlpp; the count. */
int meta_get_replica_names(mdsetname_t *sp, mdnamelist_t **nlpp, int options, md_error_t *ep);
/* -1 when the range of np overlaps a replica of the set. */
int meta_check_inreplica(mdsetname_t *sp, mdname_t *np, md_daddr_t slblk, md_daddr_t nblks, md_error_t *ep);
/* 0 when np may carry a replica. */
int meta_check_replica(mdsetname_t *sp, mdname_t *np, int options, md_daddr_t slblk, md_daddr_t nblks,
                       md_error_t *ep);
/* Adds dbcnt replicas of dbsize blocks on every slice of db_nlp. sd: the
 * shared set's descriptor (null for the local set); sysfile: the system
 * file to patch (null: the default). */
int meta_db_attach(mdsetname_t *sp, mdnamelist_t *db_nlp, int options, struct md_set_desc *sd, int dbcnt,
                   int dbsize, const char *sysfile, md_error_t *ep);
/* Removes every replica on the slices of db_nlp. */
int meta_db_detach(mdsetname_t *sp, mdnamelist_t *db_nlp, int options, const char *sysfile, md_error_t *ep);
/* Records the replica's slice for every host side of the set. */
int meta_db_addsidenms(mdsetname_t *sp, mdname_t *np, md_daddr_t blkno, md_error_t *ep);
/* Removes one host's name of a replica. */
int meta_db_delsidenm(mdsetname_t *sp, side_t sideno, mdname_t *np, md_daddr_t blkno, md_error_t *ep);

/* Appends a root block for the modules and, with ismeta, the root device. */
int meta_systemfile_append_mdroot(md_modlist_t *modules, mdname_t *rootnp, const char *sysfile,
                                  const char *tmpname, FILE *tmpfp, int ismeta, int doit, int verbose,
                                  md_error_t *ep);

#ifdef __cplusplus
}
#endif

#endif
