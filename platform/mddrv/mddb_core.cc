// The sets' databases in core and on their replicas: reading a set in from
// the locations handed over, committing it, and what a restart forgets.
#include <algorithm>

#include "mddb_model.h"
#include <metadisk.h>
#include "medwire.h"
#include "namespace.h"

namespace mddrv::mddb {
namespace {

bool same_location(const Replica& a, const Replica& b) { return a.mnum == b.mnum && a.blk == b.blk; }

// With exactly half of a set's replicas readable, the set is current when
// more than half of its mediator hosts keep the generation of the image
// that was read as the set's last commit (docs/metadisk-driver.md).
bool mediators_vouch(const SetDb& db) {
  size_t golden = 0;
  for (const MedHost& m : db.meds) {
    int32_t count = 0;
    if (med::get_count(m.addr, db.setno, db.setname, count) && count == static_cast<int32_t>(db.gen)) ++golden;
  }
  return golden * 2 > db.meds.size();
}

// Probes a replica's area and image; sets its flags and slot. The image,
// when valid, comes back in gen and text.
bool probe(Replica& r, uint32_t setno, uint64_t& gen, std::string& text) {
  r.flags = 0;
  r.slot = -1;
  if (!resolve_device(r)) {
    // The recorded path still names the replica to the library.
    r.flags = MDDB_F_NOLOC | MDDB_F_EREAD;
    return false;
  }
  std::vector<int32_t> blocks;
  if (uint32_t bad = read_area(r, setno, blocks)) {
    r.flags = bad;
    return false;
  }
  if (uint32_t bad = read_image(r, setno, blocks, gen, text, r.slot)) {
    r.flags = bad;
    return false;
  }
  r.flags = MDDB_F_ACTIVE;
  return true;
}

// The set's copies of the database and how many of them are readable:
// replicas at one place on one disk are one copy, readable when any of
// them is.
void copy_counts(const SetDb& db, size_t& copies, size_t& readable) {
  std::vector<std::pair<std::string, bool>> seen;
  copies = readable = 0;
  for (const Replica& r : db.replicas) {
    bool ok = (r.flags & MDDB_F_ACTIVE) != 0;
    std::string where = r.flags & MDDB_F_NOLOC ? std::string() : physical_location(r);
    auto it = where.empty() ? seen.end()
                            : std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == where; });
    if (it == seen.end()) {
      if (!where.empty()) seen.emplace_back(where, ok);
      ++copies;
      readable += ok;
    } else if (ok && !it->second) {
      it->second = true;
      ++readable;
    }
  }
}

// Loads a set from the locations handed over (and the replicas already in
// core): the newest valid image gives the replica list and the sections.
void load(SetDb& db) {
  std::vector<Replica> cands = db.replicas;
  for (const Replica& p : db.pending) {
    bool known = false;
    for (const Replica& c : cands) known = known || same_location(c, p);
    if (!known) cands.push_back(p);
  }
  SetDb best;
  bool have_best = false;
  uint64_t best_gen = 0;
  for (Replica& c : cands) {
    uint64_t gen = 0;
    std::string text;
    SetDb image;
    bool ok = probe(c, db.setno, gen, text) && decode_image(text, image) && image.setno == db.setno;
    if (!ok && c.flags == MDDB_F_ACTIVE) c.flags = MDDB_F_EFMT;
    if (ok && (!have_best || gen > best_gen)) {
      best = std::move(image);
      best_gen = gen;
      have_best = true;
    }
  }
  std::vector<Replica> replicas;
  if (have_best) {
    db.setname = best.setname;
    db.ctime[0] = best.ctime[0];
    db.ctime[1] = best.ctime[1];
    // The image's sections replace whatever this node kept for the set.
    db.sections = best.sections;
    db.gen = best_gen;
    for (Replica& r : best.replicas) {
      // This node's view of each listed replica comes from its probe.
      Replica* seen = nullptr;
      for (Replica& c : cands)
        if (same_location(c, r)) seen = &c;
      Replica mine = r;
      if (seen != nullptr) {
        // A location handed over without a path (the boot list's) that was
        // not found keeps the path the image recorded.
        if (!seen->path.empty()) mine.path = seen->path;
        mine.devt = seen->devt;
        mine.nblks = seen->nblks;
        mine.flags = seen->flags;
        mine.slot = seen->slot;
      } else {
        uint64_t gen = 0;
        std::string text;
        probe(mine, db.setno, gen, text);
      }
      replicas.push_back(mine);
    }
  }
  // A location handed over that the image does not list joins the set,
  // unless it is a listed replica under another name of its disk (the
  // drive records name a drive's did name, the image its ctd name): one
  // copy of the database is one replica.
  std::vector<std::string> places;
  for (const Replica& c : cands) {
    bool listed = false;
    for (const Replica& r : replicas) listed = listed || same_location(r, c);
    if (listed) continue;
    if (have_best && !(c.flags & MDDB_F_NOLOC)) {
      if (places.empty())
        for (const Replica& r : replicas) places.push_back(physical_location(r));
      std::string here = physical_location(c);
      if (!here.empty() && std::find(places.begin(), places.end(), here) != places.end()) continue;
    }
    replicas.push_back(c);
  }
  db.replicas = std::move(replicas);
  db.pending.clear();
  db.loaded = true;
  db.lost = !have_best && !db.replicas.empty();
  // The majority is one of copies: replicas under two names of one disk's
  // blocks (while a set moves to its did names) count once.
  size_t copies = 0, readable = 0;
  copy_counts(db, copies, readable);
  db.stale = !db.replicas.empty() && readable * 2 <= copies;
  if (db.stale && have_best && readable * 2 == copies && !db.meds.empty()) db.stale = !mediators_vouch(db);
}

}  // namespace

size_t usable(const SetDb& db) {
  size_t n = 0;
  for (const Replica& r : db.replicas) n += (r.flags & MDDB_F_ACTIVE) != 0;
  return n;
}

bool bring_in(Sets& sets, SetDb& db) {
  if (db.pending.empty() && (db.loaded || db.replicas.empty())) return false;
  load(db);
  // The replicas that missed commits catch up.
  if (!db.stale && usable(db) > 0) commit(sets, db);
  // The set has come to this node: its device tree follows (what cannot be
  // made is no reason to refuse the set).
  if (replicated(db)) make_set_device_files(db.setno, unit_numbers(db.sections));
  return true;
}

SetDb* in_core(Sets& sets, uint32_t setno, bool& changed) {
  auto it = sets.find(setno);
  if (it == sets.end()) return nullptr;
  SetDb& db = it->second;
  if (bring_in(sets, db)) changed = true;
  return db.loaded ? &db : nullptr;
}

int commit(Sets& sets, SetDb& db, bool must_fit) {
  std::string text = encode_image(db);
  // The areas first: an image that does not fit is refused before anything
  // changes.
  std::vector<Replica*> targets;
  std::vector<std::vector<int32_t>> blocks;
  std::vector<std::pair<Replica*, uint32_t>> unreadable;
  for (Replica& r : db.replicas) {
    if (!(r.flags & MDDB_F_ACTIVE)) continue;
    std::vector<int32_t> area;
    if (uint32_t bad = read_area(r, db.setno, area)) {
      // A replica that cannot be read loses its place at the commit.
      unreadable.emplace_back(&r, bad);
      continue;
    }
    if (must_fit && text.size() > image_capacity(area)) return ENOSPC;
    targets.push_back(&r);
    blocks.push_back(std::move(area));
  }
  auto lose = [](Replica& r, uint32_t bad) {
    r.flags = (r.flags & ~MDDB_F_ACTIVE) | (bad == MDDB_F_EREAD ? MDDB_F_EWRITE : bad);
  };
  db.gen++;
  if (usable(db) > 0) {
    db.committing = true;
    if (int rc = save_sets(sets)) {
      db.committing = false;
      db.gen--;
      return rc;
    }
  }
  for (auto& [r, bad] : unreadable) lose(*r, bad);
  // The replicas are written together, as a driver queues them on their
  // disks; each one's outcome is its own.
  std::vector<ImageWrite> writes;
  for (size_t i = 0; i < targets.size(); ++i)
    writes.push_back({targets[i], &blocks[i], targets[i]->slot == 0 ? 1 : 0, 0});
  write_images(writes, db.setno, db.gen, text);
  for (size_t i = 0; i < targets.size(); ++i) {
    if (writes[i].result != 0) {
      lose(*targets[i], writes[i].result);
      continue;
    }
    targets[i]->slot = writes[i].slot;
    db.lost = false;
  }
  db.committing = false;
  // The mediators learn the generation the replicas now hold.
  if (usable(db) > 0)
    for (const MedHost& m : db.meds) med::put_count(m.addr, db.setno, db.setname, static_cast<int32_t>(db.gen));
  return 0;
}

void restart_sets(Sets& sets, bool keep_locations) {
  for (auto it = sets.begin(); it != sets.end();) {
    SetDb& db = it->second;
    db.memory.clear();
    if (db.replicas.empty() && db.pending.empty()) {
      // Node-local sections stay, as node-local state does.
      db.loaded = db.stale = db.lost = db.committing = false;
      if (db.sections.empty()) it = sets.erase(it);
      else ++it;
      continue;
    }
    if (!keep_locations) {
      it = sets.erase(it);
      continue;
    }
    SetDb again;
    again.setno = db.setno;
    again.meds = db.meds;
    again.pending = db.pending;
    for (const Replica& r : db.replicas)
      if (std::none_of(again.pending.begin(), again.pending.end(),
                       [&](const Replica& p) { return same_location(p, r); }))
        again.pending.push_back(r);
    db = std::move(again);
    ++it;
  }
}

}  // namespace mddrv::mddb
