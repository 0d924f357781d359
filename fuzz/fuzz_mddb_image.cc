// A replica as the driver stand-in reads it from disk: the header blocks of
// the area, the two image slots in the data blocks they list, and the image
// text. The input is the slice from the replica's first block on (block 16,
// where the library puts it); the slice is a file of the private node root
// that the driver reads as it reads a disk. An image text that decodes must
// encode to the same database.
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mdfuzz::enter_private_node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string slice(static_cast<size_t>(kFirstBlock) * DEV_BSIZE, '\0');
  slice.append(reinterpret_cast<const char*>(data), size);
  mdfuzz::put_file(kArea, slice);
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
  check_image_text(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
