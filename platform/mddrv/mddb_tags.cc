// The data tags of a shared set: every version of the set's data that its
// replicas on disk hold, newest first. A replica that missed commits (it
// failed while the set was changed and came back) shows as an older
// version until the set is read in again and brings it up to date.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

struct Version {
  uint32_t count = 0;
  std::string path;  // of the first replica holding it
};

}  // namespace

int next_tag(void* data) {
  auto* q = static_cast<mddb_dtag_req_t*>(data);
  if (q->setno == 0 || q->id < 0) return refuse(q->setno == 0 ? EINVAL : ENOENT);
  // Shared: no commit writes the replicas while they are read.
  StateLock lock(false);
  if (lock.error()) return refuse(lock.error());
  mddb::Sets sets;
  if (int rc = mddb::load_sets(sets)) return refuse(rc);
  auto it = sets.find(q->setno);
  if (it == sets.end() || !mddb::replicated(it->second)) return refuse(ENOENT);
  const mddb::SetDb& db = it->second;
  std::map<uint64_t, Version, std::greater<uint64_t>> versions;
  for (mddb::Replica r : db.replicas) {
    if (!mddb::resolve_device(r)) continue;
    std::vector<int32_t> blocks;
    uint64_t gen = 0;
    std::string text;
    int slot = -1;
    if (mddb::read_area(r, q->setno, blocks) != 0 || mddb::read_image(r, q->setno, blocks, gen, text, slot) != 0)
      continue;  // a replica that cannot be read holds no version
    Version& v = versions[gen];
    if (v.count++ == 0) v.path = r.path;
  }
  if (static_cast<size_t>(q->id) >= versions.size()) return refuse(ENOENT);
  auto v = std::next(versions.begin(), q->id);
  mddb_dtag_t tag;
  std::memset(&tag, 0, sizeof tag);
  tag.dt_setno = q->setno;
  tag.dt_count = v->second.count;
  tag.dt_gen[0] = static_cast<uint32_t>(v->first >> 32);
  tag.dt_gen[1] = static_cast<uint32_t>(v->first);
  tag.dt_ctime[0] = db.ctime[0];
  tag.dt_ctime[1] = db.ctime[1];
  std::snprintf(tag.dt_path, sizeof tag.dt_path, "%s", v->second.path.c_str());
  std::memcpy(q->tag, &tag, sizeof q->tag);
  return 0;
}

}  // namespace mddrv
