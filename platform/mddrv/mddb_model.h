// The stand-in driver's model of the sets' databases: what the in-core
// state file holds and what the replica images on disk hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shared_lines.h"
#include "state.h"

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
  int slot = -1;      // image slot holding the current image, -1 when none
  std::vector<SideName> sides;
};

using Sections = std::map<std::string, Lines>;

// A mediator host of a shared set, as the last replica request named it.
struct MedHost {
  uint32_t addr = 0;  // IPv4, network byte order
  std::string name;
};

// A new field goes into assign_sets (mddb_journal.cc) as well.
struct SetDb {
  uint32_t setno = 0;
  std::string setname;
  int32_t ctime[2] = {0, 0};
  bool loaded = false;   // the database is in core (and replicas are kept up to date)
  bool stale = false;
  bool lost = false;     // loaded from replicas none of which held a valid image
  bool committing = false;  // an image is being written to the replicas
  uint64_t gen = 0;      // generation of the newest image written
  std::vector<Replica> replicas;  // in the driver's order
  std::vector<Replica> pending;   // locations handed over, not yet loaded
  Sections sections;     // in the image while the set has replicas, else node-local
  Sections memory;       // the driver's memory: in core only, never in an image
  std::vector<MedHost> meds;  // in core only, from the requests
};

using Sets = std::map<uint32_t, SetDb>;

// In-core state, under the caller's StateLock. 0 or errno. A set whose
// commit was cut off (its process died while writing the replicas) comes
// back with its locations pending, so that it is read again from the
// replicas: what they hold is what was committed.
//
// The state is a snapshot of every set (the state file "mddb") and a
// journal of the changes since ("mddb.journal", mddb_journal.cc): a save
// appends only what changed, so its cost follows the change, not the sets.
int load_sets(Sets& sets);
int save_sets(const Sets& sets);
// Writes the sets as a new snapshot with an empty journal. 0 or errno.
int save_snapshot(const Sets& sets);

// What identifies one version of the sets' state: every save changes the
// snapshot or makes the journal longer.
struct StoreId {
  StateId snapshot, journal;
  bool operator==(const StoreId&) const = default;
};
// Under the caller's StateLock. 0 or errno.
int store_identity(StoreId& out);

// One version of the state, its files held open so that no later version
// can have its identity; for copies of what a process parsed of it, used
// under the caller's StateLock.
class StoreVersion {
 public:
  // Takes the current version; false when there is none.
  bool take();
  // Whether the state still is the version taken.
  bool current() const;
  void drop();

 private:
  StateVersion snapshot_, journal_;
  bool journal_absent_ = false;
};

// The set's database as text (replicas, side names, sections) and back;
// false when the text is damaged.
std::string encode_image(const SetDb& db);
bool decode_image(const std::string& text, SetDb& db);

// The set has a database on its replicas on this node.
inline bool replicated(const SetDb& db) { return db.loaded && !db.replicas.empty(); }

// Database operations (mddb_core.cc), under the caller's exclusive StateLock.
// Replicas that hold a valid image.
size_t usable(const SetDb& db);
// Reads the set from the locations handed over (and the replicas already
// in core) when there are any, and brings the replicas that missed commits
// up to date; true when that changed the state.
bool bring_in(Sets& sets, SetDb& db);
// The set's database in core, read in first when locations are pending;
// null when the set has none on this node. changed is set when reading
// it in changed the state.
SetDb* in_core(Sets& sets, uint32_t setno, bool& changed);
// Writes the set's database to every usable replica, each into the image
// slot that does not hold its current image; a replica that cannot take it
// loses MDDB_F_ACTIVE and keeps the reason. The state (with the set marked
// as committing) is saved before the first write. 0, or the errno of that
// save (nothing was written), or with must_fit ENOSPC when the image does
// not fit a usable replica's slots (nothing changed).
int commit(Sets& sets, SetDb& db, bool must_fit = false);
// A restart of the driver: the driver's memory goes; sets with replicas are
// forgotten (keep_locations false) or read again from their replicas at the
// next request (true); node-local sections stay.
void restart_sets(Sets& sets, bool keep_locations);

// Replica area I/O (mddb_disk.cc).
// Finds the block special file of the replica's slice on this node (its
// recorded path when that still is the slice, else a search of the disk
// directories) and sets path and devt. False when there is none.
bool resolve_device(Replica& r);
// Where the replica's first block is on its disk, whatever name reaches it:
// the disk's device identity and the absolute block. Empty when the disk
// tells none (or cannot be opened).
std::string physical_location(const Replica& r);
// Reads and checks the header blocks of the area at r.blk: the data blocks
// they list come back in order and r.nblks is set. 0, or an MDDB_F_* error
// flag (MDDB_F_EREAD when the device fails, MDDB_F_EFMT for a bad header).
uint32_t read_area(Replica& r, uint32_t setno, std::vector<int32_t>& data_blocks);
// The data blocks hold two image slots. Reads the newest valid image of
// the two: 0 with gen, text and its slot, or an error flag.
uint32_t read_image(const Replica& r, uint32_t setno, const std::vector<int32_t>& data_blocks, uint64_t& gen,
                    std::string& text, int& slot);
// Bytes of text an image slot of these data blocks can hold.
size_t image_capacity(const std::vector<int32_t>& data_blocks);
// One replica's part of a commit: the slot to write, and the outcome, 0 or
// MDDB_F_EWRITE or MDDB_F_TOOSMALL.
struct ImageWrite {
  const Replica* replica;
  const std::vector<int32_t>* data_blocks;
  int slot;
  uint32_t result;
};
// Writes one image to several replicas at once: every replica's image but
// its first block, synced on all of them together, then the first blocks of
// those that took it, synced together again. Returns when every write has
// landed or failed.
void write_images(std::vector<ImageWrite>& writes, uint32_t setno, uint64_t gen, const std::string& text);
// Writes an image into a slot. 0, MDDB_F_EWRITE, or MDDB_F_TOOSMALL when it
// does not fit. The slot's first block goes last, so a write cut short
// leaves a slot that fails its checksum.
uint32_t write_image(const Replica& r, uint32_t setno, const std::vector<int32_t>& data_blocks, int slot,
                     uint64_t gen, const std::string& text);

}  // namespace mddrv::mddb
