// The memo of an in-use check's scans (units_internal.h): unit listings and
// drive identities, kept while a scope is open and dropped with the
// outermost one.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "units_internal.h"

namespace mdunits {
namespace {

struct ScanMemo {
  std::map<std::pair<set_t, std::string>, std::vector<minor_t>> listings;
  std::map<std::string, ScanDriveId> drives;
};

// A thread's scopes are its own: another thread's checks run on their own.
thread_local int depth = 0;
thread_local ScanMemo* memo = nullptr;

}  // namespace

ScanScope::ScanScope() {
  if (depth++ == 0) memo = new ScanMemo;
}

ScanScope::~ScanScope() {
  if (--depth == 0) {
    delete memo;
    memo = nullptr;
  }
}

bool scan_listing(set_t setno, const char* module, std::vector<minor_t>& out) {
  if (memo == nullptr) return false;
  auto it = memo->listings.find({setno, module});
  if (it == memo->listings.end()) return false;
  out = it->second;
  return true;
}

void scan_keep_listing(set_t setno, const char* module, const std::vector<minor_t>& units) {
  if (memo != nullptr) memo->listings[{setno, module}] = units;
}

ScanDriveId scan_drive_id(const char* path) {
  if (memo == nullptr) return {};
  auto it = memo->drives.find(path);
  return it == memo->drives.end() ? ScanDriveId{} : it->second;
}

void scan_keep_drive_id(const char* path, const ScanDriveId& known) {
  if (memo == nullptr) return;
  ScanDriveId& kept = memo->drives[path];
  kept = known;
  kept.found = true;
}

}  // namespace mdunits
