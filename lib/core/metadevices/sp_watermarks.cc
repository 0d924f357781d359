// Watermarks: the one-block header in front of every extent on a soft
// partition's component, naming the extent's owner, so that the
// configuration can be rebuilt from the disk alone. The block is stored
// big-endian; its checksum is the block checksum with its own field
// skipped.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <disk_services.h>
#include <metadisk.h>

#include "meta_base.h"
#include "meta_replicas.h"
#include "meta_sp.h"

namespace {

// Largest block number whose byte offset, the number times MD_SP_WMSIZE, still fits a signed
// 64-bit off_t. The read and write paths compare against it before they multiply.
constexpr off_t kMaxBlock = INT64_MAX / MD_SP_WMSIZE;

// Byte offsets of the fields on disk. The type takes bytes 16 to 19 and the length starts at 24,
// so bytes 20 to 23 belong to no field; they stay zero from the encoder's memset and are still
// part of the summed block.
constexpr size_t kMagicOff = 0, kVersionOff = 4, kChecksumOff = 8, kSeqOff = 12, kTypeOff = 16, kLengthOff = 24,
                 kNameOff = 32, kSetNameOff = 57;

// The owner's name as a watermark keeps it: without the set's prefix.
const char* short_name(const mdname_t* np) {
  // The last slash decides: "blue/d10" gives "d10", and a name without a slash comes back whole.
  // The result points into cname, so it lives no longer than the name does.
  const char* slash = std::strrchr(np->cname, '/');
  return slash != nullptr ? slash + 1 : np->cname;
}

// Fills a fixed-size field: at most size - 1 characters are copied and the rest is zero. The last
// byte is therefore always NUL, and a longer name is cut without an error.
void copy_field(char* dst, size_t size, const char* src) {
  std::memset(dst, 0, size);
  std::strncpy(dst, src, size - 1);
}

}  // namespace

// Works on a copy because crcfunc gets a writable result pointer, here the checksum field itself,
// while the caller's block is const and must keep the checksum it was read with. Encoding and
// reading both come through here, so they sum in the same way.
extern "C" uint32_t meta_sp_wm_checksum(const unsigned char block[MD_SP_WMSIZE]) {
  unsigned char copy[MD_SP_WMSIZE];
  std::memcpy(copy, block, sizeof copy);
  return crcfunc(0, copy, copy + kChecksumOff, MD_SP_WMSIZE, nullptr, 0);
}

// Builds the disk form in a zeroed block. The caller's wm_checksum is ignored; the sum is worked
// out from the finished block.
extern "C" void meta_sp_encode_wm(const mp_watermark_t* wm, unsigned char block[MD_SP_WMSIZE]) {
  std::memset(block, 0, MD_SP_WMSIZE);
  md_be32_put(block, kMagicOff, wm->wm_magic);
  md_be32_put(block, kVersionOff, wm->wm_version);
  md_be32_put(block, kSeqOff, wm->wm_seq);
  md_be32_put(block, kTypeOff, wm->wm_type);
  md_be64_put(block, kLengthOff, wm->wm_length);
  std::memcpy(block + kNameOff, wm->wm_name, MD_SP_WM_NAMELEN);
  // The name arrays are copied whole, so the last byte is forced to NUL in case the caller filled
  // the array to its end.
  block[kNameOff + MD_SP_WM_NAMELEN - 1] = '\0';
  std::memcpy(block + kSetNameOff, wm->wm_setname, MD_SP_WM_SETNAMELEN);
  block[kSetNameOff + MD_SP_WM_SETNAMELEN - 1] = '\0';
  // Must stay the last store: the sum covers the other fields, and a later change to one of them
  // would make the reader refuse the block.
  md_be32_put(block, kChecksumOff, meta_sp_wm_checksum(block));
}

// Only converts; it judges neither the magic number nor the checksum. meta_sp_read_wm does that
// with the result.
extern "C" void meta_sp_decode_wm(const unsigned char block[MD_SP_WMSIZE], mp_watermark_t* wm) {
  wm->wm_magic = md_be32_get(block, kMagicOff);
  wm->wm_version = md_be32_get(block, kVersionOff);
  wm->wm_checksum = md_be32_get(block, kChecksumOff);
  wm->wm_seq = md_be32_get(block, kSeqOff);
  wm->wm_type = md_be32_get(block, kTypeOff);
  wm->wm_length = md_be64_get(block, kLengthOff);
  // The names are read as NUL-terminated strings whatever the disk holds.
  std::memcpy(wm->wm_name, block + kNameOff, MD_SP_WM_NAMELEN);
  wm->wm_name[MD_SP_WM_NAMELEN - 1] = '\0';
  std::memcpy(wm->wm_setname, block + kSetNameOff, MD_SP_WM_SETNAMELEN);
  wm->wm_setname[MD_SP_WM_SETNAMELEN - 1] = '\0';
}

// A component that is itself a metadevice is reached through the driver, a plain slice through the
// disk services. The three calls below choose again from the same name, so a descriptor must be
// used and closed with the compnp it was opened with.
extern "C" int meta_sp_comp_open(mdname_t* compnp, int oflag) {
  return metaismeta(compnp) ? mddrv_open(compnp->rname, oflag) : dsk_open(compnp->rname, oflag);
}
extern "C" ssize_t meta_sp_comp_pread(mdname_t* compnp, int fd, void* buf, size_t count, off_t offset) {
  return metaismeta(compnp) ? mddrv_pread(fd, buf, count, offset) : dsk_pread(fd, buf, count, offset);
}
extern "C" ssize_t meta_sp_comp_pwrite(mdname_t* compnp, int fd, const void* buf, size_t count, off_t offset) {
  return metaismeta(compnp) ? mddrv_pwrite(fd, buf, count, offset) : dsk_pwrite(fd, buf, count, offset);
}
extern "C" int meta_sp_comp_close(mdname_t* compnp, int fd) {
  return metaismeta(compnp) ? mddrv_close(fd) : dsk_close(fd);
}

// Reads and verifies the watermark at block offset (a block number, not bytes). On a magic or
// checksum mismatch wm still holds the decoded fields, so a caller must go by the return value.
extern "C" int meta_sp_read_wm(mdsetname_t*, mdname_t* compnp, int fd, mp_watermark_t* wm, sp_ext_offset_t offset,
                               md_error_t* ep) {
  // Cleared first because the error returns below pass wm_name along, which has to be a valid
  // string even when nothing was read.
  std::memset(wm, 0, sizeof *wm);
  unsigned long long blk = offset;
  // Checked before the multiplication, which could otherwise wrap round to a small offset and read
  // some unrelated block.
  if (offset > static_cast<uint64_t>(kMaxBlock)) {
    std::fprintf(stderr, "llseek failed, block %llu: %s.\n", blk, std::strerror(EINVAL));
    return mdmderror(ep, MDE_MD_XHDR_READ, 0, wm->wm_name);
  }
  unsigned char block[MD_SP_WMSIZE];
  ssize_t n;
  // An interrupted read is simply repeated: the offset is given explicitly, so no file position
  // has moved.
  do n = meta_sp_comp_pread(compnp, fd, block, sizeof block, static_cast<off_t>(offset * MD_SP_WMSIZE));
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    std::fprintf(stderr, "Extent header read failed, block %llu: %s.\n", blk, std::strerror(errno));
    return mdmderror(ep, MDE_MD_XHDR_READ, 0, wm->wm_name);
  }
  // A short count is not an error to the system and leaves errno without meaning, hence the fixed
  // text in place of strerror.
  if (n != static_cast<ssize_t>(sizeof block)) {
    std::fprintf(stderr, "Extent header read failed, block %llu: short read.\n", blk);
    return mdmderror(ep, MDE_MD_XHDR_READ, 0, wm->wm_name);
  }
  meta_sp_decode_wm(block, wm);
  // The magic number comes before the checksum so that a block that holds no watermark is reported
  // as such, not as a damaged one.
  if (wm->wm_magic != MD_SP_MAGIC) {
    std::fprintf(stderr, "found incorrect magic number %x, expected %x.\n", wm->wm_magic, MD_SP_MAGIC);
    return mdmderror(ep, MDE_MD_XHDR_MAGIC, 0, wm->wm_name);
  }
  // Summed over the raw block, not over a re-encoded wm: decoding may have changed the last byte
  // of a name.
  if (meta_sp_wm_checksum(block) != wm->wm_checksum) {
    std::fprintf(stderr, "found incorrect checksum %x.\n", wm->wm_checksum);
    return mdmderror(ep, MDE_MD_XHDR_CKSUM, 0, wm->wm_name);
  }
  return 0;
}

// Writes one watermark at a block number. The range error, failed write and short write all return
// MDE_MD_XHDR_WRITE.
extern "C" int meta_sp_write_wm(mdname_t* compnp, int fd, mp_watermark_t* wm, sp_ext_offset_t offset,
                                md_error_t* ep) {
  unsigned char block[MD_SP_WMSIZE];
  wm->wm_checksum = 0;
  meta_sp_encode_wm(wm, block);
  // Hands the computed checksum back, so that the caller's wm matches what is put on the disk.
  wm->wm_checksum = md_be32_get(block, kChecksumOff);
  unsigned long long blk = offset;
  if (offset > static_cast<uint64_t>(kMaxBlock)) return mdmderror(ep, MDE_MD_XHDR_WRITE, 0, wm->wm_name);
  ssize_t n;
  do n = meta_sp_comp_pwrite(compnp, fd, block, sizeof block, static_cast<off_t>(offset * MD_SP_WMSIZE));
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    std::fprintf(stderr, "Extent header write failed, block %llu: %s.\n", blk, std::strerror(errno));
    return mdmderror(ep, MDE_MD_XHDR_WRITE, 0, wm->wm_name);
  }
  if (n != static_cast<ssize_t>(sizeof block)) {
    std::fprintf(stderr, "Extent header write failed, block %llu: short write.\n", blk);
    return mdmderror(ep, MDE_MD_XHDR_WRITE, 0, wm->wm_name);
  }
  return 0;
}

// Writes the headers of the extents flagged EXTFLG_UPDATE and stops at the first failure; headers
// written before it stay on the disk.
extern "C" int meta_sp_update_wm(mdsetname_t*, mdname_t* compnp, sp_ext_node_t* extlist, md_error_t* ep) {
  if (meta_sp_debug()) {
    meta_sp_printf("meta_sp_update_wm: Updating watermarks:\n");
    meta_sp_list_dump(extlist);
  }
  int fd = meta_sp_comp_open(compnp, O_RDWR);
  if (fd < 0) return mdsyserror(ep, errno, compnp->rname);
  // Find the tail, so that the loop can run backwards. A reader reaches a header through the
  // length in the one before it, so a later header should be on the disk before an earlier one
  // leads to it. With an empty list last stays null and nothing is written.
  sp_ext_node_t* last = extlist;
  while (last != nullptr && last->ext_next != nullptr) last = last->ext_next;
  int rc = 0;
  // From the end of the component back to its start.
  for (sp_ext_node_t* n = last; n != nullptr && rc == 0; n = n->ext_prev) {
    if ((n->ext_flags & EXTFLG_UPDATE) == 0) continue;
    mp_watermark_t wm{};
    wm.wm_magic = MD_SP_MAGIC;
    wm.wm_version = MD_SP_VERSION;
    wm.wm_seq = n->ext_seq;
    wm.wm_type = n->ext_type;
    // ext_length counts the watermark's own block, the stored length does not. An extent of 101
    // blocks at block 1000 is stored as 100, and the reader steps 100 + 1 blocks on, to 1101.
    wm.wm_length = n->ext_length - 1;
    copy_field(wm.wm_name, sizeof wm.wm_name, n->ext_namep != nullptr ? short_name(n->ext_namep) : MD_SP_FREE_NAME);
    // Set number 0, or no set, is stored as an empty set name; the reader then looks the owner up
    // in the set it was called with.
    bool named_set = n->ext_setp != nullptr && n->ext_setp->setno != 0;
    copy_field(wm.wm_setname, sizeof wm.wm_setname, named_set ? n->ext_setp->setname : "");
    rc = meta_sp_write_wm(compnp, fd, &wm, n->ext_offset, ep);
  }
  meta_sp_comp_close(compnp, fd);
  return rc;
}

// Rebuilds the extent list by walking the chain of watermarks from the component's start block to
// the EXTTYP_END extent. The result is all or nothing: on a failure inside the walk the list is
// freed.
extern "C" int meta_sp_extlist_from_wm(mdsetname_t* sp, mdname_t* compnp, sp_ext_node_t** extlist,
                                       ext_cmpfunc_t compare, md_error_t* ep) {
  md_daddr_t start = metagetstart(sp, compnp, ep);
  if (start < 0) return -1;
  md_daddr_t size = 0;
  mdgeom_t geom;
  if (meta_sp_comp_geom(sp, compnp, &size, &geom, ep) != 0) return -1;
  int fd = meta_sp_comp_open(compnp, O_RDONLY);
  if (fd < 0) return mdsyserror(ep, errno, compnp->rname);
  int rc = 0;
  sp_ext_offset_t at = static_cast<sp_ext_offset_t>(start);
  for (;;) {
    mp_watermark_t wm;
    // A chain that runs past the component's end is damaged.
    if (at >= static_cast<sp_ext_offset_t>(size)) {
      std::fprintf(stderr, "Extent header read failed, block %llu: short read.\n", static_cast<unsigned long long>(at));
      rc = mdmderror(ep, MDE_MD_XHDR_READ, 0, "");
      break;
    }
    if ((rc = meta_sp_read_wm(sp, compnp, fd, &wm, at, ep)) != 0) break;
    mdsetname_t* setp = nullptr;
    mdname_t* np = nullptr;
    if (wm.wm_setname[0] != '\0' && (setp = metasetname(wm.wm_setname, ep)) == nullptr) {
      rc = -1;
      break;
    }
    // A free extent has no owner, so np stays null for it.
    if (std::strcmp(wm.wm_name, MD_SP_FREE_NAME) != 0) {
      // metaname takes the address of a set pointer, so it gets a local one and the caller's sp
      // stays as it was.
      mdsetname_t* nsp = setp != nullptr ? setp : sp;
      if ((np = metaname(&nsp, wm.wm_name, ep)) == nullptr) {
        rc = -1;
        break;
      }
      if (setp == nullptr) setp = nsp;
    }
    // Bounds the length before 1 is added to it. A stored length of all one bits would become 0
    // and the walk would stay on the same block for good. With a size of 1000, 999 passes and 1000
    // is refused.
    if (wm.wm_length >= static_cast<uint64_t>(size)) {
      rc = mdmderror(ep, MDE_MD_XHDR_READ, 0, wm.wm_name);
      break;
    }
    // The 1 added is the watermark's own block. The extents go in flagged for update, so a later
    // meta_sp_update_wm with this list writes their headers again.
    meta_sp_list_insert(setp, np, extlist, at, wm.wm_length + 1, wm.wm_type, wm.wm_seq,
                        EXTFLG_UPDATE, compare);
    // Tested after the insert, so the end extent is in the list too.
    if (wm.wm_type == EXTTYP_END) break;
    // Moves on by at least one block, so the walk ends at the component's size at the latest.
    at += wm.wm_length + 1;
  }
  meta_sp_comp_close(compnp, fd);
  if (rc != 0) meta_sp_list_free(extlist);
  return rc;
}
