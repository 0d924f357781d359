// The disk stand-in's files: the first byte picks the label block at the
// start of a disk image, a disk's description, or a node's names of the
// disks, and the rest is the file; or it picks a label as the writer takes
// it (the rest is the label record and the geometry), which the writer
// seals with its checksum. What reads must write back and read the same.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disksim.h"
#include "fuzz_support.h"
#include "store.h"

namespace {

// The size of the disk the labels are read for: a label whose slices reach
// past it is damaged.
constexpr uint64_t kDiskBlocks = 1u << 20;

// A disk image in memory: the label reader takes a descriptor.
int image_with(const uint8_t* data, size_t size) {
  int fd = memfd_create("disk-image", MFD_CLOEXEC);
  if (fd < 0) mdfuzz::fail("memfd_create");
  if (write(fd, data, size) != static_cast<ssize_t>(size)) mdfuzz::fail("cannot write the image");
  return fd;
}

void clear_after_text(dsk_vtoc& vt) {
  size_t text = strnlen(vt.v_text, DSK_TEXT_LEN - 1);
  std::memset(vt.v_text + text, 0, DSK_TEXT_LEN - text);
}

void check_label(const uint8_t* data, size_t size) {
  int fd = image_with(data, size);
  dsk_vtoc vt;
  dsk_geom g;
  if (disksim::read_label_block(fd, kDiskBlocks, vt, g) == 0) {
    int out = image_with(nullptr, 0);
    if (disksim::write_label_block(out, vt, g) != 0) mdfuzz::fail("a label that reads does not write");
    dsk_vtoc vt2;
    dsk_geom g2;
    if (disksim::read_label_block(out, kDiskBlocks, vt2, g2) != 0) mdfuzz::fail("a written label does not read");
    // The text is a C string: what follows its NUL on the disk does not travel.
    clear_after_text(vt);
    if (std::memcmp(&vt, &vt2, sizeof vt) != 0 || std::memcmp(&g, &g2, sizeof g) != 0)
      mdfuzz::fail("writing and reading again changes the label");
    close(out);
  }
  close(fd);
}

// Any label record the writer takes reads back as written: its text cut at
// the first NUL (and always ended by one), a partition count above the
// label's eight or a slice past the disk's end refused.
void check_label_record(const uint8_t* data, size_t size) {
  dsk_vtoc vt;
  dsk_geom g;
  std::memset(&vt, 0, sizeof vt);
  std::memset(&g, 0, sizeof g);
  std::memcpy(&vt, data, std::min(size, sizeof vt));
  if (size > sizeof vt) std::memcpy(&g, data + sizeof vt, std::min(size - sizeof vt, sizeof g));
  int fd = image_with(nullptr, 0);
  if (disksim::write_label_block(fd, vt, g) != 0) mdfuzz::fail("the label writer failed on an image in memory");
  dsk_vtoc back;
  dsk_geom gback;
  int rc = disksim::read_label_block(fd, kDiskBlocks, back, gback);
  close(fd);
  if (!disksim::label_fits(vt, kDiskBlocks)) {
    if (rc == 0) mdfuzz::fail("a label of more partitions than it holds, or past the disk's end, reads");
    return;
  }
  if (rc != 0) mdfuzz::fail("a written label does not read");
  clear_after_text(vt);
  if (std::memcmp(&vt, &back, sizeof vt) != 0 || std::memcmp(&g, &gback, sizeof g) != 0)
    mdfuzz::fail("a written label reads back otherwise");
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
  switch (data[0] % 4) {
    case 0: check_label(data + 1, size - 1); break;
    case 1: check_description(data + 1, size - 1); break;
    case 2: check_names(data + 1, size - 1); break;
    case 3: check_label_record(data + 1, size - 1); break;
  }
  return 0;
}
