// The disk stand-in's files: the first byte picks the label block at the
// start of a disk image, a disk's description, or a node's names of the
// disks; the rest is the file. What reads must write back and read the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "disksim.h"
#include "fuzz_support.h"
#include "store.h"

namespace {

// A disk image in memory: the label reader takes a descriptor.
int image_with(const uint8_t* data, size_t size) {
  int fd = memfd_create("disk-image", MFD_CLOEXEC);
  if (fd < 0) mdfuzz::fail("memfd_create");
  if (write(fd, data, size) != static_cast<ssize_t>(size)) mdfuzz::fail("cannot write the image");
  return fd;
}

void check_label(const uint8_t* data, size_t size) {
  int fd = image_with(data, size);
  dsk_vtoc vt;
  dsk_geom g;
  if (disksim::read_label_block(fd, vt, g) == 0) {
    int out = image_with(nullptr, 0);
    if (disksim::write_label_block(out, vt, g) != 0) mdfuzz::fail("a label that reads does not write");
    dsk_vtoc vt2;
    dsk_geom g2;
    if (disksim::read_label_block(out, vt2, g2) != 0) mdfuzz::fail("a written label does not read");
    if (std::memcmp(&vt, &vt2, sizeof vt) != 0 || std::memcmp(&g, &g2, sizeof g) != 0)
      mdfuzz::fail("writing and reading again changes the label");
    close(out);
  }
  close(fd);
}

bool same(const disksim::Disk& a, const disksim::Disk& b) {
  return a.id == b.id && a.blocks == b.blocks && std::memcmp(&a.geom, &b.geom, sizeof a.geom) == 0 &&
         a.devid == b.devid && a.fail == b.fail && a.reserved_by == b.reserved_by;
}

void check_description(const uint8_t* data, size_t size) {
  constexpr int kId = 1;
  mdfuzz::put_file(disksim::disk_dir(kId) + "/info", data, size);
  disksim::Disk d;
  if (disksim::read_disk(kId, d) != 0) return;
  if (disksim::write_disk(d) != 0) mdfuzz::fail("a description that reads does not write");
  disksim::Disk again;
  if (disksim::read_disk(kId, again) != 0 || !same(d, again))
    mdfuzz::fail("writing and reading again changes the description");
}

void check_names(const uint8_t* data, size_t size) {
  const std::string node = "n1";
  mdfuzz::put_file(std::string(DISKSIM_DIR) + "/nodes/" + node, data, size);
  std::vector<disksim::Attachment> list;
  if (disksim::read_attachments(node, list) != 0) return;
  if (disksim::write_attachments(node, list) != 0) mdfuzz::fail("names that read do not write");
  std::vector<disksim::Attachment> again;
  if (disksim::read_attachments(node, again) != 0 || again.size() != list.size())
    mdfuzz::fail("writing and reading the names again changes them");
  for (size_t i = 0; i < list.size(); ++i)
    if (again[i].id != list[i].id || again[i].name != list[i].name)
      mdfuzz::fail("writing and reading the names again changes them");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mdfuzz::enter_private_node();
  if (disksim::make_dirs(disksim::disk_dir(1)) != 0 || disksim::make_dirs(std::string(DISKSIM_DIR) + "/nodes") != 0)
    mdfuzz::fail("cannot make the disk store");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: check_label(data + 1, size - 1); break;
    case 1: check_description(data + 1, size - 1); break;
    case 2: check_names(data + 1, size - 1); break;
  }
  return 0;
}
