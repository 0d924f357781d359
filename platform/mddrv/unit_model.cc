// Uses of devices among a set's units, parents, pool references, component
// failure with hot sparing, and the slices behind components.
#include "unit_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <map>

#include <disk_services.h>
#include "mddb.h"
#include "mddb_model.h"
#include "raid_module.h"
#include "simdev.h"
#include "trans_model.h"
#include "sp_unit.h"
#include "unit_reply.h"

namespace mddrv {

bool is_meta_dev(dev_md_t dev) { return dev != MD_NODEV && MD_DEV_MAJOR(dev) == MDSIM_MD_MAJOR; }

// The record is decoded afresh on each call and nothing is cached. An empty record, or one that
// fails decoding, answers false just as another module's unit does, so out may be read only after
// true.
bool stripe_of(const Unit& u, StripeLayout& out) {
  return u.module == MD_STRIPE && !u.rec.empty() && decode_stripe(u.rec.data(), u.rec.size(), out) == RecordFault::None;
}

// The error names the module the caller asked for, not the one the unit has; a name outside the
// list answers MDE_MD_UNKNOWN_TYPE.
int wrong_module(md_error_t* ep, const std::string& module, minor_t mnum) {
  md_md_errno_t code = MDE_MD_UNKNOWN_TYPE;
  if (module == MD_STRIPE) code = MDE_MD_NOT_STRIPE;
  else if (module == MD_MIRROR) code = MDE_MD_NOT_MIRROR;
  else if (module == MD_TRANS) code = MDE_MD_NOT_TRANS;
  else if (module == MD_RAID) code = MDE_MD_NOT_RAID;
  else if (module == MD_SP) code = MDE_MD_NOT_SP;
  return reply::md(ep, code, mnum);
}

namespace {

// The spare of the unit's pool with this key, or null.
const Spare* spare_by_key(const SetUnits& s, hsp_t id, mdkey_t key) {
  auto it = s.pools.find(id);
  if (it == s.pools.end()) return nullptr;
  for (const Spare& sp : it->second.spares)
    if (sp.key == key) return &sp;
  return nullptr;
}

}  // namespace

// Stripes are searched here, then the trans, soft partition and RAID modules are asked in turn.
// The unit numbered except is passed over; fail_component gives ~0U so that no unit is left out.
bool device_user(const SetUnits& s, dev_md_t dev, uint32_t except, uint32_t& user) {
  for (const auto& [u, unit] : s.units) {
    StripeLayout l;
    if (u == except || !stripe_of(unit, l)) continue;
    const uint8_t* rec = unit.rec.data();
    for (uint32_t c = 0; c < l.ncomps; ++c) {
      dev_md_t in_use = md_be32_get(rec, comp_field(l, c, MD_COMP_DEV_OFF));
      // A component with a spare standing in holds two devices. in_use moves to the spare only
      // when the spare is the device asked about, so a query for either one finds this unit.
      if (md_be32_get(rec, comp_field(l, c, MD_COMP_HS_ACTIVE_OFF)) != 0) {
        const Spare* sp = spare_by_key(s, l.hsp, md_be32_get(rec, comp_field(l, c, MD_COMP_HS_KEY_OFF)));
        if (sp != nullptr && sp->dev == dev) in_use = dev;
      }
      if (in_use == dev) {
        user = u;
        return true;
      }
    }
  }
  if (trans_use(s, dev, except, user) != TransRole::None) return true;
  if (sp_device_user(s, dev, except, user)) return true;
  return raid_device_user(s, dev, except, user);
}

bool is_spare(const SetUnits& s, dev_md_t dev) {
  for (const auto& [id, pool] : s.pools)
    for (const Spare& sp : pool.spares)
      if (sp.dev == dev) return true;
  return false;
}

// Counts units, not components: a stripe of four components with this pool adds one.
uint32_t pool_refcount(const SetUnits& s, hsp_t id) {
  uint32_t n = 0;
  for (const auto& [u, unit] : s.units) {
    StripeLayout l;
    if (stripe_of(unit, l) && l.hsp == id) ++n;
    if (RaidLayout rl; raid_of(unit, rl) && rl.hsp == id) ++n;
  }
  return n;
}

// A slice, a device of another set, a missing unit or a record shorter than the header is passed
// over silently, so callers can hand in every component's device without sorting them first.
void set_parent(SetUnits& s, uint32_t setno, dev_md_t dev, md_parent_t parent) {
  if (!is_meta_dev(dev) || MD_MIN2SET(MD_DEV_MINOR(dev)) != setno) return;
  auto it = s.units.find(MD_MIN2UNIT(MD_DEV_MINOR(dev)));
  if (it == s.units.end() || it->second.rec.size() < MD_UN_HDR_SIZE) return;
  md_be32_put(it->second.rec.data(), MD_UN_PARENT_OFF, parent);
}

// Every entry for the device changes, in all pools, so a slice listed in two pools has the same
// state and time in both.
void set_spare_state(SetUnits& s, dev_md_t dev, uint32_t state) {
  int32_t sec = 0, usec = 0;
  now(sec, usec);
  for (auto& [id, pool] : s.pools)
    for (Spare& sp : pool.spares)
      if (sp.dev == dev) {
        sp.state = state;
        sp.sec = sec;
        sp.usec = usec;
      }
}

std::string slice_path(dev_md_t dev) {
  if (dev == MD_NODEV || MD_DEV_MAJOR(dev) != MDSIM_DISK_MAJOR) return {};
  // Looking a slice up walks the disk directories: remember what was found.
  static std::map<dev_md_t, std::string> known;
  mddb::Replica r;
  r.mnum = MD_DEV_MINOR(dev);
  auto it = known.find(dev);
  // A remembered path is only handed to the resolver as a start; the lookup still runs, and its
  // failure gives an empty path even for a known device.
  if (it != known.end()) r.path = it->second;
  if (!mddb::resolve_device(r)) return {};
  known[dev] = r.path;
  return r.path;
}

// Returns 0 or an errno value; blocks is written only on success.
int slice_blocks(dev_md_t dev, uint64_t& blocks) {
  std::string path = slice_path(dev);
  if (path.empty()) return ENXIO;
  int fd = dsk_open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  dsk_vtoc vt;
  int slice = dsk_read_vtoc(fd, &vt);
  // Saved here because the close may overwrite errno.
  int err = errno;
  dsk_close(fd);
  if (slice < 0) return slice == DSK_VT_ERROR ? err : EIO;
  // A slice number past the label's partitions counts as zero blocks, not as an error.
  blocks = static_cast<uint32_t>(slice) < vt.v_nparts ? vt.v_part[slice].p_size : 0;
  return 0;
}

// Compares device numbers of every open descriptor found under /proc. Processes whose fd directory
// can't be opened are skipped, and without /proc the answer is false.
bool unit_is_open(minor_t mnum) {
  // The admin device shares the major number; its handles are no unit's.
  struct stat admin;
  bool have_admin = stat(ADMSPECIAL, &admin) == 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool open = false;
  while (!open) {
    struct dirent* e = readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string fds = std::string("/proc/") + e->d_name + "/fd";
    DIR* d = opendir(fds.c_str());
    if (d == nullptr) continue;
    while (struct dirent* f = readdir(d)) {
      struct stat st;
      // Flag 0 follows the descriptor's link, so st describes the opened file and not the link.
      if (f->d_name[0] == '.' || fstatat(dirfd(d), f->d_name, &st, 0) != 0) continue;
      if ((!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) || st.st_rdev != makedev(MDSIM_MD_MAJOR, mnum)) continue;
      if (have_admin && st.st_dev == admin.st_dev && st.st_ino == admin.st_ino) continue;
      open = true;
      break;
    }
    closedir(d);
  }
  closedir(proc);
  return open;
}

// True means a spare has taken over. False covers both a component that doesn't exist and one now
// in maintenance without a spare, so it doesn't mean the record is unchanged.
bool fail_component(SetUnits& s, uint32_t unit, uint32_t comp) {
  auto it = s.units.find(unit);
  StripeLayout l;
  if (it == s.units.end() || !stripe_of(it->second, l) || comp >= l.ncomps) return false;
  uint8_t* rec = it->second.rec.data();
  auto get = [&](size_t f) { return md_be32_get(rec, comp_field(l, comp, f)); };
  auto put = [&](size_t f, uint32_t v) { md_be32_put(rec, comp_field(l, comp, f), v); };
  int32_t sec = 0, usec = 0;
  now(sec, usec);
  if (get(MD_COMP_HS_ACTIVE_OFF) != 0) {
    // The spare standing in failed: it is broken, and the component is
    // its own again until another spare takes its place.
    if (const Spare* sp = spare_by_key(s, l.hsp, get(MD_COMP_HS_KEY_OFF))) set_spare_state(s, sp->dev, HSS_BROKEN);
    // The start goes back to the component's own area, undoing the swap made further down. The key
    // is cleared only after the spare was looked up by it.
    put(MD_COMP_START_OFF, get(MD_COMP_ORIG_START_OFF));
    put(MD_COMP_HS_ACTIVE_OFF, 0);
    put(MD_COMP_HS_KEY_OFF, 0);
  }
  put(MD_COMP_STATE_OFF, CS_MAINTENANCE);
  put(MD_COMP_LASTERR_OFF, get(MD_COMP_LASTERR_OFF) + 1);
  put(MD_COMP_TIME_OFF, static_cast<uint32_t>(sec));
  put(MD_COMP_TIME_OFF + 4, static_cast<uint32_t>(usec));
  auto pool = s.pools.find(l.hsp);
  // Without a pool the component stays in maintenance.
  if (l.hsp == static_cast<hsp_t>(-1) || pool == s.pools.end()) return false;
  uint32_t need = 0;
  // The spare must cover the component's share of its own row. With rows starting at components 0
  // and 2, the second three wide, component 3 takes its size from the second.
  for (const StripeRow& row : l.rows)
    if (comp >= row.first && comp < row.first + row.ncomp) need = row.per_comp();
  for (const Spare& sp : pool->second.spares) {
    // A spare of 10000 blocks starting at 16 offers 9984, which suits a need of 9984 but not 9985.
    uint32_t user = 0;
    // Too small a spare is passed over for the next one.
    if (sp.state != HSS_AVAILABLE || sp.blocks - int64_t{sp.start} < int64_t{need} ||
        device_user(s, sp.dev, ~0U, user))
      continue;
    // The component's start must be saved before the spare's replaces it. The component's device
    // field stays as it was; the spare is reached through its key.
    put(MD_COMP_ORIG_START_OFF, get(MD_COMP_START_OFF));
    put(MD_COMP_START_OFF, static_cast<uint32_t>(sp.start));
    put(MD_COMP_HS_KEY_OFF, sp.key);
    put(MD_COMP_HS_ACTIVE_OFF, 1);
    // The spare takes the component's place; the unit is whole again.
    put(MD_COMP_STATE_OFF, CS_OKAY);
    set_spare_state(s, sp.dev, HSS_INUSE);
    return true;
  }
  return false;
}

}  // namespace mddrv
