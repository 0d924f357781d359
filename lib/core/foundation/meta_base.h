/* Core library foundation: the process frame (start-up, exit, signals,
 * daemon mode), the allocation functions, and the configuration lock. */
#ifndef META_BASE_H
#define META_BASE_H

#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include <metadisk/types.h>

#include "meta_error.h"
#include "meta_ioctl.h"
#include "meta_names.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Process-wide state of the frame. */
extern const char *myname; /* base name of argv[0]; "" until md_init */
extern FILE *metalogfp;    /* the open log file, or none */
extern int metasyslog;     /* 1 while messages also go to the system log */

/* The log file MD_LOG turns on. */
#define METALOGFILE "/etc/lvm/md.log"

/* Start-up of a command: program name, locale, message catalogue, system
 * log, log file, signal handlers and (with doadmin) the admin device.
 * myname keeps pointing into argv[0]. 0, or -1 with ep filled. */
int md_init(int argc, char *argv[], int use_locale, int use_syslog, int doadmin, md_error_t *ep);
/* Start-up of a daemon (myname is name); only the first successful call
 * does anything. */
int md_init_daemon(const char *name, md_error_t *ep);
/* Closes the RPC handles, releases sp's lock (if sp), notes the status in
 * the log, and exits with eval. */
void md_exit(mdsetname_t *sp, int eval) __attribute__((noreturn));
/* Detaches from terminal and session: the child's pid in the parent, 0 in
 * the child (or when MD_DEBUG has NODAEMON), -1 with ep filled. */
pid_t md_daemonize(mdsetname_t *sp, md_error_t *ep);

/* block 1: block all signals and save the old mask in oldsigs; otherwise
 * restore the mask from oldsigs. 0, or -1 with ep filled. */
int procsigs(int block, sigset_t *oldsigs, md_error_t *ep);

/* Roll-back mode: terminating signals are deferred until it is left. */
void md_rb_sig_handling_on(void);
void md_rb_sig_handling_off(int sig_seen, int sig);
int md_got_sig(void);
int md_which_sig(void);
/* Sends sig to this process. */
void md_post_sig(int sig);

/* Allocation: these never return null; exhaustion prints a message and
 * exits with 1. Calloc returns null only when n * size overflows 32 bits. */
void *Malloc(size_t size);
void *Zalloc(size_t size);
void *Realloc(void *ptr, size_t size);
void *Calloc(size_t nelem, size_t elsize);
char *Strdup(const char *str);
void Free(void *ptr);

/* Destroys every cached set-daemon client handle. */
void metarpccloseall(void);

/* Per-set configuration lock. */
char *meta_lock_name(set_t setno);
int meta_lock(mdsetname_t *sp, int print_wait, md_error_t *ep);
int meta_lock_nowait(mdsetname_t *sp, md_error_t *ep);
int meta_unlock(mdsetname_t *sp, md_error_t *ep);
int meta_lock_status(mdsetname_t *sp, md_error_t *ep);

#ifdef __cplusplus
}
#endif

#endif
