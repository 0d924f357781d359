// A unit's special file as a disk: its geometry and a one-slice label from
// the unit's record, so that a unit can be measured like a slice when it
// is placed under another (a submirror under its mirror).
#include <cerrno>
#include <cstring>

#include "unit_io.h"
#include "unit_store.h"

namespace mddrv {

int unit_label_request(minor_t mnum, unsigned long cmd, void* data) {
  md_error_t e{};
  int rc = 0;
  const SetUnits* s = read_units(&e, MD_MIN2SET(mnum), rc);
  if (s == nullptr) {
    errno = rc != 0 ? errno : EIO;
    return -1;
  }
  auto it = s->units.find(MD_MIN2UNIT(mnum));
  if (it == s->units.end() || it->second.rec.size() < MD_UN_HDR_SIZE) {
    errno = ENXIO;
    return -1;
  }
  const uint8_t* rec = it->second.rec.data();
  uint32_t total = md_be32_get(rec, MD_UN_TOTAL_BLOCKS_OFF);
  uint32_t nhead = md_be16_get(rec, MD_UN_NHEAD_OFF), nsect = md_be16_get(rec, MD_UN_NSECT_OFF);
  if (cmd == DSK_IOC_CINFO) {
    // The metadisk driver is the unit's controller.
    dsk_cinfo ci{};
    std::strcpy(ci.ci_cname, "md");
    std::strcpy(ci.ci_dname, "md");
    ci.ci_unit = mnum;
    ci.ci_partition = 0;
    ci.ci_maxtransfer = 2048;
    std::memcpy(data, &ci, sizeof ci);
    return 0;
  }
  if (cmd == DSK_IOC_GEOM) {
    dsk_geom g{};
    g.g_nhead = nhead;
    g.g_nsect = nsect;
    g.g_ncyl = nhead * nsect == 0 ? 0 : total / (nhead * nsect);
    g.g_rpm = md_be16_get(rec, MD_UN_RPM_OFF);
    g.g_write_reinstruct = md_be16_get(rec, MD_UN_WR_REINSTRUCT_OFF);
    g.g_read_reinstruct = md_be16_get(rec, MD_UN_RD_REINSTRUCT_OFF);
    std::memcpy(data, &g, sizeof g);
    return 0;
  }
  dsk_vtoc vt{};
  std::strcpy(vt.v_text, "metadevice");
  vt.v_nparts = 1;
  vt.v_part[0].p_start = 0;
  vt.v_part[0].p_size = total;
  std::memcpy(data, &vt, sizeof vt);
  return 0;
}

}  // namespace mddrv
