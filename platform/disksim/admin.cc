// Administration of the simulated disks.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>

#include "disksim_admin.h"
#include <cluster_framework.h>
#include "kxsim_admin.h"

namespace disksim {
namespace {

// Slices 0 and 7 of the default label carry the Usr tag; the whole-disk slice 2 carries the Backup
// tag and the flag.
constexpr uint32_t kTagUsr = 4, kTagBackup = 5, kFlagUnmountable = 1;

// Joins two random 32-bit values, each padded to eight hex digits, with the disk id. Ending in the
// id keeps the identities of two disks in one store apart even if the random parts were equal.
std::string new_devid(int id) {
  std::random_device rd;
  char buf[48];
  std::snprintf(buf, sizeof buf, "SIMDISK-%08x%08x-%d", rd(), rd(), id);
  return buf;
}

// The node ids of the cluster by node name, from the cluster listing; empty
// when no cluster is defined.
std::vector<std::pair<std::string, int>> cluster_nodes() {
  std::vector<std::pair<std::string, int>> out;
  std::string text;
  // Any status but KX_OK gives the empty list, which register_with_cluster takes as having nothing
  // to register.
  if (kxsim::show_nodes(text) != KX_OK) return out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string kind, name;
    int id = 0;
    // Takes lines that start like "node 2 beta" and skips every other kind; words after the name
    // are ignored.
    if (w >> kind >> id >> name && kind == "node") out.emplace_back(name, id);
  }
  return out;
}

// Registers the disk's ctd paths of every cluster node with the framework,
// as the framework's own device discovery would.
int register_with_cluster(int id) {
  auto nodes = cluster_nodes();
  // Without nodes this is a success, so disks can be attached and removed on a host outside a
  // cluster.
  if (nodes.empty()) return 0;
  kxsim::DidPaths paths;
  for (const auto& [node, nodeid] : nodes) {
    std::vector<Attachment> names;
    // The callers hold the store lock and have already written their change, so the names read
    // here include it.
    if (int rc = read_attachments(node, names)) return rc;
    for (const auto& a : names) {
      NameKind kind;
      // The kind is set only when the name parses, so it must be tested last. Alternate-path and
      // old-style names are not registered.
      if (a.id == id && parse_disk_name(a.name, kind) && kind == NameKind::Ctd)
        paths.emplace_back(nodeid, "/dev/rdsk/" + a.name);
    }
  }
  std::string instance = "d";
  instance += std::to_string(id);
  std::string service = "rdsk/" + instance;
  // The service is dropped and built again from the full path list, so paths that are gone do not
  // linger. KX_ENOENT is normal when the disk had no service yet.
  int rc = kxsim::remove_service(service);
  if (rc != KX_OK && rc != KX_ENOENT) return EIO;
  // With no ctd name left on any cluster node there is no service to add; only the instance is
  // set, with an empty path list.
  rc = paths.empty() ? kxsim::set_did(instance, paths) : kxsim::add_disk(service, paths);
  return rc == KX_OK ? 0 : EIO;
}

// Opens the image for the length of one call of fn and passes fn's result through. The descriptor
// is closed on return, so fn must not keep it.
int with_image(int id, int flags, const std::function<int(int)>& fn) {
  int fd = open(image_path(id).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = fn(fd);
  close(fd);
  return rc;
}

// Holds the store lock from the read to the write, so two changes to one disk cannot overwrite
// each other. The whole description is written back, so fields that change leaves alone keep their
// values.
template <typename Change>
int change_disk(int id, Change change) {
  StoreLock lock;
  if (lock.error()) return lock.error();
  Disk d;
  if (int rc = read_disk(id, d)) return rc;
  change(d);
  return write_disk(d);
}

}  // namespace

dsk_vtoc default_label(const Disk& d) {
  dsk_vtoc vt{};
  std::snprintf(vt.v_text, sizeof vt.v_text, "SIMDISK cyl %u alt 0 hd %u sec %u", d.geom.g_ncyl, d.geom.g_nhead,
                d.geom.g_nsect);
  vt.v_nparts = DSK_NPARTS;
  // With 16 heads and 95 sectors a cylinder is 1520 blocks. On a disk of 86 cylinders slice 7 is
  // blocks 0 to 9119, slice 0 starts at 9120 with 121600 blocks, and slice 2 covers all 130720,
  // overlapping both.
  uint32_t cyl = d.geom.g_nhead * d.geom.g_nsect;
  uint32_t total = static_cast<uint32_t>(d.blocks);
  vt.v_part[7] = {kTagUsr, 0, 0, kSlice7Cylinders * cyl};
  vt.v_part[0] = {kTagUsr, 0, kSlice7Cylinders * cyl, total - kSlice7Cylinders * cyl};
  vt.v_part[2] = {kTagBackup, kFlagUnmountable, 0, total};
  return vt;
}

int create_disk(const DiskSpec& spec, int& id) {
  // Zero heads or sectors must be refused before the division by the cylinder size below.
  if (spec.nhead == 0 || spec.nsect == 0 || spec.nhead > 255 || spec.nsect > 1024) return EINVAL;
  uint64_t cyl = uint64_t{spec.nhead} * spec.nsect;
  // Division drops the partial cylinder: 64 MiB is 131072 blocks, which gives 86 cylinders of 1520
  // and leaves 352 blocks unused. At least 8 cylinders are required, so slice 0 gets two or more
  // after slice 7's six.
  uint64_t ncyl = spec.bytes / 512 / cyl;
  // Block numbers are signed 32-bit values in the library.
  if (ncyl < kSlice7Cylinders + 2 || ncyl * cyl > 0x7fffffffULL) return EINVAL;
  StoreLock lock;
  if (lock.error()) return lock.error();
  std::vector<int> ids;
  if (int rc = list_disk_ids(ids)) return rc;
  Disk d;
  // Takes one past the last listed id: after 1 and 3 comes 4, and the gap at 2 is not filled. The
  // lock held since before the listing keeps two creators from picking the same id.
  d.id = ids.empty() ? 1 : ids.back() + 1;
  // The highest id, 16383, gives minor numbers up to 16383 * 8 + 7 = 0x1ffff, just below the
  // DISKSIM_DID_MINOR bit.
  if (d.id > DISKSIM_MAX_DISKS) return ENOSPC;
  d.blocks = ncyl * cyl;
  d.geom = {static_cast<uint32_t>(ncyl), spec.nhead, spec.nsect, 7200, 0, 0};
  d.devid = new_devid(d.id);
  if (int rc = make_dirs(disk_dir(d.id))) return rc;
  // O_EXCL makes a leftover image an error instead of reusing its contents.
  int fd = open(image_path(d.id).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  // Extending the empty file writes no data: the image starts sparse and reads as zeros.
  int rc = ftruncate(fd, static_cast<off_t>(d.blocks * 512)) == 0 ? 0 : errno;
  if (rc == 0 && spec.label) rc = write_label_block(fd, default_label(d), d.geom);
  close(fd);
  // The description comes last, so a disk is not described before its image has its full size and
  // label.
  if (rc == 0) rc = write_disk(d);
  if (rc != 0) {
    unlink(image_path(d.id).c_str());
    rmdir(disk_dir(d.id).c_str());
    return rc;
  }
  id = d.id;
  return 0;
}

// The names go first, node by node, while the disk is still described. If one of those steps
// fails, the call can be repeated and carries on with the remaining nodes.
int remove_disk(int id) {
  StoreLock lock;
  if (lock.error()) return lock.error();
  Disk d;
  if (int rc = read_disk(id, d)) return rc;
  std::vector<std::string> nodes;
  if (int rc = list_nodes(nodes)) return rc;
  for (const auto& node : nodes) {
    std::vector<Attachment> names;
    if (int rc = read_attachments(node, names)) return rc;
    auto end = std::remove_if(names.begin(), names.end(), [&](const Attachment& a) { return a.id == id; });
    // A node that has no name for this disk keeps its file unwritten.
    if (end == names.end()) continue;
    names.erase(end, names.end());
    if (int rc = write_attachments(node, names)) return rc;
  }
  unlink((disk_dir(id) + "/info").c_str());
  unlink(image_path(id).c_str());
  // The directory goes last because rmdir takes only an empty one.
  rmdir(disk_dir(id).c_str());
  // No node names the disk any more, so within a cluster this drops its service and leaves the
  // instance with no paths.
  return register_with_cluster(id);
}

int set_fail(int id, Fail fail) {
  return change_disk(id, [&](Disk& d) { d.fail = fail; });
}

// The empty node means release and so skips the name check. A holder needs only a well-formed
// name; it is not looked up among the known nodes.
int set_reservation(int id, const std::string& node) {
  if (!node.empty() && !valid_node_name(node)) return EINVAL;
  return change_disk(id, [&](Disk& d) { d.reserved_by = node; });
}

// The store and the cluster are updated under the lock; the inner block ends it before the device
// files are made.
int attach(int id, const std::string& node, const std::string& name) {
  NameKind kind;
  if (!valid_node_name(node) || !parse_disk_name(name, kind)) return EINVAL;
  {
    StoreLock lock;
    if (lock.error()) return lock.error();
    Disk d;
    if (int rc = read_disk(id, d)) return rc;
    std::vector<Attachment> names;
    if (int rc = read_attachments(node, names)) return rc;
    for (const auto& a : names) {
      // A name belongs to one disk per node. Giving it to the same disk again succeeds with
      // nothing written; giving it to another disk is EEXIST.
      if (a.name == name) return a.id == id ? 0 : EEXIST;
    }
    names.push_back({id, name});
    if (int rc = write_attachments(node, names)) return rc;
    if (int rc = register_with_cluster(id)) return rc;
  }
  return node == this_node() ? make_name_devices(id, name) : 0;
}

// The name's form is not checked, since one that was never attached is simply not found and gives
// ENOENT.
int detach(int id, const std::string& node, const std::string& name) {
  if (!valid_node_name(node)) return EINVAL;
  bool last = false;
  {
    StoreLock lock;
    if (lock.error()) return lock.error();
    std::vector<Attachment> names;
    if (int rc = read_attachments(node, names)) return rc;
    auto it = std::find_if(names.begin(), names.end(),
                           [&](const Attachment& a) { return a.id == id && a.name == name; });
    if (it == names.end()) return ENOENT;
    names.erase(it);
    // Looks at this node's names after the erase. If a disk has c1t2d0 and mc1t2d0 here, detaching
    // the first gives false and detaching the second gives true, which lets the device-identity
    // files go too.
    last = std::none_of(names.begin(), names.end(), [&](const Attachment& a) { return a.id == id; });
    if (int rc = write_attachments(node, names)) return rc;
    if (int rc = register_with_cluster(id)) return rc;
  }
  return node == this_node() ? remove_node_files(id, name, last) : 0;
}

// The block count comes from the disk's description; the geometry read along with the label is
// dropped.
int read_label(int id, dsk_vtoc& vtoc) {
  Disk d;
  if (int rc = read_disk(id, d)) return rc;
  return with_image(id, O_RDONLY, [&](int fd) {
    dsk_geom g;
    return read_label_block(fd, d.blocks, vtoc, g);
  });
}

// The geometry stored with the label is taken from the description, so callers supply only the
// partition table.
int write_label(int id, const dsk_vtoc& vtoc) {
  Disk d;
  if (int rc = read_disk(id, d)) return rc;
  return with_image(id, O_RDWR, [&](int fd) { return write_label_block(fd, vtoc, d.geom); });
}

// Damage to one disk or node is recorded and the rest is still listed, with out filled even when
// EIO is returned. Only a failure to list the disks or nodes returns early, leaving out as it was.
int show(std::string& out, std::vector<std::string>& problems) {
  problems.clear();
  std::vector<int> ids;
  std::vector<std::string> nodes;
  if (int rc = list_disk_ids(ids)) return rc;
  if (int rc = list_nodes(nodes)) return rc;
  // Each node's names are read once here, not again for every disk.
  std::vector<std::pair<std::string, std::vector<Attachment>>> names_of;
  for (const auto& node : nodes) {
    std::vector<Attachment> names;
    if (read_attachments(node, names) != 0) problems.push_back("node " + node + ": its disk names are damaged");
    else names_of.emplace_back(node, names);
  }
  std::ostringstream o;
  for (int id : ids) {
    Disk d;
    std::string problem;
    if (int rc = read_disk(id, d, problem)) {
      // A disk directory without a description is one being made or removed.
      if (rc != ENOENT) problems.push_back("disk " + std::to_string(id) + ": " + problem);
      continue;
    }
    // 2048 blocks of 512 bytes make one MB, rounded down: the 130720 blocks of a default disk show
    // as 63 MB.
    o << "disk " << id << "  did d" << id << "  " << d.blocks / 2048 << " MB  " << d.geom.g_ncyl << " cyl "
      << d.geom.g_nhead << " hd " << d.geom.g_nsect << " sec";
    if (!d.reserved_by.empty()) o << "  reserved by " << d.reserved_by;
    if (d.fail == Fail::Label) o << "  failing: label";
    if (d.fail == Fail::Io) o << "  failing: io";
    o << "\n";
    for (const auto& [node, names] : names_of) {
      for (const auto& a : names)
        if (a.id == id) o << "    " << node << "  " << a.name << "  /dev/did/rdsk/d" << id << "\n";
    }
  }
  out = o.str();
  return problems.empty() ? 0 : EIO;
}

}  // namespace disksim
