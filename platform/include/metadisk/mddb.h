/* The metadisk driver's state database: block size, the replica
 * configuration request, replica flags, the header block a replica area
 * starts with, the block checksum's initial value, and the user-record and
 * owner requests. */
#ifndef METADISK_MDDB_H
#define METADISK_MDDB_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <metadisk/errors.h>
#include <metadisk/ioctl.h>
#include <metadisk/types.h>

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

/* The most lines of replica locations the kernel settings may hold
 * (md:mddb_bootlist1 to md:mddb_bootlist25). */
#define MDDB_SYS_MAXLINES 25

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

/* [V] block of MD_DB_NEXT_TAG: a set and a running index in, the data tag
 * of that index out (its meaning is the driver's). */
#define MDDB_DTAG_BYTES 92
typedef struct mddb_dtag_req {
  set_t setno;
  int32_t id;
  uint8_t tag[MDDB_DTAG_BYTES];
} mddb_dtag_req_t;

/* What the stand-in driver puts in a data tag: one version of the set's
 * data as its replicas on disk hold it, newest first. An index past the
 * last tag, or a set with no database on this node, is refused with
 * ENOENT. */
typedef struct mddb_dtag {
  set_t dt_setno;
  uint32_t dt_count;   /* replicas holding this version */
  uint32_t dt_gen[2];  /* its generation: high and low 32 bits */
  int32_t dt_ctime[2]; /* the set's creation time (seconds, microseconds) */
  char dt_path[68];    /* block path of the first replica holding it, cut short if need be */
} mddb_dtag_t;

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
MD_REPLICAS_ASSERT(sizeof(mddb_dtag_t) == MDDB_DTAG_BYTES, "data tag size");
#undef MD_REPLICAS_ASSERT

/* Initial value of the block checksum (a CRC-32, polynomial 0x04C11DB7,
 * most significant bit first) of header blocks and records. */
#define MD_CRC_INIT 987654U

typedef int32_t mddb_recid_t; /* record id in the state database */


/* User records in the driver: the library keeps its set and drive records
 * as records of type MDDB_TYPE_USER in the local set's replicas. */
typedef enum mddb_type { MDDB_TYPE_USER = 5 } mddb_type_t;

typedef enum mddb_userrec { MDDB_REC_ANY = 0, MDDB_REC_SET = 1, MDDB_REC_DRIVE = 2 } mddb_userrec_t;

typedef enum mddb_usercmd {
  DB_REC_NEXT = 0,
  DB_REC_COMMIT = 2,
  DB_REC_GETDATA = 3,
  DB_REC_DELETE = 4,
  DB_REC_CREATE = 5,
  DB_REC_GETSIZE = 7,
  DB_REC_SETDATA = 8
} mddb_usercmd_t;

typedef enum md_ur_get_cmd { UR_GET_NEXT = 0, UR_GET_BY_ID = 1 } md_ur_get_cmd_t;

/* Request block of MD_DB_RECORD_REQ ([R] framing). */
typedef struct mddb_userreq {
  md_error_t ur_mde;         /* filled by the driver */
  mddb_usercmd_t ur_cmd;
  set_t ur_setno;            /* always 0: the records live in the local set */
  mddb_type_t ur_type;
  mddb_userrec_t ur_type2;   /* subtype */
  mddb_recid_t ur_recid;     /* in and out */
  u_int ur_flags;            /* not used */
  u_int ur_size;             /* bytes of data, in and out */
  uint64_t ur_data;          /* address of the data */
} mddb_userreq_t;

/* [V] block of MD_DB_QUERY_OWNER: the set number in, the driver's answer
 * out (1 when this host has taken the set; preset to MD_SETOWNER_NONE). */
#define MD_SETOWNER_NO 0
#define MD_SETOWNER_YES 1
#define MD_SETOWNER_NONE 2
typedef struct mddb_owner {
  set_t setno;
  uint32_t owner;
} mddb_owner_t;

#ifdef __cplusplus
}
#endif

#endif
