// Device stamps: a time written into the label's entry of slice 0, read back
// here and through another host's set daemon to prove that both hosts see
// one physical drive.
#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <disk_services.h>

#include "meta_base.h"
#include "meta_own.h"
#include "meta_sets.h"
#include "name_records.h"

using namespace mdnames;

namespace {

// Slice 0 of the drive opened without waiting for the device; -1 with ep
// filled.
int open_slice0(mddrivename_t* dnp, int oflag, mdname_t** npp, md_error_t* ep) {
  mdname_t* np = metaslicename(dnp, 0, ep);
  if (np == nullptr) return -1;
  *npp = np;
  int fd = dsk_open(or_empty(np->rname), oflag | O_NDELAY);
  if (fd < 0) return mdsyserror(ep, errno, or_empty(np->rname));
  return fd;
}

// Compares what host reads of the drive with what this host wrote.
int same_drive_on(mdsetname_t* sp, mddrivename_t* dnp, const char* host, int32_t stamp, md_error_t* ep) {
  dev_md_t dev = MD_NODEV;
  int32_t seen = 0;
  if (clnt_devinfo(host, sp, dnp, &dev, &seen, ep) != 0) return -1;
  mdname_t* s0 = metaslicename(dnp, 0, ep);
  if (s0 == nullptr) return -1;
  if (seen != stamp || dev != s0->dev)
    return mddserror(ep, MDE_DS_DRIVE_NOT_COMMON, sp->setno, host, or_empty(dnp->cname), sp->setname);
  return clnt_drvused(host, sp, dnp, ep);
}

}  // namespace

extern "C" int getdevstamp(mddrivename_t* dnp, int32_t* stamp, md_error_t* ep) {
  mdclrerror(ep);
  mdname_t* np = nullptr;
  int fd = open_slice0(dnp, O_RDONLY, &np, ep);
  if (fd < 0) return -1;
  dsk_vtoc vt;
  int partno = 0;
  int rc = meta_getvtoc(fd, or_empty(np->cname), &vt, &partno, ep);
  dsk_close(fd);
  if (rc != 0) return -1;
  *stamp = vt.v_timestamp[partno];
  return 0;
}

extern "C" int setdevstamp(mddrivename_t* dnp, int32_t* stamp, md_error_t* ep) {
  mdclrerror(ep);
  auto now = static_cast<int32_t>(time(nullptr));
  mdname_t* np = nullptr;
  int fd = open_slice0(dnp, O_RDWR, &np, ep);
  if (fd < 0) return -1;
  const char* name = or_empty(np->cname);
  dsk_vtoc vt;
  int partno = 0;
  int rc = meta_getvtoc(fd, name, &vt, &partno, ep);
  if (rc == 0) {
    // A stamp must differ from the one on the disk, or a second check within
    // the same second would prove nothing.
    int32_t was = vt.v_timestamp[partno];
    if (was >= now && was < INT32_MAX) now = was + 1;
    vt.v_timestamp[partno] = now;
    *stamp = now;
    rc = meta_setvtoc(fd, name, &vt, ep);
  }
  if (rc == 0) {
    std::memset(&vt, 0, sizeof vt);
    rc = meta_getvtoc(fd, name, &vt, &partno, ep);
    if (rc == 0 && vt.v_timestamp[partno] != *stamp) rc = mddeverror(ep, MDE_DEV_VTOC, np->dev, name);
  }
  dsk_close(fd);
  return rc;
}

extern "C" int checkdrive_onnode(mdsetname_t* sp, mddrivename_t* dnp, const char* host, md_error_t* ep) {
  mdclrerror(ep);
  int32_t stamp = 0;
  if (setdevstamp(dnp, &stamp, ep) != 0) return -1;
  int in_set = meta_is_drive_in_thisset(sp, dnp, 0, ep);
  if (in_set < 0) return -1;
  mhd_mhiargs_t mhiargs = MD_DEF_MHIARGS;
  md_drive_desc dd;
  std::memset(&dd, 0, sizeof dd);
  dd.dd_drive = dnp;
  // The drive's reservation is this host's while the drive is in the set;
  // the other host can read the label only while it is released.
  if (in_set == 1) {
    if (clnt_gtimeout(mynode(), sp, &mhiargs, ep) != 0 || rel_own_bydd(sp, &dd, 0, ep) != 0) return -1;
  }
  int rval = same_drive_on(sp, dnp, host, stamp, ep);
  if (in_set == 1) {
    md_error_t e = mdnullerror;
    if (tk_own_bydd(sp, &dd, &mhiargs, 0, &e) != 0) {
      if (rval == 0) mdstealerror(ep, &e);
      rval = -1;
    }
    mdclrerror(&e);
  }
  return rval;
}
