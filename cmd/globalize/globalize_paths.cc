// The ctd-to-did conversion of drive names, asked of the plug-in once a
// drive for the whole run. The plug-in finds a name by reading every disk's
// did configuration, so a set of many drives asked once a component made
// each conversion cost a walk over all of the cluster's disks; the mapping
// does not change while globalize runs.
#include <map>
#include <string>

#include "globalize.h"
#include "plxkx_binding.h"

namespace globalize {
namespace {

const char kDidPrefix[] = "/dev/did/";

}  // namespace

bool names_did_path(const char *rname) {
  return rname != nullptr && std::string(rname).compare(0, sizeof kDidPrefix - 1, kDidPrefix) == 0;
}

bool convert_drive_path(const std::string &drive, std::string &did) {
  static std::map<std::string, std::string> known;  // "" for a name the plug-in cannot convert
  auto it = known.find(drive);
  if (it == known.end()) {
    char *out = nullptr;
    std::string found;
    if (plxkx_convert_ctd_path(drive.c_str(), &out) == PLXKX_OK && out != nullptr) found = out;
    if (out != nullptr) plxkx_convert_path_free(out);
    it = known.emplace(drive, found).first;
  }
  did = it->second;
  return !did.empty();
}

}  // namespace globalize
