// Taking and releasing a shared set: the driver reads the set in from the
// locations it was handed and remembers that this node holds it; released,
// it forgets the set's database in core (the replicas on disk stay, for the
// next host that takes the set) and no longer holds it.
#include <cerrno>
#include <cstring>

#include "mddb.h"
#include "mddb_model.h"
#include <metadisk.h>
#include "state.h"
#include "userrec.h"

namespace mddrv {
namespace {

int refuse(int err) {
  errno = err;
  return -1;
}

// Reads the set in: 0, or the errno of reading or writing the state.
int read_in(mddb_cfg_req* c) {
  StateLock lock(true);
  if (lock.error()) return lock.error();
  mddb::Sets sets;
  if (int rc = mddb::load_sets(sets)) return rc;
  bool changed = false;
  mddb::SetDb* db = mddb::in_core(sets, c->c_setno, changed);
  c->c_flags = 0;
  c->c_dbcnt = db != nullptr ? static_cast<int32_t>(db->replicas.size()) : 0;
  if (db != nullptr && db->stale) c->c_flags |= MDDB_STAT_STALE;
  if (changed)
    if (int rc = mddb::save_sets(sets)) return rc;
  return 0;
}

int forget(uint32_t setno) {
  StateLock lock(true);
  if (lock.error()) return lock.error();
  mddb::Sets sets;
  if (int rc = mddb::load_sets(sets)) return rc;
  auto it = sets.find(setno);
  if (it == sets.end()) return 0;
  mddb::SetDb& db = it->second;
  if (db.replicas.empty() && db.pending.empty()) return 0;  // node-local sections only
  sets.erase(it);
  return mddb::save_sets(sets);
}

}  // namespace

int take_set(void* data) {
  auto* c = static_cast<mddb_cfg_req*>(data);
  if (c->c_setno == 0) return refuse(EINVAL);
  if (int rc = read_in(c)) return refuse(rc);
  if (int rc = set_taken(c->c_setno, true)) return refuse(rc);
  return 0;
}

int release_set(void* data) {
  auto* c = static_cast<mddb_cfg_req*>(data);
  if (c->c_setno == 0) return refuse(EINVAL);
  if (int rc = forget(c->c_setno)) return refuse(rc);
  if (int rc = set_taken(c->c_setno, false)) return refuse(rc);
  return 0;
}

}  // namespace mddrv
