// The watermark chain of a soft partition's component as the core library
// reads it back from a real simulated slice in the private node root. The
// first byte's low bit seals every block with its checksum (so the fuzzer
// gets past it to the fields); the rest is written over the slice's first
// blocks, which are zeroed before every run.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "disksim_admin.h"
#include "fuzz_support.h"
#include "meta_base.h"
#include "meta_sp.h"

namespace {

constexpr size_t kBlocks = 64;
const char kSlice[] = "/dev/rdsk/c1t0d0s0";

void write_blocks(const uint8_t* data, size_t size, bool seal) {
  std::vector<unsigned char> area(kBlocks * MD_SP_WMSIZE, 0);
  std::memcpy(area.data(), data, std::min(size, area.size()));
  if (seal)
    for (size_t b = 0; b < kBlocks; ++b) {
      unsigned char* blk = area.data() + b * MD_SP_WMSIZE;
      md_be32_put(blk, 8, meta_sp_wm_checksum(blk));
    }
  int fd = dsk_open(kSlice, O_RDWR);
  if (fd < 0 || dsk_pwrite(fd, area.data(), area.size(), 0) != static_cast<ssize_t>(area.size()))
    mdfuzz::fail("cannot write the slice");
  dsk_close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mdfuzz::enter_private_node();
  int id = 0;
  disksim::DiskSpec spec;
  spec.bytes = 8u << 20;
  if (disksim::create_disk(spec, id) != 0 || disksim::attach(id, disksim::this_node(), "c1t0d0") != 0)
    mdfuzz::fail("cannot make the simulated disk");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  write_blocks(data + 1, size - 1, (data[0] & 1) != 0);
  md_error_t e = mdnullerror;
  mdsetname_t* sp = metasetname("", &e);
  mdname_t* comp = sp != nullptr ? metaname(&sp, kSlice, &e) : nullptr;
  if (comp == nullptr) mdfuzz::fail("cannot name the slice");
  md_daddr_t slice_size = metagetsize(comp, &e);
  sp_ext_node_t* list = nullptr;
  int rc = meta_sp_extlist_from_wm(sp, comp, &list, meta_sp_cmp_by_offset, &e);
  if (rc != 0) {
    if (list != nullptr) mdfuzz::fail("a failed read left a list");
    if (mdisok(&e)) mdfuzz::fail("a failed read without an error");
  } else {
    // A chain read back: contiguous from the start, inside the slice, ending
    // with its end marker.
    uint64_t at = 0;
    sp_ext_node_t* last = nullptr;
    for (sp_ext_node_t* n = list; n != nullptr; n = n->ext_next) {
      if (n->ext_offset != at || n->ext_length == 0) mdfuzz::fail("the chain has a gap or an empty node");
      at += n->ext_length;
      if (at > static_cast<uint64_t>(slice_size)) mdfuzz::fail("the chain runs past the slice");
      last = n;
    }
    if (last == nullptr || last->ext_type != EXTTYP_END) mdfuzz::fail("the chain has no end marker");
  }
  meta_sp_list_free(&list);
  mdclrerror(&e);
  metaflushnames(0);
  return 0;
}
