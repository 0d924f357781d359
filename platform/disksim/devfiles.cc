// A node's device files for the simulated disks: the names it gives them,
// the device-identity names, and the physical nodes below /devices that
// the names link to.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "disksim_admin.h"

namespace disksim {
namespace {

const std::string kDevices = "/devices";

// Slice 0 is "a", slice 7 is "h".
char letter(unsigned slice) { return static_cast<char>('a' + slice); }

// Expects digits only. Ten digits at most keep strtoull from overflowing; 2147483647 passes and
// 2147483648 does not.
bool small_number(const std::string& digits) {
  if (digits.empty() || digits.size() > 10) return false;
  return std::strtoull(digits.c_str(), nullptr, 10) <= INT_MAX;
}

// A name cut into the pieces physical_path needs. The numbers stay as text, spelled as in the
// name; prefix is filled for old-style names only.
struct NameParts {
  NameKind kind = NameKind::Ctd;
  std::string ctlr, target, disk, prefix;
  bool hex_target = false;
};

// Reads a run of characters accepted by keep from name at pos.
template <typename Keep>
std::string take(const std::string& name, size_t& pos, Keep keep) {
  // Moves pos past the run. The result is empty when the first character is refused, so callers
  // must check for that themselves.
  size_t from = pos;
  while (pos < name.size() && keep(name[pos])) ++pos;
  return name.substr(from, pos - from);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// c<n>t<target>d<n> with a decimal or hexadecimal target, or c<n>d<n>; the
// target is the text before the last "d".
bool split_ctd(const std::string& name, size_t pos, NameParts& p) {
  // pos is where the "c" must stand: 0 for a ctd name, 1 after the "m" of an alternate path. On
  // failure p may be partly filled.
  if (pos >= name.size() || name[pos] != 'c') return false;
  ++pos;
  p.ctlr = take(name, pos, is_digit);
  if (p.ctlr.empty() || pos >= name.size()) return false;
  if (name[pos] == 't') {
    // "d" is also a hex digit, so the last one is taken as the separator: c1t50060e80d0 gives
    // target 50060e80 and disk 0, and c1tdd0 gives target d. A "d" right after the "t", as in
    // c1td0, leaves no target and is refused.
    size_t d = name.rfind('d');
    if (d == std::string::npos || d <= pos + 1) return false;
    p.target = name.substr(pos + 1, d - pos - 1);
    for (char c : p.target)
      if (!is_hex(c)) return false;
    pos = d;
  } else {
    // The short form counts as target 0, so c0d1 leads to simdisk@0,1 under controller 0.
    p.target.assign(1, '0');
  }
  if (pos >= name.size() || name[pos] != 'd') return false;
  ++pos;
  p.disk = take(name, pos, is_digit);
  // One hex letter makes the whole target hexadecimal. A target of digits alone is decimal and
  // must fit an int; a hexadecimal one is bounded only by the length of the name.
  p.hex_target = p.target.find_first_not_of("0123456789") != std::string::npos;
  // Text after the disk number is refused, and so is a missing number, since small_number rejects
  // an empty string.
  return pos == name.size() && small_number(p.ctlr) && small_number(p.disk) &&
         (p.hex_target || small_number(p.target));
}

bool split_name(const std::string& name, NameParts& p) {
  if (name.empty() || name.size() > 48) return false;
  // Clears whatever an earlier use left in p, as split_ctd and the old-style branch set only some
  // of the fields.
  p = NameParts{};
  // A leading "c" settles the kind: cd0 is refused as a bad ctd name and not tried as old style.
  if (name[0] == 'c') {
    p.kind = NameKind::Ctd;
    return split_ctd(name, 0, p);
  }
  if (name.compare(0, 2, "mc") == 0) {
    p.kind = NameKind::AltPath;
    // Alternate paths need a decimal target written out, so mc1t2d0 passes while mc1d0 and mc1tad0
    // do not.
    return split_ctd(name, 1, p) && !p.hex_target && name.find('t') != std::string::npos;
  }
  // Old style: a prefix of one to eight letters (not starting with "r", the
  // mark of a raw name) and a number.
  size_t pos = 0;
  p.kind = NameKind::OldStyle;
  // The number becomes the target, with controller and disk fixed at 0: sd3 gives prefix sd and
  // target 3.
  p.prefix = take(name, pos, is_lower);
  p.ctlr.assign(1, '0');
  p.disk.assign(1, '0');
  p.target = take(name, pos, is_digit);
  return !p.prefix.empty() && p.prefix.size() <= 8 && p.prefix[0] != 'r' && pos == name.size() &&
         small_number(p.target);
}

// "/devices/<controller>@<n>/simdisk@<target>,<disk>:<letter>".
std::string physical_path(const NameParts& p, unsigned slice) {
  // Slice 3 of c1t2d0 gives /devices/simhba@1/simdisk@2,0:d, and slice 0 of sd3 gives
  // /devices/simold-sd@0/simdisk@3,0:a. The controller part differs by kind, so c1t2d0 and mc1t2d0
  // get separate nodes. A hexadecimal target is marked with a "w".
  std::string ctl = p.kind == NameKind::Ctd ? "simhba" : p.kind == NameKind::AltPath ? "simap" : "simold-" + p.prefix;
  std::string target = p.hex_target ? "w" + p.target : p.target;
  return kDevices + "/" + ctl + "@" + p.ctlr + "/" DISKSIM_DRIVER "@" + target + "," + p.disk + ":" + letter(slice);
}

// Built from the disk id alone, so it is the same on every node: slice 0 of disk 3 is
// /devices/didbus@0/did@3,0:a.
std::string did_physical_path(int id, unsigned slice) {
  return kDevices + "/didbus@0/" DISKSIM_DID_DRIVER "@" + std::to_string(id) + ",0:" + letter(slice);
}

int make_parent(const std::string& path) { return make_dirs(path.substr(0, path.rfind('/'))); }

// A special file of the simulated disk driver, replacing anything else there.
int make_special(const std::string& path, bool raw, unsigned minor_no) {
  dev_t rdev = makedev(MDSIM_DISK_MAJOR, minor_no);
  mode_t type = raw ? S_IFCHR : S_IFBLK;
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link here is replaced and not followed.
  if (lstat(path.c_str(), &st) == 0) {
    // A node that already has the right type and device number is kept, along with its owner and
    // mode, so making the files again changes nothing.
    if ((st.st_mode & S_IFMT) == type && st.st_rdev == rdev) return 0;
    if (unlink(path.c_str()) != 0) return errno;
  }
  if (int rc = make_parent(path)) return rc;
  // The process's umask further narrows the 0640, and on Linux making device nodes needs the
  // privilege for it.
  if (mknod(path.c_str(), type | 0640, rdev) != 0) return errno;
  return 0;
}

int make_link(const std::string& path, const std::string& target) {
  char buf[PATH_MAX];
  // readlink fails both for a missing path and for something that is not a link; either way the
  // code goes on to replace it. It adds no terminating NUL, hence the string built from n.
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == target) return 0;
  // ENOENT only means there was nothing to replace.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  if (int rc = make_parent(path)) return rc;
  if (symlink(target.c_str(), path.c_str()) != 0) return errno;
  return 0;
}

// Both forms of every slice: the name links to the physical special file.
int make_name_files(const std::string& name, const NameParts& p, int id) {
  for (unsigned s = 0; s < DSK_NPARTS; ++s) {
    // The minor number depends on disk and slice, not on the name: slice 2 of disk 3 is 3 * 8 + 2
    // = 26 under every name, so all names of a disk reach the same slice.
    unsigned minor_no = static_cast<unsigned>(id) * DSK_NPARTS + s;
    std::string phys = physical_path(p, s);
    if (int rc = make_special(phys, false, minor_no)) return rc;
    if (int rc = make_special(phys + ",raw", true, minor_no)) return rc;
    if (int rc = make_link(block_path(name, s), phys)) return rc;
    if (int rc = make_link(raw_path(name, s), phys + ",raw")) return rc;
  }
  return 0;
}

int make_did_files(int id) {
  for (unsigned s = 0; s < DSK_NPARTS; ++s) {
    // The extra bit tells device-identity files from named ones: slice 2 of disk 3 is 0x20000 | 26
    // = 0x2001a. Ids up to DISKSIM_MAX_DISKS stay below that bit, so the number can be taken apart
    // again.
    unsigned minor_no = DISKSIM_DID_MINOR | (static_cast<unsigned>(id) * DSK_NPARTS + s);
    std::string phys = did_physical_path(id, s);
    if (int rc = make_special(phys, false, minor_no)) return rc;
    if (int rc = make_special(phys + ",raw", true, minor_no)) return rc;
    if (int rc = make_link(did_block_path(id, s), phys)) return rc;
    if (int rc = make_link(did_raw_path(id, s), phys + ",raw")) return rc;
  }
  return 0;
}

// Failures are ignored, so files that were never made do not stop the rest from going. The
// directories stay.
void remove_files(const std::vector<std::string>& paths) {
  for (const auto& p : paths) unlink(p.c_str());
}

}  // namespace

// kind is left unset when the name is refused; read it only after true.
bool parse_disk_name(const std::string& name, NameKind& kind) {
  NameParts p;
  if (!split_name(name, p)) return false;
  kind = p.kind;
  return true;
}

// Slice 3 of c1t2d0 is /dev/rdsk/c1t2d0s3, and of sd3 it is /dev/rsd3d. The "r" put before
// old-style names is why split_name refuses those starting with it. A bad name gives an empty
// string.
std::string raw_path(const std::string& name, unsigned slice) {
  NameParts p;
  if (!split_name(name, p)) return {};
  switch (p.kind) {
    case NameKind::Ctd: return "/dev/rdsk/" + name + "s" + std::to_string(slice);
    case NameKind::AltPath: return "/dev/ap/rdsk/" + name + "s" + std::to_string(slice);
    case NameKind::OldStyle: return "/dev/r" + name + letter(slice);
  }
  return {};
}

// The block twin of raw_path, which must accept the same names: slice 3 of sd3 is /dev/sd3d.
std::string block_path(const std::string& name, unsigned slice) {
  NameParts p;
  if (!split_name(name, p)) return {};
  switch (p.kind) {
    case NameKind::Ctd: return "/dev/dsk/" + name + "s" + std::to_string(slice);
    case NameKind::AltPath: return "/dev/ap/dsk/" + name + "s" + std::to_string(slice);
    case NameKind::OldStyle: return "/dev/" + name + letter(slice);
  }
  return {};
}

std::string did_raw_path(int id, unsigned slice) {
  return "/dev/did/rdsk/d" + std::to_string(id) + "s" + std::to_string(slice);
}

std::string did_block_path(int id, unsigned slice) {
  return "/dev/did/dsk/d" + std::to_string(id) + "s" + std::to_string(slice);
}

// The device-identity files are shared by all of the disk's names, so for a second name they are
// usually there already and are left alone.
int make_name_devices(int id, const std::string& name) {
  NameParts p;
  if (!split_name(name, p)) return EINVAL;
  if (int rc = make_name_files(name, p, id)) return rc;
  return make_did_files(id);
}

int make_node_devices() {
  std::vector<Attachment> names;
  if (int rc = read_attachments(this_node(), names)) return rc;
  // A disk with several names here appears once in the set, so its device-identity files are gone
  // through only once.
  std::set<int> ids;
  for (const auto& a : names) {
    NameParts p;
    // A stored name that does not parse ends the run with EINVAL; files made for earlier names
    // remain, and a later run keeps them.
    if (!split_name(a.name, p)) return EINVAL;
    if (int rc = make_name_files(a.name, p, a.id)) return rc;
    ids.insert(a.id);
  }
  for (int id : ids)
    if (int rc = make_did_files(id)) return rc;
  return 0;
}

// Called by detach on this host: the name's files, and the device-identity
// files when no other name of the disk is left.
int remove_node_files(int id, const std::string& name, bool last_name) {
  NameParts p;
  if (!split_name(name, p)) return EINVAL;
  std::vector<std::string> paths;
  for (unsigned s = 0; s < DSK_NPARTS; ++s) {
    paths.push_back(raw_path(name, s));
    paths.push_back(block_path(name, s));
    // The physical nodes go along with the links, since their paths are derived from this one
    // name.
    paths.push_back(physical_path(p, s));
    paths.push_back(physical_path(p, s) + ",raw");
    // While another name of the disk remains on this host, its device-identity files are still in
    // use and must stay.
    if (last_name) {
      paths.push_back(did_raw_path(id, s));
      paths.push_back(did_block_path(id, s));
      paths.push_back(did_physical_path(id, s));
      paths.push_back(did_physical_path(id, s) + ",raw");
    }
  }
  remove_files(paths);
  return 0;
}

}  // namespace disksim
