/* The disk stand-in: the disk services a node sees on its disk devices.
 *
 * Disks are sparse image files in a directory every node of a simulated
 * cluster shares (DISKSIM_DIR), each with its label (partition table and
 * geometry) in its first block, so a label written on one node is read on
 * every other. A node reaches a disk through special files in its own /dev:
 * "/dev/rdsk/<name>s<N>" (character) and "/dev/dsk/<name>s<N>" (block) under
 * the names that node gives the disk, "/dev/did/[r]dsk/d<id>s<N>" under the
 * disk's device-identity name, the same on every node. The special files
 * carry the simulated disk major; no Linux driver owns it, so the kernel
 * refuses opens with ENXIO after its permission checks, and dsk_open
 * takes over there, remembering the slice. */
#ifndef DISKSIM_H
#define DISKSIM_H

#include <disk_services.h>

#include "simdev.h"

/* Shared by the nodes of a cluster: one directory per disk. */
#define DISKSIM_DIR MDSIM_CLUSTER_DIR "/disks"

/* Name of the simulated disk driver and of its device-identity driver. */
#define DISKSIM_DRIVER "simdisk"
#define DISKSIM_DID_DRIVER "did"

/* The minor-number layout: disk id times 8 plus the slice, with
 * DISKSIM_DID_MINOR or-ed in for the device-identity files. */
#define DISKSIM_DID_MINOR 0x20000U
#define DISKSIM_MAX_DISKS 16383

#endif
