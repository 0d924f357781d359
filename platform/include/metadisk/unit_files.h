/* What a metadevice's own special file answers, as a disk device does,
 * through mddrv_ioctl on a handle of mddrv_open (not the admin device):
 * DSK_IOC_CINFO naming the metadisk driver ("md") as its controller and
 * driver, DSK_IOC_GEOM with the geometry of the unit's record (its cylinders, heads,
 * sectors, rotation speed and reinstruct values), and MD_IOC_UNIT_VTOC with
 * a label of one slice, slice 0, the whole unit from block 0. A unit without
 * a record answers ENXIO. */
#ifndef METADISK_UNIT_FILES_H
#define METADISK_UNIT_FILES_H

#include <disk_services.h>

#define MD_IOC_UNIT_VTOC 0x040b /* struct dsk_vtoc */

#endif
