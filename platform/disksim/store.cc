// The disk stand-in's shared store.
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "fileio.h"

namespace disksim {
namespace {

// Keeps the simulated disks as plain files: a text description and an image per disk, whose first
// block is the label, and a text file of disk names per node. Readers parse strictly and report an
// errno; writers build the complete text and hand it to replace_file. read_disk and write_disk
// take no lock themselves, so a change has to hold a StoreLock from its read to its write, as the
// two reservation functions do. The label block functions work on an image descriptor the caller
// has opened and take no lock either.
const std::string kDir = DISKSIM_DIR;
const std::string kNodesDir = kDir + "/nodes";
// The first line must equal this exactly, or the file is refused.
const char kDiskHeader[] = "disksim disk 1";
const char kNodeHeader[] = "disksim node 1";
// Upper limit of 1 MiB for description and node files, passed to the bounded reader.
constexpr size_t kMaxFile = 1u << 20;

// Label block layout (big-endian): magic, text, partition count, geometry,
// partitions, time stamps, checksum of everything before it.
const char kMagic[8] = {'S', 'I', 'M', 'L', 'A', 'B', 'E', 'L'};
constexpr size_t kBlock = 512;

// Moves the caller's pointer on, so successive calls lay fields end to end. 0x12345678 is stored
// as 12 34 56 78 whatever the host's byte order.
void put32(unsigned char*& p, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) *p++ = static_cast<unsigned char>(v >> s);
}
void put16(unsigned char*& p, uint16_t v) {
  *p++ = static_cast<unsigned char>(v >> 8);
  *p++ = static_cast<unsigned char>(v);
}
// Counterpart of put32; it too advances the pointer, so the order of calls is the block's layout.
uint32_t get32(const unsigned char*& p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | *p++;
  return v;
}
uint16_t get16(const unsigned char*& p) {
  uint16_t v = static_cast<uint16_t>((p[0] << 8) | p[1]);
  p += 2;
  return v;
}
// Rotates the sum left by 5 bits and then mixes in a byte, so the position of a byte counts as
// well as its value. From the start value, a single zero byte gives 0x4b4b4b4b.
uint32_t checksum(const unsigned char* b, size_t n) {
  uint32_t sum = 0x5a5a5a5a;
  for (size_t i = 0; i < n; ++i) sum = (sum << 5 | sum >> 27) ^ b[i];
  return sum;
}

int read_file(const std::string& path, std::string& text) { return mdsim::read_file_bounded(path, kMaxFile, text); }

bool parse_u64(const std::string& w, uint64_t max, uint64_t& out) {
  // strtoull would accept leading blanks and signs, so only digits get through. Twenty digits is
  // the length of the largest 64-bit number; a larger number of that length is caught by errno,
  // which is why it is cleared first.
  if (w.empty() || w.size() > 20 || w.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long v = std::strtoull(w.c_str(), nullptr, 10);
  if (errno != 0 || v > max) return false;
  out = v;
  return true;
}

bool parse_u32(const std::string& w, uint32_t& out) {
  uint64_t v = 0;
  if (!parse_u64(w, 0xffffffffULL, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Splits at any run of white space; a blank line gives an empty list, which the readers skip.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// These words must stay the ones read_disk accepts for "fail", or a written description can't be
// read back.
const char* fail_word(Fail f) {
  switch (f) {
    case Fail::Label: return "label";
    case Fail::Io: return "io";
    case Fail::None: break;
  }
  return "none";
}

// White space would split the value into more words when the line is read again.
bool valid_token(const std::string& s) {
  return !s.empty() && s.size() < 64 && s.find_first_of(" \t\n\r") == std::string::npos;
}

}  // namespace

std::string disk_dir(int id) { return kDir + "/" + std::to_string(id); }
std::string image_path(int id) { return disk_dir(id) + "/image"; }

int make_dirs(const std::string& path) {
  // Starting at 1 passes over a leading slash, whose prefix would be empty. "/a/b" makes "/a",
  // then "/a/b".
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    // An existing directory is fine, including one another process made a moment ago.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Waits until the lock is free. Failure is kept in error_ instead of thrown, so the owner must
// check error() before relying on the lock.
StoreLock::StoreLock() {
  if ((error_ = make_dirs(kDir)) != 0) return;
  fd_ = open((kDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  while (flock(fd_, LOCK_EX) != 0) {
    // A signal can interrupt the wait; that is no failure, so it starts again.
    if (errno == EINTR) continue;
    error_ = errno;
    close(fd_);
    fd_ = -1;
    return;
  }
}

StoreLock::~StoreLock() {
  // Closing the descriptor gives up the flock; the lock file itself stays for the next holder.
  if (fd_ >= 0) close(fd_);
}

int replace_file(const std::string& path, const std::string& text) { return mdsim::replace_file(path, text); }

int read_disk(int id, Disk& out) {
  std::string problem;
  return read_disk(id, out, problem);
}

// The description is refused as a whole when any line is wrong: a disk that
// is half understood would be shown or used with made-up values.
int read_disk(int id, Disk& out, std::string& problem) {
  problem.clear();
  std::string text;
  if (int rc = read_file(disk_dir(id) + "/info", text)) {
    // A disk that doesn't exist is an ordinary answer, so problem stays empty for ENOENT.
    if (rc != ENOENT) problem = std::string("description: ") + std::strerror(rc);
    return rc;
  }
  auto damaged = [&](const std::string& field, const std::string& what) {
    problem = field + ": " + what;
    return EIO;
  };
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kDiskHeader) return damaged("description", "no description header");
  Disk d;
  d.id = id;
  std::vector<std::string> seen;
  while (std::getline(in, line)) {
    auto w = words_of(line);
    if (w.empty()) continue;
    const std::string& field = w[0];
    // Refusing a repeated field keeps a later line from silently overriding an earlier one.
    if (std::find(seen.begin(), seen.end(), field) != seen.end()) return damaged(field, "given twice");
    seen.push_back(field);
    if (field == "blocks") {
      // Block numbers are signed 32-bit values in the library.
      if (w.size() != 2 || !parse_u64(w[1], 0x7fffffffULL, d.blocks) || d.blocks == 0)
        return damaged(field, "not a block count from 1 to 2147483647");
    } else if (field == "geometry") {
      // The file holds four of the geometry's numbers; the two reinstruct fields stay 0.
      if (w.size() != 5 || !parse_u32(w[1], d.geom.g_ncyl) || !parse_u32(w[2], d.geom.g_nhead) ||
          !parse_u32(w[3], d.geom.g_nsect) || !parse_u32(w[4], d.geom.g_rpm))
        return damaged(field, "not four numbers (cylinders, heads, sectors, rpm)");
      // A zero head or sector count would also make the cylinder size below 0, and the check there
      // divides by it.
      if (d.geom.g_ncyl == 0 || d.geom.g_nhead == 0 || d.geom.g_nsect == 0)
        return damaged(field, "cylinders, heads and sectors must not be 0");
    } else if (field == "devid") {
      if (w.size() != 2 || !valid_token(w[1])) return damaged(field, "not a device identity");
      d.devid = w[1];
    } else if (field == "fail") {
      if (w.size() != 2 || (w[1] != "none" && w[1] != "label" && w[1] != "io"))
        return damaged(field, "not one of none, label, io");
      d.fail = w[1] == "label" ? Fail::Label : w[1] == "io" ? Fail::Io : Fail::None;
    } else if (field == "reserved") {
      if (w.size() != 2 || (w[1] != "-" && !valid_node_name(w[1]))) return damaged(field, "not a node name or -");
      d.reserved_by = w[1] == "-" ? "" : w[1];
    } else {
      // The name is cut to 32 characters to keep the message short when the file holds garbage.
      return damaged(field.size() > 32 ? field.substr(0, 32) + "..." : field, "unknown field");
    }
  }
  // "fail" and "reserved" may be left out; the disk then has no fault and no holder.
  for (const char* required : {"blocks", "geometry", "devid"})
    if (std::find(seen.begin(), seen.end(), required) == seen.end()) return damaged(required, "missing");
  // The disk is whole cylinders of its geometry.
  uint64_t cylinder = uint64_t{d.geom.g_nhead} * d.geom.g_nsect;
  // With 100 cylinders, 4 heads and 32 sectors a cylinder is 128 blocks, so blocks must be 12800;
  // 12900 leaves a remainder of 100 and is refused.
  if (d.blocks % cylinder != 0 || d.blocks / cylinder != d.geom.g_ncyl)
    return damaged("blocks", std::to_string(d.blocks) + " is not the geometry's " + std::to_string(d.geom.g_ncyl) +
                                 " cylinders of " + std::to_string(cylinder) + " blocks");
  // Assigned after the last check, so a failed read leaves the caller's disk as it was.
  out = d;
  return 0;
}

int write_disk(const Disk& d) {
  // Both values must read back as one word that read_disk accepts; otherwise the new description
  // would make the disk unreadable.
  if (!valid_token(d.devid) || (!d.reserved_by.empty() && !valid_node_name(d.reserved_by))) return EINVAL;
  std::ostringstream o;
  // Each field line needs a value, so "-" stands for no reservation.
  o << kDiskHeader << "\n"
    << "blocks " << d.blocks << "\n"
    << "geometry " << d.geom.g_ncyl << " " << d.geom.g_nhead << " " << d.geom.g_nsect << " " << d.geom.g_rpm
    << "\n"
    << "devid " << d.devid << "\n"
    << "fail " << fail_word(d.fail) << "\n"
    << "reserved " << (d.reserved_by.empty() ? "-" : d.reserved_by) << "\n";
  if (int rc = make_dirs(disk_dir(d.id))) return rc;
  return replace_file(disk_dir(d.id) + "/info", o.str());
}

int list_disk_ids(std::vector<int>& out) {
  out.clear();
  DIR* dir = opendir(kDir.c_str());
  // A store that hasn't been created yet counts as one without disks.
  if (dir == nullptr) return errno == ENOENT ? 0 : errno;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    uint64_t v = 0;
    // Takes names in the form std::to_string gives: "7" counts, while "0", "07", "lock" and
    // "nodes" don't. Each id thus has one directory name.
    if (parse_u64(n, DISKSIM_MAX_DISKS, v) && v > 0 && n[0] != '0') out.push_back(static_cast<int>(v));
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return 0;
}

bool valid_node_name(const std::string& name) {
  // The name becomes a path component below the nodes directory, so "." and ".." are refused here
  // and a slash by the loop.
  if (name.empty() || name.size() >= 64 || name == "." || name == "..") return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

int read_attachments(const std::string& node, std::vector<Attachment>& out) {
  out.clear();
  if (!valid_node_name(node)) return EINVAL;
  std::string text;
  int rc = read_file(kNodesDir + "/" + node, text);
  // A node that has not written its names yet has none, which is not an error.
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kNodeHeader) return EIO;
  while (std::getline(in, line)) {
    auto w = words_of(line);
    if (w.empty()) continue;
    uint64_t id = 0;
    // One bad line fails the call, but out still holds the entries before it; use the list only
    // when the result is 0.
    if (w.size() != 2 || !parse_u64(w[0], DISKSIM_MAX_DISKS, id) || !valid_token(w[1])) return EIO;
    out.push_back({static_cast<int>(id), w[1]});
  }
  return 0;
}

// Replaces the node's whole list. An empty list leaves a file with just the header, so list_nodes
// still reports the node.
int write_attachments(const std::string& node, const std::vector<Attachment>& list) {
  if (!valid_node_name(node)) return EINVAL;
  if (int rc = make_dirs(kNodesDir)) return rc;
  std::string text = std::string(kNodeHeader) + "\n";
  for (const auto& a : list) text += std::to_string(a.id) + " " + a.name + "\n";
  return replace_file(kNodesDir + "/" + node, text);
}

int list_nodes(std::vector<std::string>& out) {
  out.clear();
  DIR* dir = opendir(kNodesDir.c_str());
  if (dir == nullptr) return errno == ENOENT ? 0 : errno;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    // replace_file puts its temporary file beside the target, and such a name could pass for a
    // node's.
    if (valid_node_name(n) && n.find(".tmp") == std::string::npos) out.push_back(n);
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return 0;
}

bool label_fits(const dsk_vtoc& vtoc, uint64_t disk_blocks) {
  // Must come first: the loop indexes v_part with the label's own count, which may come straight
  // from disk.
  if (vtoc.v_nparts > DSK_NPARTS) return false;
  for (uint32_t i = 0; i < vtoc.v_nparts; ++i) {
    const dsk_part& p = vtoc.v_part[i];
    // The sum is taken in 64 bits; in 32 bits, start 0xffffffff with size 1 would wrap to 0 and
    // pass. Partitions are not compared with each other, so they may overlap.
    if (uint64_t{p.p_start} + p.p_size > disk_blocks) return false;
  }
  return true;
}

int read_label_block(int image_fd, uint64_t disk_blocks, dsk_vtoc& vtoc, dsk_geom& geom) {
  unsigned char b[kBlock];
  ssize_t n = pread(image_fd, b, sizeof b, 0);
  if (n < 0) return EIO;
  // An image shorter than a block and one without the magic both count as having no label, unlike
  // a failed read, which is EIO.
  if (static_cast<size_t>(n) != sizeof b || std::memcmp(b, kMagic, sizeof kMagic) != 0) return EINVAL;
  const unsigned char* p = b + sizeof kMagic;
  std::memset(&vtoc, 0, sizeof vtoc);
  std::memcpy(vtoc.v_text, p, DSK_TEXT_LEN);
  // The text on disk may lack a NUL, so the last byte is forced to one.
  vtoc.v_text[DSK_TEXT_LEN - 1] = '\0';
  p += DSK_TEXT_LEN;
  vtoc.v_nparts = get32(p);
  geom.g_ncyl = get32(p);
  geom.g_nhead = get32(p);
  geom.g_nsect = get32(p);
  geom.g_rpm = get32(p);
  geom.g_write_reinstruct = get32(p);
  geom.g_read_reinstruct = get32(p);
  // Reads each slot of v_part, not just the v_nparts counted ones, so the fields after the table
  // sit at a fixed offset.
  for (auto& part : vtoc.v_part) {
    part.p_tag = get16(p);
    part.p_flag = get16(p);
    part.p_start = get32(p);
    part.p_size = get32(p);
  }
  for (auto& ts : vtoc.v_timestamp) ts = static_cast<int32_t>(get32(p));
  // Measured before the stored checksum is read, as that moves p and the sum covers only the bytes
  // before it.
  size_t used = static_cast<size_t>(p - b);
  if (get32(p) != checksum(b, used) || !label_fits(vtoc, disk_blocks)) return EINVAL;
  return 0;
}

// Writes the fields in the order read_label_block reads them; a change to one needs the same
// change in the other.
int write_label_block(int image_fd, const dsk_vtoc& vtoc, const dsk_geom& geom) {
  unsigned char b[kBlock];
  // Leaves the unused text bytes and the rest of the block zero instead of stray stack contents.
  std::memset(b, 0, sizeof b);
  unsigned char* p = b;
  std::memcpy(p, kMagic, sizeof kMagic);
  p += sizeof kMagic;
  // The text is copied up to its NUL and always ends in one.
  size_t len = strnlen(vtoc.v_text, DSK_TEXT_LEN - 1);
  std::memcpy(p, vtoc.v_text, len);
  p += DSK_TEXT_LEN;
  put32(p, vtoc.v_nparts);
  for (uint32_t v : {geom.g_ncyl, geom.g_nhead, geom.g_nsect, geom.g_rpm, geom.g_write_reinstruct,
                     geom.g_read_reinstruct})
    put32(p, v);
  for (const auto& part : vtoc.v_part) {
    put16(p, part.p_tag);
    put16(p, part.p_flag);
    put32(p, part.p_start);
    put32(p, part.p_size);
  }
  for (int32_t ts : vtoc.v_timestamp) put32(p, static_cast<uint32_t>(ts));
  size_t used = static_cast<size_t>(p - b);
  put32(p, checksum(b, used));
  ssize_t n = pwrite(image_fd, b, sizeof b, 0);
  // A short write would leave a mixed block, so it counts as failure just like an error.
  if (n != static_cast<ssize_t>(sizeof b)) return EIO;
  if (fdatasync(image_fd) != 0) return EIO;
  return 0;
}

std::string this_node() {
  struct utsname u;
  // An empty name fails valid_node_name, so no reservation can be taken under it, and it differs
  // from the name of any holder.
  if (uname(&u) != 0) return {};
  return u.nodename;
}

int exchange_reservation(int id, const std::string& node, bool take) {
  if (!valid_node_name(node)) return EINVAL;
  // Held until return, so no other lock holder can change the reservation between the read and the
  // write below.
  StoreLock lock;
  if (lock.error()) return lock.error();
  Disk d;
  if (int rc = read_disk(id, d)) return rc;
  if (!d.reserved_by.empty() && d.reserved_by != node) return take ? EBUSY : EACCES;
  std::string want = take ? node : "";
  // Taking a reservation already held, or releasing one nobody holds, succeeds without rewriting
  // the file.
  if (d.reserved_by == want) return 0;
  d.reserved_by = want;
  return write_disk(d);
}

int preempt_reservation(int id, const std::string& node, std::string* from) {
  if (!valid_node_name(node)) return EINVAL;
  StoreLock lock;
  if (lock.error()) return lock.error();
  Disk d;
  if (int rc = read_disk(id, d)) return rc;
  // Cleared when the disk was free or already this node's, so a name here means another node lost
  // it. It is set before the write and counts only when the call returns 0.
  if (from != nullptr) *from = d.reserved_by != node ? d.reserved_by : "";
  if (d.reserved_by == node) return 0;
  d.reserved_by = node;
  return write_disk(d);
}

}  // namespace disksim
