// A replica as the driver stand-in reads it from disk: the header blocks of
// the area, the two image slots in the data blocks they list, and the image
// text. The input is the slice from the replica's first block on (block 16,
// where the library puts it); the slice is a file of the private node root
// that the driver reads as it reads a disk. An image text that decodes must
// encode to the same database. With the first byte odd the checksums are
// made right before the read, so that the fuzzer gets past them to the
// checks behind them.
#include <isa-l/crc.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mddb.h"
#include "mddb_model.h"
#include "meta_replicas.h"

namespace {

const char kArea[] = "/tmp/replica-area";
// The set the headers must name, and where the area starts; the seeds are
// written for the local set's first replica on a slice.
constexpr uint32_t kSetno = 0;
constexpr int32_t kFirstBlock = 16;

void check_image_text(const std::string& text) {
  mddrv::mddb::SetDb db;
  if (!mddrv::mddb::decode_image(text, db)) return;
  std::string once = mddrv::mddb::encode_image(db);
  mddrv::mddb::SetDb again;
  if (!mddrv::mddb::decode_image(once, again)) mdfuzz::fail("an encoded image does not decode");
  if (mddrv::mddb::encode_image(again) != once) mdfuzz::fail("decoding and encoding again changes the image");
}

// Header blocks and image slots found by their magic get the checksums the
// writers would give them. The image head is mddb_disk.cc's: magic, gen,
// set, length and checksum of the text that follows its 32 bytes.
void seal(std::string& area) {
  for (size_t off = 0; off + DEV_BSIZE <= area.size(); off += DEV_BSIZE) {
    char* b = &area[off];
    mddb_mb_t mb;
    std::memcpy(&mb, b, sizeof mb);
    if (mb.mb_magic == MDDB_MAGIC_MB) {
      crcfunc(0, &mb, &mb.mb_checksum, sizeof mb, nullptr, 0);
      std::memcpy(b, &mb, sizeof mb);
    } else if (std::memcmp(b, "MDDBIMG1", 8) == 0) {
      uint32_t len = 0;
      std::memcpy(&len, b + 20, sizeof len);
      if (len <= area.size() - off - 32) {
        uint32_t crc = crc32_ieee(0, reinterpret_cast<const unsigned char*>(b + 32), len);
        std::memcpy(b + 24, &crc, sizeof crc);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mdfuzz::enter_private_node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string area(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) seal(area);
  std::string slice(static_cast<size_t>(kFirstBlock) * DEV_BSIZE, '\0');
  mdfuzz::put_file(kArea, slice + area);
  mddrv::mddb::Replica r;
  r.path = kArea;
  r.blk = kFirstBlock;
  std::vector<int32_t> blocks;
  if (mddrv::mddb::read_area(r, kSetno, blocks) == 0) {
    uint64_t gen = 0;
    std::string text;
    int slot = -1;
    if (mddrv::mddb::read_image(r, kSetno, blocks, gen, text, slot) == 0) check_image_text(text);
  }
  // The text format on its own, from the same bytes.
  check_image_text(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
