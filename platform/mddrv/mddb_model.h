// The stand-in driver's model of the sets' databases: what the in-core
// state file holds and what the replica images on disk hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mddrv::mddb {

// How one host of the set names a replica's slice.
struct SideName {
  uint32_t side = 0;
  uint32_t mnum = 0;
  std::string drvnm;
  std::string path;
};

struct Replica {
  std::string drvnm;  // driver of the slice
  uint32_t mnum = 0;  // minor number of the slice: the slice's identity on every node
  uint32_t devt = 0;  // device number as this node names it
  int32_t blk = 0;    // first block (the header block)
  int32_t nblks = 0;  // header plus data blocks; 0 when unknown
  uint32_t flags = 0; // MDDB_F_*
  std::string path;   // block path on this node, empty when unknown
  std::vector<SideName> sides;
};

struct SetDb {
  uint32_t setno = 0;
  std::string setname;
  int32_t ctime[2] = {0, 0};
  bool loaded = false;   // the database is in core (and replicas are kept up to date)
  bool stale = false;
  uint64_t gen = 0;      // generation of the newest image written
  std::vector<Replica> replicas;  // in the driver's order
  std::vector<Replica> pending;   // locations handed over, not yet loaded
  std::map<std::string, std::vector<std::string>> sections;
};

using Sets = std::map<uint32_t, SetDb>;

// In-core state, under the caller's StateLock. 0 or errno.
int load_sets(Sets& sets);
int save_sets(const Sets& sets);

// The set's database as text (replicas, side names, sections) and back;
// false when the text is damaged.
std::string encode_image(const SetDb& db);
bool decode_image(const std::string& text, SetDb& db);

// Replica area I/O (mddb_disk.cc).
// Finds the block special file of the replica's slice on this node (its
// recorded path when that still is the slice, else a search of the disk
// directories) and sets path and devt. False when there is none.
bool resolve_device(Replica& r);
// Reads and checks the header blocks of the area at r.blk: the data blocks
// they list come back in order and r.nblks is set. 0, or an MDDB_F_* error
// flag (MDDB_F_EREAD when the device fails, MDDB_F_EFMT for a bad header).
uint32_t read_area(Replica& r, uint32_t setno, std::vector<int32_t>& data_blocks);
// Reads the image in the data blocks: 0 with gen and text, or an error flag.
uint32_t read_image(const Replica& r, uint32_t setno, const std::vector<int32_t>& data_blocks, uint64_t& gen,
                    std::string& text);
// Writes an image. 0, MDDB_F_EWRITE, or MDDB_F_TOOSMALL when it does not fit.
uint32_t write_image(const Replica& r, uint32_t setno, const std::vector<int32_t>& data_blocks, uint64_t gen,
                     const std::string& text);

}  // namespace mddrv::mddb
