// The driver stand-in's node-wide state files: the first byte picks the
// file (the sets' databases, the limits, the injected faults; or the sets'
// snapshot and its journal, split at the first NUL byte), the rest is its
// text, which the driver reads from its state directory in the private node
// root. A database state that loads must save, as a snapshot or as a journal
// record, to files that load and save to the same snapshot.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mddb_model.h"
#include <metadisk.h>
#include "mddrv_ctl.h"

namespace {

const std::string kDir = MDDRV_STATE_DIR;

// The snapshot's text but for its first line, the random id of the snapshot.
std::string snapshot_of(const mddrv::mddb::Sets& sets) {
  if (mddrv::mddb::save_snapshot(sets) != 0) mdfuzz::fail("loaded sets do not save");
  if (sets.empty()) return std::string();
  std::string text = mdfuzz::get_file(kDir + "/mddb");
  size_t first = text.find('\n'), second = text.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) mdfuzz::fail("a snapshot without its id");
  return text.substr(0, first + 1) + text.substr(second + 1);
}

// Each state file again as a new file, so that the sets are parsed from
// them rather than answered from the process's copy.
void rewrite_files() {
  for (const char* name : {"/mddb", "/mddb.journal"}) {
    struct stat st;
    if (stat((kDir + name).c_str(), &st) != 0) continue;
    std::string text = mdfuzz::get_file(kDir + name);
    unlink((kDir + name).c_str());
    mdfuzz::put_file(kDir + name, text);
  }
}

void check_sets() {
  mddrv::mddb::Sets sets;
  if (mddrv::mddb::load_sets(sets) != 0) return;
  // Saved as a record after the files as they are, when they take one.
  mddrv::mddb::Sets changed = sets;
  changed[7].setno = 7;
  changed[7].sections["units"].push_back("1 md_stripe");
  if (mddrv::mddb::save_sets(changed) != 0) mdfuzz::fail("loaded sets do not save");
  mddrv::mddb::Sets back;
  rewrite_files();
  if (mddrv::mddb::load_sets(back) != 0 || snapshot_of(back) != snapshot_of(changed))
    mdfuzz::fail("a saved change does not load");
  std::string once = snapshot_of(sets);
  mddrv::mddb::Sets again;
  rewrite_files();
  if (mddrv::mddb::load_sets(again) != 0) mdfuzz::fail("saved sets do not load");
  if (snapshot_of(again) != once) mdfuzz::fail("loading and saving again changes the sets");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mdfuzz::enter_private_node();
  mddrv::Limits defaults;
  // Creates the state directory.
  if (mddrv::write_limits(defaults) != 0) mdfuzz::fail("cannot write the driver state");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0:
      unlink((kDir + "/mddb.journal").c_str());
      mdfuzz::put_file(kDir + "/mddb", data + 1, size - 1);
      check_sets();
      break;
    case 1: {
      mdfuzz::put_file(kDir + "/limits", data + 1, size - 1);
      mddrv::Limits limits;
      if (mddrv::read_limits(limits) == 0 && mddrv::write_limits(limits) != 0)
        mdfuzz::fail("limits that read do not write");
      break;
    }
    case 2: {
      mdfuzz::put_file(kDir + "/inject", data + 1, size - 1);
      std::vector<mddrv::Fault> faults;
      mddrv::read_faults(faults);
      break;
    }
    case 3: {
      const uint8_t* end = data + size;
      const uint8_t* nul = std::find(data + 1, end, 0);
      mdfuzz::put_file(kDir + "/mddb", data + 1, static_cast<size_t>(nul - data - 1));
      mdfuzz::put_file(kDir + "/mddb.journal", nul == end ? nul : nul + 1, nul == end ? 0 : static_cast<size_t>(end - nul - 1));
      check_sets();
      break;
    }
  }
  return 0;
}
