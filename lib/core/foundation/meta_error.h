/* Error records: the classes and codes, the constructors that fill a record,
 * the printers, and the record's XDR form. */
#ifndef META_ERROR_H
#define META_ERROR_H

#include <libintl.h>
#include <stdio.h>

#include <rpc/rpc.h>

#include "meta_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MD_PRINTFLIKE(f, a) __attribute__((format(printf, f, a)))
/* The printers take "" for "no caller text". */
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#else
#define MD_PRINTFLIKE(f, a)
#endif

/* Codes arrive from the driver and the wire and may lie outside the tables;
 * a fixed 32-bit base keeps any such value a valid enumerator in C++. */
#ifdef __cplusplus
#define MD_ENUM_BASE : int
#else
#define MD_ENUM_BASE
#endif

/* Text domain of the library's message catalogue. */
#define TEXT_DOMAIN "QRVX_MD"

/* Error classes. */
typedef enum md_errclass MD_ENUM_BASE {
  MDEC_VOID = 0,
  MDEC_SYS = 1,
  MDEC_RPC = 2,
  MDEC_DEV = 3,
  MDEC_USE = 4,
  MDEC_MD = 5,
  MDEC_COMP = 6,
  MDEC_HSP = 7,
  MDEC_HS = 8,
  MDEC_MDDB = 9,
  MDEC_DS = 10
} md_errclass_t;

/* Void class: errors about nothing in particular. */
typedef enum md_void_errno MD_ENUM_BASE {
  MDE_NONE = 0,
  MDE_UNIT_NOT_FOUND = 1,
  MDE_DUP_DRIVE = 2,
  MDE_BAD_HS_OP = 3,
  MDE_NO_SET = 4,
  MDE_SET_MISMATCH = 5,
  MDE_BAD_READ_OPT = 6,
  MDE_BAD_WRITE_OPT = 7,
  MDE_BAD_PASS = 8,
  MDE_BAD_INTERLACE = 9,
  MDE_NO_HSPS = 10,
  MDE_TOO_FEW_DBS = 11,
  MDE_LAST_SET_DB = 12,
  MDE_SYSTEM_FILE = 13,
  MDE_LOC_FILE = 14,
  MDE_LOC_FILE_CKSUM = 15,
  MDE_VFSTAB_FILE = 16,
  MDE_BAD_SLICE = 17,
  MDE_SYNTAX_ERR = 18,
  MDE_BAD_OPTION = 19,
  MDE_RESERVE_FAILED = 20,
  MDE_BAD_DRIVE_NAME = 21,
  MDE_OTHER_HOST_RESERVED = 22,
  MDE_DRIVER_VERSION = 23,
  MDE_REPLICA_VERSION = 24,
  MDE_TEST_ERROR = 25,
  MDE_BAD_COLUMNS = 26,
  MDE_RAID_ORDER = 27,
  MDE_MED_TEXT = 28, /* empty text: the whole message is in name */
  MDE_TOO_MANY_MEDS = 29,
  MDE_NO_MEDS = 30,
  MDE_NODENAME_ONLY = 31,
  MDE_BAD_WRITES = 32
} md_void_errno_t;

/* Device class. */
typedef enum md_dev_errno MD_ENUM_BASE {
  MDE_DEV_NO_HS = 1,
  MDE_DEV_HS_ENABLE = 2,
  MDE_DEV_HS_NOT_BROKEN = 3,
  MDE_DEV_NOT_META = 4,
  MDE_DEV_IS_META = 5,
  MDE_DEV_SWAPPED = 6,
  MDE_DEV_NAMESPACE = 7,
  MDE_DEV_IN_SHARED_SET = 8,
  MDE_DEV_NOT_IN_SET = 9,
  MDE_DEV_NOT_DISK = 10,
  MDE_DEV_CANT_CONFIRM = 11,
  MDE_DEV_BAD_PART = 12,
  MDE_DEV_HAS_DB = 13,
  MDE_DEV_NO_DB = 14,
  MDE_DEV_VTOC = 15,
  MDE_DEV_NOT_LOCAL = 16,
  MDE_DEV_DEVICES_NAME = 17,
  MDE_DEV_SLICE7_COMP = 18,
  MDE_DEV_SLICE7_ONLY = 19
} md_dev_errno_t;

/* Use class: the text is followed by what the device is in use by. */
typedef enum md_use_errno MD_ENUM_BASE {
  MDE_USE_MOUNTED = 1,
  MDE_USE_REPEATED = 2,
  MDE_USE_OVERLAP = 3
} md_use_errno_t;

/* Metadevice class. */
typedef enum md_md_errno MD_ENUM_BASE {
  MDE_MD_BAD_UNIT = 1,
  MDE_MD_NOT_SETUP = 2,
  MDE_MD_ALREADY_SETUP = 3,
  MDE_MD_NOT_MIRROR = 4,
  MDE_MD_CODE5 = 5, /* no text of its own */
  MDE_MD_CLEAR_SUBMIRROR = 6,
  MDE_MD_OPEN = 7,
  MDE_MD_SUBMIRROR_STATE = 8,
  MDE_MD_RESYNC_ACTIVE = 9,
  MDE_MD_LAST_SUBMIRROR_REPLACE = 10,
  MDE_MD_MAX_SUBMIRRORS = 11,
  MDE_MD_IN_USE = 12,
  MDE_MD_SUBMIRROR_SMALL = 13,
  MDE_MD_LABELED_SUBMIRROR = 14,
  MDE_MD_SUBMIRROR_OPEN = 15,
  MDE_MD_NO_SUBMIRROR = 16,
  MDE_MD_LAST_SUBMIRROR_DETACH = 17,
  MDE_MD_NO_READABLE = 18,
  MDE_MD_ERRED_SUBMIRROR = 19,
  MDE_MD_SUBMIRROR_ILLEGAL = 20,
  MDE_MD_RESYNC_ALLOC = 21,
  MDE_MD_TOO_FEW_DEVS = 22,
  MDE_MD_THREAD = 23,
  MDE_MD_GROW_DELAYED = 24,
  MDE_MD_NOT_TRANS = 25,
  MDE_MD_HS_IN_USE = 26,
  MDE_MD_HAS_LOG = 27,
  MDE_MD_UNKNOWN_TYPE = 28,
  MDE_MD_NOT_STRIPE = 29,
  MDE_MD_NOT_RAID = 30,
  MDE_MD_FEW_STRIPES = 31,
  MDE_MD_FEW_COMPS = 32,
  MDE_MD_FEW_SUBMIRRORS = 33,
  MDE_MD_BAD_STRIPE = 34,
  MDE_MD_BAD_MIRROR = 35,
  MDE_MD_BAD_TRANS = 36,
  MDE_MD_BAD_RAID = 37,
  MDE_MD_RAID_OPEN = 38,
  MDE_MD_RESYNC_START = 39,
  MDE_MD_NEED_FORCE = 40,
  MDE_MD_LOG_DETACHED = 41,
  MDE_MD_CLEAR_ONLY = 42,
  MDE_MD_LAST_ERRED = 43,
  MDE_MD_NOT_OKAY = 44,
  MDE_MD_RENAME_BUSY = 45,
  MDE_MD_RENAME_SOURCE = 46,
  MDE_MD_RENAME_TARGET = 47,
  MDE_MD_RENAME_UNRELATED = 48,
  MDE_MD_RENAME_CONFIG = 49,
  MDE_MD_RENAME_ORDER = 50,
  MDE_MD_RECOVERY = 51,
  MDE_MD_NOT_SP = 52,
  MDE_MD_NO_SPACE = 53,
  MDE_MD_XHDR_READ = 54,
  MDE_MD_XHDR_WRITE = 55,
  MDE_MD_XHDR_MAGIC = 56,
  MDE_MD_XHDR_CKSUM = 57,
  MDE_MD_EXTENT_OVERLAP = 58,
  MDE_MD_BAD_LENGTH = 59,
  MDE_MD_NO_SP = 60
} md_md_errno_t;

/* Component class. */
typedef enum md_comp_errno MD_ENUM_BASE {
  MDE_COMP_NOT_FOUND = 1,
  MDE_COMP_BAD_STATE = 2,
  MDE_COMP_TOO_SMALL = 3,
  MDE_COMP_OPEN = 4,
  MDE_COMP_ERRED_FIRST = 5,
  MDE_COMP_MAXTRANSFER = 6
} md_comp_errno_t;

/* Hot-spare-pool class. */
typedef enum md_hsp_errno MD_ENUM_BASE {
  MDE_HSP_CREATE = 1,
  MDE_HSP_IN_USE = 2,
  MDE_HSP_BAD = 3,
  MDE_HSP_BUSY = 4,
  MDE_HSP_REFERENCED = 5,
  MDE_HSP_ALREADY_SETUP = 6,
  MDE_HSP_BAD_CONFIG = 7
} md_hsp_errno_t;

/* Hot-spare class. */
typedef enum md_hs_errno MD_ENUM_BASE {
  MDE_HS_IN_USE = 1,
  MDE_HS_CREATE = 2,
  MDE_HS_BUSY = 3
} md_hs_errno_t;

/* Replica class. */
typedef enum md_mddb_errno MD_ENUM_BASE {
  MDE_DB_TOO_MANY = 1,
  MDE_DB_TOO_SMALL = 2,
  MDE_DB_BAD_DATA = 3,
  MDE_DB_BAD_ARG = 4,
  MDE_DB_EXISTS = 5,
  MDE_DB_BAD_MASTER = 6,
  MDE_DB_DEV_SMALL = 7,
  MDE_DB_NO_RECORD = 8,
  MDE_DB_FULL = 9,
  MDE_DB_TOO_FEW = 10,
  MDE_DB_NONE = 11,
  MDE_DB_NOT_OWNER = 12,
  MDE_DB_STALE = 13,
  MDE_DB_NOT_ENOUGH = 14,
  MDE_DB_TAGGED = 15,
  MDE_DB_HALF_AVAIL = 16,
  MDE_DB_NO_TAG_DATA = 17,
  MDE_DB_HALF_NOT_AVAIL = 18,
  MDE_DB_NO_LOCATORS = 19,
  MDE_DB_NO_LOCNAMES = 20,
  MDE_DB_NO_DIRBLOCKS = 21,
  MDE_DB_NO_TAG_RECORD = 22,
  MDE_DB_NO_MATCHING_TAG = 23
} md_mddb_errno_t;

/* The fixed maximum number of replicas, quoted by MDE_DB_TOO_MANY. */
#define MDDB_NLB 50

/* Disk-set class. */
typedef enum md_ds_errno MD_ENUM_BASE {
  MDE_DS_DUP_HOST = 1,
  MDE_DS_NOT_NODENAME = 2,
  MDE_DS_CREATOR_MISSING = 3,
  MDE_DS_HOST_HAS_SET = 4,
  MDE_DS_HOST_NO_SET = 5,
  MDE_DS_NOT_OWNER = 6,
  MDE_DS_OTHER_OWNER = 7,
  MDE_DS_HOST_NOT_OWNER = 8,
  MDE_DS_HOST_IN_SET = 9,
  MDE_DS_HOST_NOT_IN_SET = 10,
  MDE_DS_SETNUM_TAKEN = 11,
  MDE_DS_NO_SETNUMS = 12,
  MDE_DS_SETNAME_BAD_ON_HOST = 13,
  MDE_DS_DRIVE_NOT_COMMON = 14,
  MDE_DS_DRIVE_IN_SET = 15,
  MDE_DS_DRIVE_NOT_IN_SET = 16,
  MDE_DS_DRIVE_IN_USE = 17,
  MDE_DS_DUP_DRIVE = 18,
  MDE_DS_SETNAME_CHARS = 19,
  MDE_DS_SET_HAS_DRIVES = 20,
  MDE_DS_TOO_MANY_NODES = 21,
  MDE_DS_SETNAME_LONG = 22,
  MDE_DS_HOSTNAME_LONG = 23,
  MDE_DS_ONE_HOST_ADMIN = 24,
  MDE_DS_NO_SIDE = 25,
  MDE_DS_HOST_BUSY = 26,
  MDE_DS_UNLOCK_KEY = 27,
  MDE_DS_LOCK_KEY = 28,
  MDE_DS_SET_UNLOCKED = 29,
  MDE_DS_TAKE_STALE = 30,
  MDE_DS_ADMIN_HOST_DELETE = 31,
  MDE_DS_SET_HAS_MEDS = 32,
  MDE_DS_TOO_MANY_ALIASES = 33,
  MDE_DS_IS_MED = 34,
  MDE_DS_NOT_MED = 35,
  MDE_DS_MED_NAME_CHARS = 36,
  MDE_DS_NOT_ALIAS = 37,
  MDE_DS_MED_UNREACHABLE = 38
} md_ds_errno_t;

/* A component of a unit, and a hot spare of a pool. */
typedef struct comp {
  minor_t mnum;
  dev_md_t dev;
} comp_t;

typedef struct hs {
  hsp_t hsp;
  dev_md_t dev;
} hs_t;

/* Class arms; each starts with its class's code. */
typedef struct md_void_error {
  md_void_errno_t errnum;
} md_void_error_t;

typedef struct md_sys_error {
  int errnum;
} md_sys_error_t;

typedef struct md_rpc_error {
  enum clnt_stat errnum;
} md_rpc_error_t;

typedef struct md_dev_error {
  md_dev_errno_t errnum;
  dev_md_t dev;
} md_dev_error_t;

typedef struct md_use_error {
  md_use_errno_t errnum;
  dev_md_t dev;
  char *where; /* owned */
} md_use_error_t;

typedef struct md_md_error {
  md_md_errno_t errnum;
  minor_t mnum;
} md_md_error_t;

typedef struct md_comp_error {
  md_comp_errno_t errnum;
  comp_t comp;
} md_comp_error_t;

typedef struct md_hsp_error {
  md_hsp_errno_t errnum;
  hsp_t hsp;
} md_hsp_error_t;

typedef struct md_hs_error {
  md_hs_errno_t errnum;
  hs_t hs;
} md_hs_error_t;

typedef struct md_mddb_error {
  md_mddb_errno_t errnum;
  minor_t mnum; /* (minor_t)-1 for none */
  set_t setno;  /* (set_t)-1 for none */
  uint32_t size;
} md_mddb_error_t;

typedef struct md_ds_error {
  md_ds_errno_t errnum;
  set_t setno;
  char *node;  /* owned, or none */
  char *drive; /* owned, or none */
} md_ds_error_t;

/* The arm selected by errclass. */
typedef union md_error_info {
  md_void_error_t void_error;
  md_sys_error_t sys_error;
  md_rpc_error_t rpc_error;
  md_dev_error_t dev_error;
  md_use_error_t use_error;
  md_md_error_t md_error;
  md_comp_error_t comp_error;
  md_hsp_error_t hsp_error;
  md_hs_error_t hs_error;
  md_mddb_error_t mddb_error;
  md_ds_error_t ds_error;
} md_error_info_t;

/* The error record. Clear when errclass and the code are both 0. */
typedef struct md_error_s {
  md_errclass_t errclass;
  md_error_info_t info;
  char *host;  /* owned: the local node, or the remote host of an RPC error */
  char *extra; /* owned: context of the failure, or none */
  char *name;  /* owned: what the error is about, or none */
} md_error_t;

/* A clear record with no strings; scratch records start as a copy of it. */
extern const md_error_t mdnullerror;

/* The record's code, whatever its class (every arm starts with it). */
int mderrnum(const md_error_t *ep);
/* 1 when the record is clear. */
int mdisok(const md_error_t *ep);
/* 1 when the record holds exactly this class and code. */
int mdiserror(const md_error_t *ep, md_errclass_t errclass, int errnum);

/* Constructors: each clears the record, fills it, and returns -1. A null or
 * empty name asks for a name derived from the arm. Strings are copied. A
 * null record (a caller that wants no error text, as the cluster plug-in's
 * callbacks) is allowed here, in mderrorextra and as mdstealerror's
 * destination: nothing is filled and nothing is allocated. */
void mdclrerror(md_error_t *ep);
int mderror(md_error_t *ep, md_void_errno_t errnum, const char *name);
int mdsyserror(md_error_t *ep, int errnum, const char *name);
int mdrpcerror(md_error_t *ep, CLIENT *clntp, const char *host, const char *extra);
int mdrpccreateerror(md_error_t *ep, const char *host, const char *extra);
int mddeverror(md_error_t *ep, md_dev_errno_t errnum, dev_md_t dev, const char *name);
int mduseerror(md_error_t *ep, md_use_errno_t errnum, dev_md_t dev, const char *where,
               const char *name);
int mdmderror(md_error_t *ep, md_md_errno_t errnum, minor_t mnum, const char *name);
int mdcomperror(md_error_t *ep, md_comp_errno_t errnum, minor_t mnum, dev_md_t dev,
                const char *name);
int mdhsperror(md_error_t *ep, md_hsp_errno_t errnum, hsp_t hsp, const char *name);
int mdhserror(md_error_t *ep, md_hs_errno_t errnum, hsp_t hsp, dev_md_t dev, const char *name);
int mdmddberror(md_error_t *ep, md_mddb_errno_t errnum, minor_t mnum, set_t setno, uint32_t size,
                const char *name);
int mddserror(md_error_t *ep, md_ds_errno_t errnum, set_t setno, const char *node,
              const char *drive, const char *name);

/* Replaces extra with a copy of the text (or none); returns ep. */
md_error_t *mderrorextra(md_error_t *ep, const char *extra);

/* Clears to, moves from into it and leaves from zeroed; returns -1. */
int mdstealerror(md_error_t *to, md_error_t *from);

/* The composed text "host: extra: name: caller text: class text\n" in a
 * static buffer, valid until the next text is composed. */
char *mde_sperror(md_error_t *ep, const char *fmt, ...) MD_PRINTFLIKE(2, 3);
/* Prints the composed text to standard error, the log file, the system log. */
void mde_perror(md_error_t *ep, const char *fmt, ...) MD_PRINTFLIKE(2, 3);
/* Prints a system error built from errno, without a name. */
void md_perror(const char *fmt, ...) MD_PRINTFLIKE(1, 2);
/* Prints the caller's text after the program name; the caller adds "\n". */
void md_eprintf(const char *fmt, ...) MD_PRINTFLIKE(1, 2);
/* Writes the log-line prefix ("date: program: ") to fp; returns fp. */
FILE *md_logpfx(FILE *fp);

/* This host's node name, fetched once. */
char *mynode(void);

/* XDR form of the record and of its parts. */
bool_t xdr_md_errclass_t(XDR *xdrs, md_errclass_t *objp);
bool_t xdr_md_void_errno_t(XDR *xdrs, md_void_errno_t *objp);
bool_t xdr_md_dev_errno_t(XDR *xdrs, md_dev_errno_t *objp);
bool_t xdr_md_use_errno_t(XDR *xdrs, md_use_errno_t *objp);
bool_t xdr_md_md_errno_t(XDR *xdrs, md_md_errno_t *objp);
bool_t xdr_md_comp_errno_t(XDR *xdrs, md_comp_errno_t *objp);
bool_t xdr_md_hsp_errno_t(XDR *xdrs, md_hsp_errno_t *objp);
bool_t xdr_md_hs_errno_t(XDR *xdrs, md_hs_errno_t *objp);
bool_t xdr_md_mddb_errno_t(XDR *xdrs, md_mddb_errno_t *objp);
bool_t xdr_md_ds_errno_t(XDR *xdrs, md_ds_errno_t *objp);
bool_t xdr_md_void_error_t(XDR *xdrs, md_void_error_t *objp);
bool_t xdr_md_sys_error_t(XDR *xdrs, md_sys_error_t *objp);
bool_t xdr_md_rpc_error_t(XDR *xdrs, md_rpc_error_t *objp);
bool_t xdr_md_dev_error_t(XDR *xdrs, md_dev_error_t *objp);
bool_t xdr_md_use_error_t(XDR *xdrs, md_use_error_t *objp);
bool_t xdr_md_md_error_t(XDR *xdrs, md_md_error_t *objp);
bool_t xdr_md_comp_error_t(XDR *xdrs, md_comp_error_t *objp);
bool_t xdr_md_hsp_error_t(XDR *xdrs, md_hsp_error_t *objp);
bool_t xdr_md_hs_error_t(XDR *xdrs, md_hs_error_t *objp);
bool_t xdr_md_mddb_error_t(XDR *xdrs, md_mddb_error_t *objp);
bool_t xdr_md_ds_error_t(XDR *xdrs, md_ds_error_t *objp);
/* The arm for the given class; fails for a class outside 0 to 10. */
bool_t xdr_md_error_info_t(XDR *xdrs, md_errclass_t errclass, md_error_info_t *objp);
/* Decoding fills a record that starts clear (as mdnullerror). */
bool_t xdr_md_error_t(XDR *xdrs, md_error_t *objp);

#ifdef __cplusplus
}

/* For the functions whose callers may give a null error record: a scratch
 * record stands in for it, so that the function's own tests of what failed
 * still work; what the scratch record collects is dropped with it. */
class md_error_or_scratch {
 public:
  explicit md_error_or_scratch(md_error_t *ep) : ep_(ep != nullptr ? ep : &scratch_) {}
  ~md_error_or_scratch() { mdclrerror(&scratch_); }
  md_error_or_scratch(const md_error_or_scratch &) = delete;
  md_error_or_scratch &operator=(const md_error_or_scratch &) = delete;
  md_error_t *get() const { return ep_; }

 private:
  md_error_t scratch_ = mdnullerror;
  md_error_t *ep_;
};
#endif

#endif
