/* The driver's event queues: the event record programs use, the tables that
 * translate between the driver's numbering and the library's, and the
 * operations on named queues. */
#ifndef META_NOTIFY_H
#define META_NOTIFY_H

#include <stdint.h>

#include <metadisk.h>

#include "meta_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Library object types (obj_type). Types 6 to 13 other than those named
 * stand for the driver's tags 2 to 9 one for one. */
#define EVO_EMPTY 0
#define EVO_METADEV 1 /* a metadevice of a type not learned */
#define EVO_MIRROR 2
#define EVO_STRIPE 3
#define EVO_RAID5 4
#define EVO_TRANS 5
#define EVO_SET 9
#define EVO_DRIVE 10
#define EVO_HOST 11
#define EVO_MEDIATOR 12
#define EVO_UNSPECIFIED 13 /* what a tag outside the table becomes */

/* Library event codes (ev_code). */
#define EV_NONE 1    /* no event was present */
#define EV_DELETE 3  /* the object is gone */
#define EV_ADD 4     /* the object joined the set */
#define EV_REMOVE 5  /* the object left the set */
#define EV_USER 47   /* sent by a program */

/* Flags of meta_notify_createq, meta_notify_getev and meta_notify_getevlist. */
#define EVFLG_WAIT 0x1      /* get: wait for an event */
#define EVFLG_EXISTERR 0x2  /* create: an existing queue is an error */
#define EVFLG_PERMANENT 0x4 /* create: the queue survives its creator */

#define MD_NOTIFY_QNAMELEN 64 /* queue names are shorter */

typedef struct md_ev {
  uint32_t obj_type;
  uint32_t setno;   /* (uint32_t)-1: none */
  uint32_t ev_code;
  uint32_t obj_id;  /* (uint32_t)-1: none */
  uint32_t udata[2];
} md_ev_t;

/* A list of events; it owns its records. */
typedef struct md_evlist {
  struct md_evlist *next;
  md_ev_t *evp;
} md_evlist_t;

/* A pair of one translation table; the first field's value terminator ends it. */
typedef struct md_ev_map {
  uint32_t drv;
  uint32_t lib;
} md_ev_map_t;
/* Driver tag to library object type; tag 10 ends it. */
extern const md_ev_map_t tag2obj_typetab[];
/* Driver event code to library event code; 0x100002 ends it. */
extern const md_ev_map_t evdrv2evlib_typetab[];

/* 0, or a negative error number (create: 22 for no name) with ep filled. */
int meta_notify_createq(const char *qname, uint32_t flags, md_error_t *ep);
/* 0, or the positive error number of the failed request. */
int meta_notify_deleteq(const char *qname, md_error_t *ep);
/* 1 when the queue exists; a queue that did not is created by the test. */
int meta_notify_validq(const char *qname, md_error_t *ep);
/* Not supported: -122 and 122 with ep naming the refusal. */
int meta_notify_listq(char ***qnames, md_error_t *ep);
int meta_notify_flushq(const char *qname, md_error_t *ep);

/* Takes one event into *evp (its setno and obj_id go out with the request):
 * 1 when one was taken, -11 when none was queued, else negative. */
int meta_notify_getev(const char *qname, uint32_t flags, md_ev_t *evp, md_error_t *ep);
/* Takes every event now queued (with EVFLG_WAIT waiting for the first) into
 * a new list: the count, or negative with no list. */
int meta_notify_getevlist(const char *qname, uint32_t flags, md_evlist_t **evlpp, md_error_t *ep);
/* Puts an event into every queue: 0 or negative. putev sends it as EV_USER. */
int meta_notify_putev(md_ev_t *evp, md_error_t *ep);
int meta_notify_doputev(md_ev_t *evp, md_error_t *ep);
/* Puts the events in order: the count put, or the first failure. */
int meta_notify_putevlist(md_evlist_t *evlp, md_error_t *ep);
/* Puts one event, discarding any error. */
void meta_notify_sendev(uint32_t obj_type, uint32_t setno, uint32_t obj_id, uint32_t ev_code);
void meta_notify_freeevlist(md_evlist_t *evlp);

#ifdef __cplusplus
}
#endif

#endif
