// Device binding on other nodes over kept handles, all calls out at once
// from one thread (plx_bind_sent.cc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plx_internal.h"

namespace plx {

struct SentBind {
  NodeHandle handle;
  mdc_err_t* record = nullptr;
  uint32_t xid = 0;
  int fd = -1;
  std::string input;  // the reply so far, then its body
  bool complete = false;
  bool failed = false;
  bool done = false;  // the reply is in the record
};

// Sends the binding call to host over its kept handle; false when there is
// none or the call could not go out (the handle is then closed).
bool send_bind(const char* host, mdc_err_t* record, SentBind& s);

// Waits for the replies of the sent calls, within the call time-out. Each
// one answered gets done set and its handle kept; the others' handles are
// closed, and their records left for the caller to fill.
void collect_binds(std::vector<SentBind*>& sent);

}  // namespace plx
