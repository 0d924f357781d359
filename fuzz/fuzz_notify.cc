// The driver stand-in's event queues: the first byte picks the input. Even:
// the rest is the text of the queue state file, which must save to a text
// that loads and saves to the same text. Odd: the rest is a notification
// request block (padded with zeros to its size) handed to the module over
// a state with one queue; a get that would wait is made one that does not.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include <metadisk.h>
#include "mddrv_ctl.h"
#include "notify.h"
#include "state.h"

namespace {

const std::string kPath = std::string(MDDRV_STATE_DIR) + "/notify";

void check_state() {
  std::vector<mddrv::Queue> queues;
  if (mddrv::load_queues(queues) != 0) return;
  mddrv::StateLock lock(true);
  if (mddrv::save_queues(queues) != 0) mdfuzz::fail("loaded queues do not save");
  std::string once = queues.empty() ? std::string() : mdfuzz::get_file(kPath);
  std::vector<mddrv::Queue> again;
  if (mddrv::load_queues(again) != 0) mdfuzz::fail("saved queues do not load");
  if (again.size() != queues.size()) mdfuzz::fail("saving and loading changes the queues");
  if (mddrv::save_queues(again) != 0) mdfuzz::fail("loaded queues do not save");
  std::string twice = again.empty() ? std::string() : mdfuzz::get_file(kPath);
  if (once != twice) mdfuzz::fail("loading and saving again changes the queues");
}

void check_request(const uint8_t* data, size_t size) {
  // "q", permanent, one event queued.
  mdfuzz::put_file(kPath, "mddrv notify 1\nqueue 71 1 1 1\nevent 71 1 2 3 4 5 6\n");
  md_event_ioctl_t req;
  std::memset(&req, 0, sizeof req);
  std::memcpy(&req, data, size < sizeof req ? size : sizeof req);
  if (ntohl(req.cmd) == EQ_GET_WAIT) req.cmd = htonl(EQ_GET_NOWAIT);
  (void)mddrv::notify_request(&req);
  std::vector<mddrv::Queue> queues;
  if (mddrv::load_queues(queues) != 0) mdfuzz::fail("a request leaves a state that does not load");
  if (queues.size() > mddrv::kMaxQueues) mdfuzz::fail("more queues than allowed");
  for (const auto& q : queues)
    if (q.events.size() > mddrv::kMaxQueuedEvents) mdfuzz::fail("more events than allowed");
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
  if (data[0] % 2 == 0) {
    mdfuzz::put_file(kPath, data + 1, size - 1);
    check_state();
  } else {
    check_request(data + 1, size - 1);
  }
  return 0;
}
