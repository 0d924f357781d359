// A disk's label as the core library reads it into a drive record, through
// the disk stand-in's device of a real simulated disk in the private node
// root, and the slice values derived from it (size, start, label blocks).
// The first byte picks the slice and whether the rest is the raw label
// block (odd) or a label record and geometry that the label writer seals
// with their checksum (even).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "disksim_admin.h"
#include "fuzz_support.h"
#include "meta_base.h"
#include "meta_names.h"

namespace {

int image_fd = -1;

void write_label(const uint8_t* data, size_t size, bool raw) {
  if (raw) {
    char block[512] = {};
    std::memcpy(block, data, std::min(size, sizeof block));
    if (pwrite(image_fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block))
      mdfuzz::fail("cannot write the label block");
    return;
  }
  dsk_vtoc vt;
  dsk_geom g;
  std::memset(&vt, 0, sizeof vt);
  std::memset(&g, 0, sizeof g);
  std::memcpy(&vt, data, std::min(size, sizeof vt));
  if (size > sizeof vt) std::memcpy(&g, data + sizeof vt, std::min(size - sizeof vt, sizeof g));
  if (disksim::write_label_block(image_fd, vt, g) != 0) mdfuzz::fail("cannot write the label block");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mdfuzz::enter_private_node();
  int id = 0;
  disksim::DiskSpec spec;
  spec.bytes = 8u << 20;
  if (disksim::create_disk(spec, id) != 0 || disksim::attach(id, disksim::this_node(), "c1t0d0") != 0)
    mdfuzz::fail("cannot make the simulated disk");
  image_fd = open(disksim::image_path(id).c_str(), O_RDWR | O_CLOEXEC);
  if (image_fd < 0) mdfuzz::fail("cannot open the disk image");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  write_label(data + 1, size - 1, (data[0] & 1) != 0);
  // Every run reads the label afresh.
  metaflushnames(0);
  md_error_t e = mdnullerror;
  mdsetname_t* sp = nullptr;
  std::string path = "/dev/rdsk/c1t0d0s" + std::to_string((data[0] >> 1) % 8);
  mdname_t* np = metaname(&sp, path.c_str(), &e);
  // Naming the slice reads the label too, and fails with it.
  if (np == nullptr) {
    if (mdisok(&e)) mdfuzz::fail("naming the slice failed without saying why");
    mdclrerror(&e);
    return 0;
  }
  uint32_t partno = 0;
  if (mdvtoc_t* vt = metagetvtoc(np, 1, &partno, &e)) {
    if (vt->nparts > MD_MAX_PARTS || partno >= MD_MAX_PARTS) mdfuzz::fail("a label beyond the record's bounds");
    if (vt->type_name == nullptr || std::strlen(vt->type_name) > MD_TYPENAME_MAX) mdfuzz::fail("a bad type name");
    metagetsize(np, &e);
    mdclrerror(&e);
    metagetlabel(np, &e);
    mdclrerror(&e);
    metagetstart(sp, np, &e);
  }
  mdclrerror(&e);
  return 0;
}
