// Metadevices measured like slices: their special file answers the
// geometry and a label of one slice, slice 0, the whole unit from block 0;
// a metadevice carries no label of its own.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <metadisk.h>
#include "meta_base.h"
#include "name_records.h"

mdvtoc_t* mdnames::read_unit_label(mddrivename_t* dnp, const char* rawpath, uint32_t* partnop, md_error_t* ep) {
  int fd = mddrv_open(rawpath, O_RDONLY);
  if (fd < 0) {
    mdsyserror(ep, errno, rawpath);
    return nullptr;
  }
  dsk_geom g{};
  dsk_vtoc vt{};
  if (mddrv_ioctl(fd, DSK_IOC_GEOM, &g) != 0 || mddrv_ioctl(fd, MD_IOC_UNIT_VTOC, &vt) != 0) {
    mdsyserror(ep, errno, rawpath);
    mddrv_close(fd);
    return nullptr;
  }
  mddrv_close(fd);
  if (vt.v_nparts != 1) {
    mdsyserror(ep, EINVAL, rawpath);
    return nullptr;
  }
  dnp->geom = {g.g_ncyl, g.g_nhead, g.g_nsect, g.g_rpm, g.g_write_reinstruct, g.g_read_reinstruct};
  dnp->vtoc.nparts = 1;
  std::memset(dnp->vtoc.parts, 0, sizeof dnp->vtoc.parts);
  dnp->vtoc.parts[0].start = 0;
  dnp->vtoc.parts[0].size = static_cast<md_daddr_t>(vt.v_part[0].p_size);
  dnp->vtoc.parts[0].label = 0;
  if (partnop != nullptr) *partnop = 0;
  return &dnp->vtoc;
}

int mdnames::read_unit_cinfo(const char* rawpath, struct dsk_cinfo* cip, md_error_t* ep) {
  int fd = mddrv_open(rawpath, O_RDONLY);
  if (fd < 0) return mdsyserror(ep, errno, rawpath);
  int rc = mddrv_ioctl(fd, DSK_IOC_CINFO, cip);
  int err = errno;
  mddrv_close(fd);
  return rc == 0 ? 0 : mdsyserror(ep, err, rawpath);
}
