// Replica areas on disk: finding a replica's slice on this node, checking
// the header blocks the library wrote, and reading and writing the database
// image in the data blocks they list. The data blocks hold two image slots;
// a commit overwrites the older one, so the image before it stays whole
// until the new one is complete.
#include <dirent.h>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include "disksim.h"
#include "mddb.h"
#include "mddb_model.h"
#include <metadisk.h>

namespace mddrv::mddb {
namespace {

// Bounds on what a damaged header can make the driver walk.
constexpr int kMaxHeaders = 64;
constexpr int64_t kMaxAreaBlocks = 1 << 22;

// The database image at the start of the data blocks.
constexpr char kImageMagic[8] = {'M', 'D', 'D', 'B', 'I', 'M', 'G', '1'};
struct ImageHead {
  char magic[8];
  uint64_t gen;
  uint32_t setno;
  uint32_t length;  // bytes of text that follow
  uint32_t crc;     // of the text
  uint32_t pad;
};

bool is_slice_file(const std::string& path, uint32_t mnum, struct stat& st) {
  return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == MDSIM_DISK_MAJOR &&
         minor(st.st_rdev) == mnum;
}

// The header block checksum: the library's CRC over the block with the
// checksum field passed over.
uint32_t header_crc(const unsigned char* blk) {
  uint32_t crc = MD_CRC_INIT;
  crc = ~crc32_ieee(~crc, blk, 8);
  return ~crc32_ieee(~crc, blk + 12, DEV_BSIZE - 12);
}

// RAII descriptor of the disk stand-in.
struct DiskFd {
  int fd;
  explicit DiskFd(const std::string& path, int mode) : fd(dsk_open(path.c_str(), mode | O_CLOEXEC)) {}
  ~DiskFd() {
    if (fd >= 0) dsk_close(fd);
  }
};

bool read_block(int fd, int64_t blkno, unsigned char* buf) {
  return dsk_pread(fd, buf, DEV_BSIZE, static_cast<off_t>(blkno) * DEV_BSIZE) == DEV_BSIZE;
}

// Checks one header block: 0, or MDDB_F_EFMT.
uint32_t check_header(const mddb_mb_t& mb, const unsigned char* raw, int32_t blkno, uint32_t setno) {
  if (mb.mb_magic != MDDB_MAGIC_MB || mb.mb_revision != MDDB_REV_MB) return MDDB_F_EFMT;
  if (mb.mb_checksum != header_crc(raw)) return MDDB_F_EFMT;
  if (mb.mb_blkno != blkno || mb.mb_setno != setno || mb.mb_blkcnt < 0) return MDDB_F_EFMT;
  return 0;
}

}  // namespace

namespace {

// The slice files seen in the disk directories, by minor number: the first
// path of each in the order a walk meets them. A path found here is checked
// again before use, so an entry that went stale costs one walk, and a walk
// sees every slice once instead of once per slice looked up.
std::map<uint32_t, std::string>& seen_slices() {
  static auto* seen = new std::map<uint32_t, std::string>;
  return *seen;
}

void walk_slices() {
  auto& seen = seen_slices();
  seen.clear();
  for (const char* dir : {"/dev/dsk", "/dev/did/dsk"}) {
    DIR* d = opendir(dir);
    if (d == nullptr) continue;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string p = std::string(dir) + "/" + e->d_name;
      struct stat st;
      if (stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == MDSIM_DISK_MAJOR)
        seen.emplace(minor(st.st_rdev), std::move(p));
    }
    closedir(d);
  }
}

// The slice file of the minor number from what the last walk saw, checked.
bool seen_slice(uint32_t mnum, std::string& path, struct stat& st) {
  auto& seen = seen_slices();
  auto it = seen.find(mnum);
  if (it == seen.end()) return false;
  if (!is_slice_file(it->second, mnum, st)) {
    seen.erase(it);
    return false;
  }
  path = it->second;
  return true;
}

}  // namespace

bool resolve_device(Replica& r) {
  struct stat st;
  if (r.path.empty() || !is_slice_file(r.path, r.mnum, st)) {
    std::string path;
    if (!seen_slice(r.mnum, path, st)) {
      walk_slices();
      if (!seen_slice(r.mnum, path, st)) return false;
    }
    r.path = path;
  }
  r.devt = (static_cast<uint32_t>(major(st.st_rdev)) << 18) | (static_cast<uint32_t>(minor(st.st_rdev)) & 0x3ffffU);
  return true;
}

std::string physical_location(const Replica& r) {
  DiskFd disk(r.path, O_RDONLY | O_NONBLOCK);
  if (disk.fd < 0) return {};
  dsk_devid id{};
  dsk_vtoc vtoc{};
  if (dsk_ioctl(disk.fd, DSK_IOC_DEVID, &id) != 0) return {};
  std::string disk_id(id.id, strnlen(id.id, sizeof id.id));
  int slice = dsk_read_vtoc(disk.fd, &vtoc);
  if (slice >= 0 && slice < DSK_NPARTS)
    return disk_id + "@" + std::to_string(static_cast<int64_t>(vtoc.v_part[slice].p_start) + r.blk);
  // A disk whose label cannot be read (a failing one) still tells its
  // identity and the slice opened; the same slice number names the same
  // blocks under any name.
  dsk_cinfo ci{};
  if (dsk_ioctl(disk.fd, DSK_IOC_CINFO, &ci) != 0) return {};
  return disk_id + "@s" + std::to_string(ci.ci_partition) + "+" + std::to_string(r.blk);
}

uint32_t read_area(Replica& r, uint32_t setno, std::vector<int32_t>& data_blocks) {
  data_blocks.clear();
  DiskFd disk(r.path, O_RDONLY);
  if (disk.fd < 0) return MDDB_F_EREAD;
  int32_t next = r.blk;
  int headers = 0;
  while (next != 0) {
    if (++headers > kMaxHeaders || next < 0) return MDDB_F_EFMT;
    unsigned char raw[DEV_BSIZE];
    if (!read_block(disk.fd, next, raw)) return MDDB_F_EREAD;
    mddb_mb_t mb;
    std::memcpy(&mb, raw, sizeof mb);
    if (uint32_t bad = check_header(mb, raw, next, setno)) return bad;
    int64_t listed = 0;
    for (int i = 0; i < MDDB_MAX_EXTENTS && listed < mb.mb_blkcnt; ++i) {
      const mddb_mb_ext_t& x = mb.mb_ext[i];
      // An extent must end at a block number there is.
      if (x.count <= 0 || x.first < 0 || x.first > INT32_MAX - x.count || listed + x.count > mb.mb_blkcnt)
        return MDDB_F_EFMT;
      if (static_cast<int64_t>(data_blocks.size()) + x.count > kMaxAreaBlocks) return MDDB_F_EFMT;
      for (int32_t b = 0; b < x.count; ++b) data_blocks.push_back(x.first + b);
      listed += x.count;
    }
    if (listed != mb.mb_blkcnt) return MDDB_F_EFMT;
    next = mb.mb_next;
  }
  r.nblks = static_cast<int32_t>(data_blocks.size()) + headers;
  return 0;
}

namespace {

// The blocks of an image slot: the first or the second half of the data
// blocks. An image in the first slot may run on into the second (images
// written before there were two slots), which a later write of the second
// slot breaks; its checksum then tells.
std::vector<int32_t> slot_blocks(const std::vector<int32_t>& data_blocks, int slot, bool reading) {
  size_t half = data_blocks.size() / 2;
  if (slot == 0) return {data_blocks.begin(), reading ? data_blocks.end() : data_blocks.begin() + half};
  return {data_blocks.begin() + half, data_blocks.end()};
}

// Reads the image of one slot: 0, or an error flag.
uint32_t read_slot(int fd, uint32_t setno, const std::vector<int32_t>& blocks, uint64_t& gen, std::string& text) {
  if (blocks.empty()) return MDDB_F_EFMT;
  unsigned char raw[DEV_BSIZE];
  if (!read_block(fd, blocks[0], raw)) return MDDB_F_EREAD;
  ImageHead head;
  std::memcpy(&head, raw, sizeof head);
  uint64_t capacity = static_cast<uint64_t>(blocks.size()) * DEV_BSIZE - sizeof head;
  if (std::memcmp(head.magic, kImageMagic, sizeof kImageMagic) != 0 || head.setno != setno ||
      head.length > capacity)
    return MDDB_F_EFMT;
  std::string bytes(reinterpret_cast<const char*>(raw) + sizeof head, DEV_BSIZE - sizeof head);
  // The rest in runs of consecutive blocks, one read a run.
  size_t want = (head.length + sizeof head + DEV_BSIZE - 1) / DEV_BSIZE;
  for (size_t i = 1; i < want;) {
    size_t run = 1;
    while (i + run < want && blocks[i + run] == blocks[i] + static_cast<int32_t>(run)) ++run;
    size_t at = bytes.size();
    bytes.resize(at + run * DEV_BSIZE);
    ssize_t len = static_cast<ssize_t>(run * DEV_BSIZE);
    if (dsk_pread(fd, bytes.data() + at, run * DEV_BSIZE, static_cast<off_t>(blocks[i]) * DEV_BSIZE) != len)
      return MDDB_F_EREAD;
    i += run;
  }
  bytes.resize(head.length);
  if (crc32_ieee(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != head.crc)
    return MDDB_F_EFMT;
  gen = head.gen;
  text = std::move(bytes);
  return 0;
}

// Writes count blocks of bytes, from block index first of blocks on; runs
// of consecutive blocks go out in one write.
bool write_blocks(int fd, const std::vector<int32_t>& blocks, const std::string& bytes, size_t first, size_t count) {
  for (size_t i = first; i < first + count;) {
    size_t run = 1;
    while (i + run < first + count && blocks[i + run] == blocks[i] + static_cast<int32_t>(run)) ++run;
    ssize_t want = static_cast<ssize_t>(run * DEV_BSIZE);
    if (dsk_pwrite(fd, bytes.data() + i * DEV_BSIZE, static_cast<size_t>(want),
                       static_cast<off_t>(blocks[i]) * DEV_BSIZE) != want)
      return false;
    i += run;
  }
  return true;
}

void (*write_observer)(bool done) = nullptr;

}  // namespace

uint32_t read_image(const Replica& r, uint32_t setno, const std::vector<int32_t>& data_blocks, uint64_t& gen,
                    std::string& text, int& slot) {
  DiskFd disk(r.path, O_RDONLY);
  if (disk.fd < 0) return MDDB_F_EREAD;
  bool found = false;
  for (int s = 0; s < 2; ++s) {
    uint64_t g = 0;
    std::string t;
    uint32_t rc = read_slot(disk.fd, setno, slot_blocks(data_blocks, s, true), g, t);
    if (rc == MDDB_F_EREAD) return rc;
    if (rc != 0 || (found && g <= gen)) continue;
    found = true;
    gen = g;
    text = std::move(t);
    slot = s;
  }
  return found ? 0 : MDDB_F_EFMT;
}

size_t image_capacity(const std::vector<int32_t>& data_blocks) {
  size_t blocks = std::min(slot_blocks(data_blocks, 0, false).size(), slot_blocks(data_blocks, 1, false).size());
  return blocks * DEV_BSIZE > sizeof(ImageHead) ? blocks * DEV_BSIZE - sizeof(ImageHead) : 0;
}

namespace {

// The image as it goes into a slot: its head, the text, zeros to the end of
// the last block.
std::string image_bytes(uint32_t setno, uint64_t gen, const std::string& text) {
  ImageHead head{};
  std::memcpy(head.magic, kImageMagic, sizeof kImageMagic);
  head.gen = gen;
  head.setno = setno;
  head.length = static_cast<uint32_t>(text.size());
  head.crc = crc32_ieee(0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
  bytes += text;
  bytes.resize((bytes.size() + DEV_BSIZE - 1) / DEV_BSIZE * DEV_BSIZE, '\0');
  return bytes;
}

// Syncs the disks of the writes still going (result 0) all at once, so that
// a commit waits for the slowest disk instead of the sum of them; a disk
// that fails its sync fails its write.
void sync_all(std::vector<ImageWrite>& writes, const std::vector<int>& fds) {
  std::vector<size_t> going;
  for (size_t i = 0; i < writes.size(); ++i)
    if (writes[i].result == 0) going.push_back(i);
  std::vector<char> failed(writes.size(), 0);
  auto sync_from = [&](size_t first, size_t step) {
    for (size_t k = first; k < going.size(); k += step)
      if (dsk_fdatasync(fds[going[k]]) != 0) failed[going[k]] = 1;
  };
  constexpr size_t kMaxThreads = 16;
  size_t nthreads = std::min(going.size(), kMaxThreads);
  std::vector<std::thread> threads;
  size_t started = 0;
  for (size_t t = 1; t < nthreads; ++t, ++started) {
    try {
      threads.emplace_back(sync_from, t, nthreads);
    } catch (const std::system_error&) {
      break;
    }
  }
  // The calling thread takes its own share and that of threads not made.
  sync_from(0, nthreads);
  for (size_t t = started + 1; t < nthreads; ++t) sync_from(t, nthreads);
  for (std::thread& th : threads) th.join();
  for (size_t i : going)
    if (failed[i]) writes[i].result = MDDB_F_EWRITE;
}

}  // namespace

void write_images(std::vector<ImageWrite>& writes, uint32_t setno, uint64_t gen, const std::string& text) {
  std::string bytes = image_bytes(setno, gen, text);
  size_t nblocks = bytes.size() / DEV_BSIZE;
  std::vector<std::vector<int32_t>> blocks(writes.size());
  std::vector<int> fds(writes.size(), -1);
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds)
        if (fd >= 0) dsk_close(fd);
    }
  } close_all{fds};
  // Each slot's first block, with the head, goes last: until it lands the
  // slot does not check. Every replica's rest is written, then all of them
  // are synced; only then go the first blocks, synced again before the
  // commit is answered. So a crash of the node (not only of the process)
  // leaves each replica with its old image or the new one, and loses
  // nothing that was reported committed.
  for (size_t i = 0; i < writes.size(); ++i) {
    ImageWrite& w = writes[i];
    w.result = 0;
    blocks[i] = slot_blocks(*w.data_blocks, w.slot, false);
    if (text.size() > 0xffffffffUL || nblocks > blocks[i].size()) {
      w.result = MDDB_F_TOOSMALL;
      continue;
    }
    fds[i] = dsk_open(w.replica->path.c_str(), O_RDWR | O_CLOEXEC);
    if (fds[i] < 0 || !write_blocks(fds[i], blocks[i], bytes, 1, nblocks - 1)) w.result = MDDB_F_EWRITE;
  }
  sync_all(writes, fds);
  for (const ImageWrite& w : writes)
    if (w.result == 0 && write_observer != nullptr) write_observer(false);
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].result != 0) continue;
    if (!write_blocks(fds[i], blocks[i], bytes, 0, 1)) writes[i].result = MDDB_F_EWRITE;
    else if (write_observer != nullptr) write_observer(true);
  }
  sync_all(writes, fds);
}

uint32_t write_image(const Replica& r, uint32_t setno, const std::vector<int32_t>& data_blocks, int slot,
                     uint64_t gen, const std::string& text) {
  std::vector<ImageWrite> one{{&r, &data_blocks, slot, 0}};
  write_images(one, setno, gen, text);
  return one[0].result;
}

}  // namespace mddrv::mddb

namespace mddrv {

void mddb_set_write_observer(void (*observer)(bool done)) { mddb::write_observer = observer; }

}  // namespace mddrv
