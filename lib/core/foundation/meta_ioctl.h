/* The library's calls on the metadisk driver's admin device. */
#ifndef META_IOCTL_H
#define META_IOCTL_H

#include <stdint.h>

#include <metadisk.h>

#include "meta_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The process's one admin descriptor, opened on first use. Returns it, or -1. */
int open_admin(md_error_t *ep);
int close_admin(md_error_t *ep);

/* Sends a request. ep is the error record inside data for [M] and [R]
 * blocks, the caller's own for [V] ones; name names failures. 0 or -1. */
int metaioctl(int cmd, void *data, md_error_t *ep, const char *name);

/* How many requests that may change the driver's configuration this
 * process has sent (refused ones too): a view read from the driver holds,
 * for as long as the configuration lock is held, while this stays the same. */
uint64_t meta_driver_changes(void);

/* Units per set; 0 with ep filled when the driver cannot tell. */
set_t meta_get_nunits(md_error_t *ep);

/* Device number of a metadevice, and whether a device is one. */
dev_md_t metamakedev(minor_t mnum);
int meta_dev_ismeta(dev_md_t dev);

#ifdef __cplusplus
}
#endif

#endif
