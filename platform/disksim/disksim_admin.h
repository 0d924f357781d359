// Administration of the simulated disks: making disks, giving them names on
// nodes, making them fail or reserving them, and building a node's device
// files. Used by the disksim command and by tests. Every call returns 0 or
// an errno value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disksim.h"
#include "store.h"

namespace disksim {

struct DiskSpec {
  uint64_t bytes = 64ull << 20;  // rounded down to whole cylinders
  uint32_t nhead = 16;
  uint32_t nsect = 95;  // a cylinder of 1520 blocks
  bool label = true;    // write the default label (else the disk has none)
};

// The label a new disk gets: slice 7 on the first cylinders (room for
// replicas), slice 0 on the rest, slice 2 the whole disk.
constexpr uint32_t kSlice7Cylinders = 6;
dsk_vtoc default_label(const Disk& d);

// Makes a disk with the next free id (its device-identity name is d<id>).
int create_disk(const DiskSpec& spec, int& id);
// Removes a disk and every name given to it.
int remove_disk(int id);

int set_fail(int id, Fail fail);
// Makes node the holder of the disk's reservation; an empty node releases it.
int set_reservation(int id, const std::string& node);

// Kinds of names a node can give a disk.
enum class NameKind { Ctd, AltPath, OldStyle };
// Checks a name ("c1t2d0", "c1t50060e80d0", "c0d1", "mc1t2d0", "sd3").
bool parse_disk_name(const std::string& name, NameKind& kind);

// Gives the disk a name on a node. When the node is this host its device
// files are made at once; other nodes make theirs with make_node_devices.
// Within a defined cluster the disk is registered as raw-disk service
// "rdsk/d<id>" with every node's "/dev/rdsk/<name>" paths.
int attach(int id, const std::string& node, const std::string& name);
int detach(int id, const std::string& node, const std::string& name);

// Makes this host's device files for every name the store gives it, or for
// one name of a disk.
int make_node_devices();
int make_name_devices(int id, const std::string& name);
// Removes this host's files of one name (and the device-identity files of
// the disk when it was the disk's last name here).
int remove_node_files(int id, const std::string& name, bool last_name);

// The special-file paths of slice N of a name ("/dev/rdsk/c1t2d0s3", ...).
std::string raw_path(const std::string& name, unsigned slice);
std::string block_path(const std::string& name, unsigned slice);
std::string did_raw_path(int id, unsigned slice);
std::string did_block_path(int id, unsigned slice);

// Reads or replaces a disk's label directly on its image.
int read_label(int id, dsk_vtoc& vtoc);
int write_label(int id, const dsk_vtoc& vtoc);

// The disks, their reservations and faults, and their names on every node.
// Damaged descriptions and name files are left out of the listing and each
// named in problems ("disk 3: blocks: ..."); EIO then.
int show(std::string& out, std::vector<std::string>& problems);

}  // namespace disksim
