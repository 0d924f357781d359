// Laying out a drive that joins a shared set: slice 7 at the start of the
// disk, large enough for the set's replicas, and the rest in slice 0.
#include <cstring>

#include <disk_services.h>

#include "meta_base.h"
#include "meta_sets.h"

namespace {

// Blocks slice 7 needs at least: room for the replicas of a set's drive.
constexpr md_daddr_t kSlice7Blocks = 4096;
constexpr uint16_t kUnmountable = 1;

bool starts_inside(md_daddr_t at, const mdpart_t& p) { return at >= p.start && at < p.start + p.size; }

// Slice 7 as the set wants it: at the start, big enough, flagged, and
// sharing no block with another slice.
bool slice7_usable(const mdvtoc_t& vt) {
  if (vt.nparts <= 7) return false;
  const mdpart_t& s7 = vt.parts[7];
  if (s7.start != 0 || s7.size < kSlice7Blocks || s7.flag != kUnmountable) return false;
  for (uint32_t i = 0; i < vt.nparts; ++i) {
    if (i == 7 || vt.parts[i].size == 0) continue;
    if (starts_inside(s7.start, vt.parts[i]) || starts_inside(vt.parts[i].start, s7)) return false;
  }
  return true;
}

}  // namespace

extern "C" int partitiondrive(mdsetname_t* sp, mddrivename_t* dnp, md_error_t* ep) {
  mdclrerror(ep);
  mdname_t* np = metaslicename(dnp, 7, ep);
  if (np == nullptr) return -1;
  mdvtoc_t* vt = metagetvtoc(np, 0, nullptr, ep);
  if (vt == nullptr) return -1;
  if (slice7_usable(*vt)) return 0;

  mdgeom_t* geom = metagetgeom(np, ep);
  if (geom == nullptr) return -1;
  uint64_t per_cyl = static_cast<uint64_t>(geom->nhead) * geom->nsect;
  uint64_t total = per_cyl * geom->ncyl;
  // A geometry without whole cylinders cannot hold slice 7 at all.
  uint64_t s7_cyls = per_cyl == 0 ? 0 : (kSlice7Blocks + per_cyl - 1) / per_cyl;
  if (per_cyl == 0 || s7_cyls >= geom->ncyl || total > static_cast<uint64_t>(INT32_MAX))
    return mdmddberror(ep, MDE_DB_DEV_SMALL, MD_DEV_MINOR(np->dev), sp->setno, 0, np->cname);
  auto s7_blocks = static_cast<md_daddr_t>(s7_cyls * per_cyl);

  // Built aside: the drive record keeps the label it read until the new
  // one is on the disk.
  mdvtoc_t old = *vt;
  std::memset(vt->parts, 0, sizeof vt->parts);
  vt->nparts = DSK_NPARTS;
  vt->parts[7].start = 0;
  vt->parts[7].size = s7_blocks;
  vt->parts[7].flag = kUnmountable;
  vt->parts[7].label = 1;
  vt->parts[0].start = s7_blocks;
  vt->parts[0].size = static_cast<md_daddr_t>(total) - s7_blocks;
  if (metasetvtoc(np, ep) != 0) {
    *vt = old;
    return -1;
  }
  // The slices' sizes and starts change with the label.
  md_error_t e = mdnullerror;
  if (metagetvtoc(np, 1, nullptr, &e) == nullptr) return mdstealerror(ep, &e);
  for (u_int i = 0; i < dnp->parts.parts_len; ++i) {
    dnp->parts.parts_val[i].start_blk = -1;
    dnp->parts.parts_val[i].end_blk = -1;
  }
  return 0;
}
