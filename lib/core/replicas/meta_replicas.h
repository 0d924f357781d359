/* State-database replicas: the split form of a device path, the replica
 * list, the replica location file, the block checksum, and the
 * boot-configuration edits of the system file. */
#ifndef META_REPLICAS_H
#define META_REPLICAS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <metadisk.h>

#include "meta_error.h"

#include "meta_ioctl.h"
#include "meta_names.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills split from path: 0, or 1 when the directory part is longer than 127
 * bytes or the last component longer than 40. */
int splitname(const char *path, md_splitname *split);
/* A new string prefix + "/" + suffix; the caller frees it. */
char *splicename(const md_splitname *split);

/* The block checksum: a CRC-32 (polynomial 0x04C11DB7, most significant bit
 * first, initial value MD_CRC_INIT, no reflection, no final XOR) over length
 * bytes of data, passing over the 4 bytes at skip and the skip2_length bytes
 * at skip2 where the walk reaches them. With check: 0 when the 4 bytes at
 * skip hold the result, else 1. Without: stores the result at skip (when
 * given) and returns it. */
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

/* ---- Replica balancing over controllers and drives ---- */

#define MDDB_BAL_MAXDBS 50       /* replicas of a set at most */
#define MDDB_BAL_MAXLEVEL 12     /* the per-level search starts at no more */
#define MDDB_BAL_DEFSIZE 1034    /* replica size when the set's cannot be learned */
struct md_drive_desc;
/* Moves the replicas of a shared set so that each controller (or drive)
 * carries its share. curdd: the set's drives with their replica counts and
 * sizes; opdd: drives being added (not in curdd, they get replicas of dbsize
 * blocks) or leaving (also in curdd, their replicas go). 0 or -1. */
int meta_db_balance(mdsetname_t *sp, struct md_drive_desc *opdd, struct md_drive_desc *curdd,
                    md_daddr_t dbsize, md_error_t *ep);

#ifdef __cplusplus
}
#endif

#endif
