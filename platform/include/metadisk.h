/* The metadisk driver's interface as the platform provides it: the scalar
 * types, the error record the driver fills, the requests on its admin device
 * with their parameter blocks, and the state database's requests and
 * on-disk header block. The volume manager's library and commands include
 * this header; which driver answers is the build's business. */
#ifndef METADISK_H
#define METADISK_H

#include <metadisk/types.h>
#include <metadisk/errors.h>
#include <metadisk/ioctl.h>
#include <metadisk/mddb.h>
#include <metadisk/names.h>
#include <metadisk/units.h>
#include <metadisk/notify.h>
#include <metadisk/softparts.h>
#include <metadisk/medtab.h>
#include <metadisk/trans.h>
#include <metadisk/raid.h>
#include <metadisk/mirror.h>
#include <metadisk/unit_files.h>

#endif
