// Replica areas on disk: finding a replica's slice on this node, checking
// the header blocks the library wrote, and reading and writing the database
// image in the data blocks they list.
#include <dirent.h>
#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

#include "disksim.h"
#include "mddb_model.h"
#include "meta_replicas.h"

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
  explicit DiskFd(const std::string& path, int mode) : fd(disksim_open(path.c_str(), mode | O_CLOEXEC)) {}
  ~DiskFd() {
    if (fd >= 0) disksim_close(fd);
  }
};

bool read_block(int fd, int64_t blkno, unsigned char* buf) {
  return disksim_pread(fd, buf, DEV_BSIZE, static_cast<off_t>(blkno) * DEV_BSIZE) == DEV_BSIZE;
}

// Checks one header block: 0, or MDDB_F_EFMT.
uint32_t check_header(const mddb_mb_t& mb, const unsigned char* raw, int32_t blkno, uint32_t setno) {
  if (mb.mb_magic != MDDB_MAGIC_MB || mb.mb_revision != MDDB_REV_MB) return MDDB_F_EFMT;
  if (mb.mb_checksum != header_crc(raw)) return MDDB_F_EFMT;
  if (mb.mb_blkno != blkno || mb.mb_setno != setno || mb.mb_blkcnt < 0) return MDDB_F_EFMT;
  return 0;
}

}  // namespace

bool resolve_device(Replica& r) {
  struct stat st;
  if (r.path.empty() || !is_slice_file(r.path, r.mnum, st)) {
    bool found = false;
    for (const char* dir : {"/dev/dsk", "/dev/did/dsk"}) {
      DIR* d = opendir(dir);
      if (d == nullptr) continue;
      while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string p = std::string(dir) + "/" + e->d_name;
        if (is_slice_file(p, r.mnum, st)) {
          r.path = p;
          found = true;
          break;
        }
      }
      closedir(d);
      if (found) break;
    }
    if (!found) return false;
  }
  r.devt = (static_cast<uint32_t>(major(st.st_rdev)) << 18) | (static_cast<uint32_t>(minor(st.st_rdev)) & 0x3ffffU);
  return true;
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
      if (x.count <= 0 || x.first < 0 || listed + x.count > mb.mb_blkcnt) return MDDB_F_EFMT;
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

uint32_t read_image(const Replica& r, uint32_t setno, const std::vector<int32_t>& data_blocks, uint64_t& gen,
                    std::string& text) {
  DiskFd disk(r.path, O_RDONLY);
  if (disk.fd < 0) return MDDB_F_EREAD;
  if (data_blocks.empty()) return MDDB_F_EFMT;
  unsigned char raw[DEV_BSIZE];
  if (!read_block(disk.fd, data_blocks[0], raw)) return MDDB_F_EREAD;
  ImageHead head;
  std::memcpy(&head, raw, sizeof head);
  uint64_t capacity = static_cast<uint64_t>(data_blocks.size()) * DEV_BSIZE - sizeof head;
  if (std::memcmp(head.magic, kImageMagic, sizeof kImageMagic) != 0 || head.setno != setno ||
      head.length > capacity)
    return MDDB_F_EFMT;
  std::string bytes(reinterpret_cast<const char*>(raw) + sizeof head, DEV_BSIZE - sizeof head);
  for (size_t i = 1; bytes.size() < head.length; ++i) {
    if (!read_block(disk.fd, data_blocks[i], raw)) return MDDB_F_EREAD;
    bytes.append(reinterpret_cast<const char*>(raw), DEV_BSIZE);
  }
  bytes.resize(head.length);
  if (crc32_ieee(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != head.crc)
    return MDDB_F_EFMT;
  gen = head.gen;
  text = std::move(bytes);
  return 0;
}

uint32_t write_image(const Replica& r, uint32_t setno, const std::vector<int32_t>& data_blocks, uint64_t gen,
                     const std::string& text) {
  ImageHead head{};
  std::memcpy(head.magic, kImageMagic, sizeof kImageMagic);
  head.gen = gen;
  head.setno = setno;
  head.length = static_cast<uint32_t>(text.size());
  head.crc = crc32_ieee(0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
  bytes += text;
  size_t nblocks = (bytes.size() + DEV_BSIZE - 1) / DEV_BSIZE;
  if (text.size() > 0xffffffffUL || nblocks > data_blocks.size()) return MDDB_F_TOOSMALL;
  bytes.resize(nblocks * DEV_BSIZE, '\0');

  DiskFd disk(r.path, O_RDWR);
  if (disk.fd < 0) return MDDB_F_EWRITE;
  // Consecutive data blocks go out in one write.
  for (size_t i = 0; i < nblocks;) {
    size_t run = 1;
    while (i + run < nblocks && data_blocks[i + run] == data_blocks[i] + static_cast<int32_t>(run)) ++run;
    ssize_t want = static_cast<ssize_t>(run * DEV_BSIZE);
    if (disksim_pwrite(disk.fd, bytes.data() + i * DEV_BSIZE, static_cast<size_t>(want),
                       static_cast<off_t>(data_blocks[i]) * DEV_BSIZE) != want)
      return MDDB_F_EWRITE;
    i += run;
  }
  return 0;
}

}  // namespace mddrv::mddb
