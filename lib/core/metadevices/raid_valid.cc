// RAID devices: whether the columns of a RAID that is re-created without
// initialisation still hold that RAID, read from the pre-write header the
// driver keeps in the first block of each column's pre-write area.
#include <fcntl.h>
#include <unistd.h>

#include <disk_services.h>

#include "meta_base.h"
#include "raid_internal.h"
#include "units_internal.h"


namespace {

// The header block of a column: 0, or -1 when it cannot be read whole.
int read_header(mdname_t* np, uint32_t pw_start, uint8_t* blk) {
  off_t at = static_cast<off_t>(pw_start) * MD_RPW_HDR_BYTES;
  ssize_t n = -1;
  if (metaismeta(np)) {
    int fd = mddrv_open(np->rname, O_RDONLY);
    if (fd < 0) return -1;
    n = mddrv_pread(fd, blk, MD_RPW_HDR_BYTES, at);
    mddrv_close(fd);
  } else {
    int fd = dsk_open(np->rname, O_RDONLY);
    if (fd < 0) return -1;
    n = dsk_pread(fd, blk, MD_RPW_HDR_BYTES, at);
    dsk_close(fd);
  }
  return n == MD_RPW_HDR_BYTES ? 0 : -1;
}

}  // namespace

extern "C" int meta_raid_valid(md_raid_t* raidp, const void* unp) {
  if (!raidrec::layout_ok(unp)) return md_be32_get(unp, MD_RAID_NCOL_OFF) == 0 ? 0 : -1;
  uint32_t ncol = md_be32_get(unp, MD_RAID_NCOL_OFF);
  if (ncol > raidp->cols.cols_len) return -1;
  uint8_t blk[MD_RPW_HDR_BYTES];
  uint32_t unique0 = 0;
  for (uint32_t c = 0; c < ncol; ++c) {
    uint32_t pw_start = md_be32_get(unp, raidrec::col(c, MD_RCOL_PW_START_OFF));
    if (read_header(raidp->cols.cols_val[c].col_name, pw_start, blk) != 0) return -1;
    if (c == 0) unique0 = md_be32_get(blk, MD_RPW_UNIQUE_OFF);
    if (!md_raid_pw_matches(blk, static_cast<const uint8_t*>(unp), mdunits::record_size(unp), c, unique0)) return -1;
  }
  return 0;
}
