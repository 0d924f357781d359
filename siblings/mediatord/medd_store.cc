// The mediator daemon's files (medd_store.h). A file is a 16-byte header
// (magic, revision, body size, checksum of the body) and a body of a flags
// word, the mediator record and the data record, in host byte order; it is
// written under a unique name beside its place, synced and renamed over it,
// so a crash leaves the old file or the new one.
#include "medd_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "meta_replicas.h"

namespace medd {
namespace {

constexpr uint32_t kMagic = 0x6d656464;  // "medd"
constexpr uint32_t kRevision = 1;
constexpr uint32_t kHaveRec = 0x1, kHaveData = 0x2;

struct Header {
  uint32_t magic, revision, size, checksum;
};
constexpr size_t kBodySize = 4 + sizeof(med_rec_t) + sizeof(med_data_t);

std::string path_of(const std::string &dir, set_t setno) { return dir + "/set" + std::to_string(setno); }

int write_all(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string encode(const Entry &e) {
  std::string body(kBodySize, '\0');
  uint32_t flags = (e.have_rec ? kHaveRec : 0) | (e.have_data ? kHaveData : 0);
  std::memcpy(&body[0], &flags, 4);
  std::memcpy(&body[4], &e.rec, sizeof e.rec);
  std::memcpy(&body[4 + sizeof e.rec], &e.data, sizeof e.data);
  Header h{kMagic, kRevision, static_cast<uint32_t>(body.size()), 0};
  h.checksum = crcfunc(0, body.data(), nullptr, static_cast<uint32_t>(body.size()), nullptr, 0);
  return std::string(reinterpret_cast<const char *>(&h), sizeof h) + body;
}

int decode(const uint8_t *bytes, size_t size, Entry &e) {
  e = Entry{};
  Header h;
  if (size < sizeof h) return MDE_MED_DB_SIZE;
  std::memcpy(&h, bytes, sizeof h);
  if (h.magic != kMagic) return MDE_MED_HDR_MAGIC;
  if (h.revision != kRevision) return MDE_MED_HDR_REVISION;
  if (h.size != kBodySize || size != sizeof h + kBodySize) return MDE_MED_HDR_SIZE;
  const uint8_t *body = bytes + sizeof h;
  if (crcfunc(0, body, nullptr, h.size, nullptr, 0) != h.checksum) return MDE_MED_HDR_CHECKSUM;
  uint32_t flags;
  std::memcpy(&flags, body, 4);
  if ((flags & ~(kHaveRec | kHaveData)) != 0) return MDE_MED_HDR_SIZE;
  e.have_rec = (flags & kHaveRec) != 0;
  e.have_data = (flags & kHaveData) != 0;
  std::memcpy(&e.rec, body + 4, sizeof e.rec);
  std::memcpy(&e.data, body + 4 + sizeof e.rec, sizeof e.data);
  if (e.have_rec) {
    if (e.rec.med_rec_mag != MED_REC_MAGIC) return MDE_MED_REC_MAGIC;
    if (e.rec.med_rec_rev != MED_REC_REV) return MDE_MED_REC_REVISION;
    if (meta_med_rec_check(&e.rec) != 0) return MDE_MED_REC_CHECKSUM;
  }
  return 0;
}

int load(const std::string &dir, set_t setno, Entry &e) {
  e = Entry{};
  int fd = open(path_of(dir, setno).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  // One byte more than a good file has tells a longer one.
  std::vector<uint8_t> buf(sizeof(Header) + kBodySize + 1);
  size_t got = 0;
  int err = 0;
  while (got < buf.size()) {
    ssize_t n = read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (err != 0) return err;
  return decode(buf.data(), got, e);
}

int store(const std::string &dir, set_t setno, const Entry &e) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  std::string path = path_of(dir, setno);
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return errno;
  int err = write_all(fd, encode(e));
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    return err;
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return 0;
}

}  // namespace medd
