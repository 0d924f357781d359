// The disk stand-in's shared store: one directory per disk below DISKSIM_DIR
// with its image and a small description file, and one file per node with
// the names that node gives the disks. Changes are made under an exclusive
// flock of the store's lock file and land by rename.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "disksim.h"

namespace disksim {

enum class Fail { None, Label, Io };

// What the store knows of one disk besides its image.
struct Disk {
  int id = 0;
  uint64_t blocks = 0;  // whole cylinders
  dsk_geom geom{};
  std::string devid;
  Fail fail = Fail::None;
  std::string reserved_by;  // node holding a reservation, or empty
};

// One name a node gives a disk ("c1t2d0", "mc0t1d0", "sd3").
struct Attachment {
  int id = 0;
  std::string name;
};

std::string disk_dir(int id);
std::string image_path(int id);

// Holds the store lock for one change (creating the store when missing).
class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// 0, ENOENT when there is no such disk, EIO when its description is damaged
// (problem then names the field and what is wrong with it).
int read_disk(int id, Disk& out);
int read_disk(int id, Disk& out, std::string& problem);
// Replaces the description atomically; the caller holds the lock.
int write_disk(const Disk& d);
// Every disk id in the store, ascending.
int list_disk_ids(std::vector<int>& out);

// The names a node gives the disks (none when it has no file yet).
int read_attachments(const std::string& node, std::vector<Attachment>& out);
int write_attachments(const std::string& node, const std::vector<Attachment>& list);
// Every node that has a file.
int list_nodes(std::vector<std::string>& out);

// Writes text to path through a temporary file beside it, fsync and rename.
int replace_file(const std::string& path, const std::string& text);
int make_dirs(const std::string& path);

// Whether every partition the label counts lies within a disk of that many
// blocks (an empty partition may start at the disk's end, not beyond it).
bool label_fits(const dsk_vtoc& vtoc, uint64_t disk_blocks);

// The label block on the image of a disk of disk_blocks blocks: 0, or
// EIO/EINVAL (no valid label; a label reaching past the disk is damaged).
int read_label_block(int image_fd, uint64_t disk_blocks, dsk_vtoc& vtoc, dsk_geom& geom);
int write_label_block(int image_fd, const dsk_vtoc& vtoc, const dsk_geom& geom);

// This host's node name.
std::string this_node();

// Takes (take) or gives up the reservation for node, unless another node
// holds it: EBUSY (take) or EACCES (release) then. 0 or errno.
int exchange_reservation(int id, const std::string& node, bool take);
// Takes the reservation for node whoever holds it; the node it was taken
// from, if any, goes into from. 0 or errno.
int preempt_reservation(int id, const std::string& node, std::string* from);

// Whether text is a node name the store accepts (used as a file name).
bool valid_node_name(const std::string& name);

}  // namespace disksim
