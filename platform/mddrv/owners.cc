// The sets this node has taken, as the driver's memory of them: node-local
// state that a restart of the driver drops.
#include <cerrno>
#include <string>
#include <vector>

#include "mddrv_ctl.h"
#include <metadisk.h>
#include "namespace.h"
#include "state.h"
#include "userrec.h"

namespace mddrv {
namespace {

const char kOwnersKind[] = "owners";
constexpr int kOwnersVersion = 1;

int refuse(int err) {
  errno = err;
  return -1;
}

int read_owners(std::vector<uint32_t>& sets) {
  sets.clear();
  std::vector<std::string> lines;
  int rc = read_state(kOwnersKind, kOwnersVersion, lines);
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  for (const auto& line : lines) {
    auto w = split_words(line);
    unsigned long setno = 0;
    if (w.size() != 2 || w[0] != "set" || !parse_number(w[1], kMaxSetsLimit, setno)) return EIO;
    sets.push_back(static_cast<uint32_t>(setno));
  }
  return 0;
}

}  // namespace

int query_owner(void* data) {
  auto* q = static_cast<mddb_owner_t*>(data);
  Limits limits;
  if (int rc = read_limits(limits)) return refuse(rc);
  if (q->setno >= limits.sets) return refuse(EINVAL);
  if (q->setno == 0) {
    q->owner = MD_SETOWNER_YES;  // the local set belongs to this host alone
    return 0;
  }
  StateLock lock(false);
  if (lock.error()) return refuse(lock.error());
  std::vector<uint32_t> sets;
  if (int rc = read_owners(sets)) return refuse(rc);
  bool taken = false;
  for (uint32_t s : sets) taken = taken || s == q->setno;
  q->owner = taken ? MD_SETOWNER_YES : MD_SETOWNER_NO;
  return 0;
}

int forget_owners_locked() { return remove_state(kOwnersKind); }

int set_taken(uint32_t setno, bool taken) {
  Limits limits;
  if (int rc = read_limits(limits)) return rc;
  if (setno == 0 || setno >= limits.sets) return EINVAL;
  StateLock lock(true);
  if (lock.error()) return lock.error();
  std::vector<uint32_t> sets;
  if (int rc = read_owners(sets)) return rc;
  std::erase(sets, setno);
  if (taken) sets.push_back(setno);
  if (sets.empty()) return remove_state(kOwnersKind);
  std::vector<std::string> lines;
  for (uint32_t s : sets) lines.push_back("set " + std::to_string(s));
  if (int rc = write_state(kOwnersKind, kOwnersVersion, lines)) return rc;
  // A set taken has its device tree on this node; its units' files come
  // when its database is read in.
  if (taken) make_set_device_files(setno, {});
  return 0;
}

}  // namespace mddrv
