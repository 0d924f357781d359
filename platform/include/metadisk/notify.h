/* The notification module's request: named event queues that every put
 * reaches. The block is laid out byte for byte and its numbers are
 * big-endian; the driver answers a refusal with the request's errno, not in
 * the block. */
#ifndef METADISK_NOTIFY_H
#define METADISK_NOTIFY_H

#include <stddef.h>
#include <stdint.h>

#include <metadisk/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MD_NOTIFY "md_notify"
#define MD_NOTIFY_MAGIC 0xda1eab1eU
#define MD_NOTIFY_REVISION 1
#define MD_NOTIFY_NAMESZ 64 /* the queue name field; names are shorter */

/* Commands. */
#define EQ_ON 1        /* create a queue */
#define EQ_OFF 2       /* delete a queue */
#define EQ_GET_NOWAIT 16
#define EQ_PUT 32      /* into every queue; the name is empty */
#define EQ_GET_WAIT 64

/* Driver object tags, and the event codes the driver numbers itself. */
#define EQ_TAG_LAST 10         /* tags run from 0 to 9 */
#define EQ_EV_LAST 0x100002    /* one past the last code the library knows */
#define EQ_EV_USER 0x100000    /* an event a program put */

typedef struct md_event_ioctl {
  char md_driver[MD_DRIVERNAMELEN]; /* 0: MD_NOTIFY, NUL-padded */
  uint32_t setno;                   /* 16: 0 */
  unsigned char mde[32];            /* 20: not used */
  uint32_t magic;                   /* 52 */
  uint32_t rev;                     /* 56 */
  char qname[MD_NOTIFY_NAMESZ];     /* 60: NUL-padded */
  uint32_t permanent;               /* 124: create: the queue survives its creator */
  uint32_t cmd;                     /* 128 */
  uint32_t obj_tag;                 /* 132 */
  uint32_t ev_setno;                /* 136 */
  uint32_t obj;                     /* 140 */
  uint32_t event;                   /* 144 */
  uint32_t pad0;                    /* 148 */
  uint32_t udata[2];                /* 152 */
  uint32_t pad1[2];                 /* 160 */
} md_event_ioctl_t;

#ifdef __cplusplus
#define MD_NOTIFY_ASSERT static_assert
#else
#define MD_NOTIFY_ASSERT _Static_assert
#endif
MD_NOTIFY_ASSERT(sizeof(md_event_ioctl_t) == 168, "notification block");
MD_NOTIFY_ASSERT(offsetof(md_event_ioctl_t, magic) == 52, "notification block");
MD_NOTIFY_ASSERT(offsetof(md_event_ioctl_t, cmd) == 128, "notification block");
MD_NOTIFY_ASSERT(offsetof(md_event_ioctl_t, udata) == 152, "notification block");

#ifdef __cplusplus
}
#endif

#endif
