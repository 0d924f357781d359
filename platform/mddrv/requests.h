// The table of the driver's requests: code, name, framing of the parameter
// block, whether it changes the driver's state, and the owning module of
// module-specific codes.
#pragma once

#include <string>

namespace mddrv {

enum class Framing { Module, Record, Value };

struct Request {
  unsigned long code;
  const char* name;
  Framing framing;
  bool changes_state;  // refused on a read-only handle
  const char* module;  // owner of a module-specific code, else nullptr
};

// The entry of cmd; module-specific codes are resolved with the module name
// of the request (nullptr takes the first entry of the code). nullptr when
// the driver does not know the code.
const Request* find_request(unsigned long cmd, const char* module);

// The entry named name ("MD_IOC_VERSION"), or the first entry of a code
// written as a number ("0x5623"). nullptr when unknown.
const Request* find_request_by_name(const std::string& name);

}  // namespace mddrv
