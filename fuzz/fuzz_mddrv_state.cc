// The driver stand-in's node-wide state files: the first byte picks the
// file (the sets' databases, the limits, the injected faults), the rest is
// its text, which the driver reads from its state directory in the private
// node root. A database state that loads must save to a text that loads and
// saves to the same text.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mddb_model.h"
#include <metadisk.h>
#include "mddrv_ctl.h"

namespace {

const std::string kDir = MDDRV_STATE_DIR;

void check_sets() {
  mddrv::mddb::Sets sets;
  if (mddrv::mddb::load_sets(sets) != 0) return;
  if (mddrv::mddb::save_sets(sets) != 0) mdfuzz::fail("loaded sets do not save");
  std::string once = sets.empty() ? std::string() : mdfuzz::get_file(kDir + "/mddb");
  mddrv::mddb::Sets again;
  if (mddrv::mddb::load_sets(again) != 0) mdfuzz::fail("saved sets do not load");
  if (mddrv::mddb::save_sets(again) != 0) mdfuzz::fail("loaded sets do not save");
  std::string twice = again.empty() ? std::string() : mdfuzz::get_file(kDir + "/mddb");
  if (once != twice) mdfuzz::fail("loading and saving again changes the sets");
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
  switch (data[0] % 3) {
    case 0:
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
  }
  return 0;
}
