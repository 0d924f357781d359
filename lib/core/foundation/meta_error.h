/* Error records: the classes and codes, the constructors that fill a record,
 * the printers, and the record's XDR form. */
#ifndef META_ERROR_H
#define META_ERROR_H

#include <libintl.h>
#include <stdio.h>

#include <rpc/rpc.h>

#include <metadisk/errors.h>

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

/* Text domain of the library's message catalogue. */
#define TEXT_DOMAIN "QRVX_MD"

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
