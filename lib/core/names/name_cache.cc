// The process-wide name caches: drive records, fast-path names and pools.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "meta_units.h"
#include "name_records.h"

namespace mdnames {
namespace {

// A list in creation order with an index from key to the records of that
// key, each in creation order.
template <typename Elem, typename Rec>
struct Cache {
  // While the list is empty, tail points at this object's own head, so append needs no special
  // case for the first element. A copied Cache would keep a tail into the original, so work on
  // these objects in place.
  Elem* head = nullptr;
  Elem** tail = &head;
  // Holds borrowed pointers only. The list and the index are changed by separate calls, so whoever
  // appends or unlinks an element must also call index_add or index_remove.
  std::unordered_map<std::string, std::vector<Rec*>> index;

  void append(Elem* e) {
    e->next = nullptr;
    *tail = e;
    tail = &e->next;
  }
  // Unlinks the element that holds rec; returns it, or none.
  template <typename Get>
  Elem* unlink(Rec* rec, Get get) {
    for (Elem** pp = &head; *pp != nullptr; pp = &(*pp)->next) {
      if (get(*pp) != rec) continue;
      Elem* e = *pp;
      *pp = e->next;
      // When the last element goes, tail must move back to the link that pointed at it. With A and
      // B listed, unlinking B sets tail to &A->next; otherwise the next append would write into
      // the removed element, which the callers free.
      if (tail == &e->next) tail = pp;
      return e;
    }
    return nullptr;
  }
  void index_add(const std::string& key, Rec* rec) { index[key].push_back(rec); }
  void index_remove(const std::string& key, Rec* rec) {
    auto it = index.find(key);
    if (it == index.end()) return;
    auto& v = it->second;
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == rec) {
        v.erase(v.begin() + static_cast<long>(i));
        break;
      }
    // Dropping an emptied key means lookup gives either none or a list with at least one record.
    if (v.empty()) index.erase(it);
  }
  const std::vector<Rec*>* lookup(const std::string& key) const {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second;
  }
};

Cache<mddrivenamelist_t, mddrivename_t> drives;
// Drive records by cname and by rname, with their creation order.
std::unordered_map<std::string, std::vector<mddrivename_t*>> drives_by_name;
// Creation number of each listed drive. Only the relative order matters, so next_order simply runs
// on after a flush.
std::unordered_map<const mddrivename_t*, uint64_t> drive_order;
uint64_t next_order = 0;
// Bumped whenever name records are freed (see metanames_freed).
uint64_t frees = 0;

Cache<mdnamelist_t, mdname_t> fast;
Cache<mdhspnamelist_t, mdhspname_t> pools;

// Does nothing for a record that has no name yet, as drive_append leaves it.
void name_index_remove(const char* name, mddrivename_t* dnp) {
  if (name == nullptr) return;
  auto it = drives_by_name.find(name);
  if (it == drives_by_name.end()) return;
  auto& v = it->second;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == dnp) {
      v.erase(v.begin() + static_cast<long>(i));
      break;
    }
  if (v.empty()) drives_by_name.erase(it);
}

}  // namespace

void free_sidenames(mdsidenames_t* sn) {
  while (sn != nullptr) {
    mdsidenames_t* next = sn->next;
    Free(sn->dname);
    Free(sn->cname);
    Free(sn);
    sn = next;
  }
}

// Frees what the slot owns but keeps its link to the drive, so the slot can be filled again. The
// markers are put back after the memset because zero would mean something else: end_blk 0 says
// there are no replicas, -1 says not known.
void slot_clear(mdname_t* np) {
  mddrivename_t* dnp = np->drivenamep;
  Free(np->cname);
  Free(np->bname);
  Free(np->rname);
  Free(np->devicesname);
  std::memset(np, 0, sizeof *np);
  np->drivenamep = dnp;
  np->dev = MD_NODEV;
  np->key = MD_NOKEY;
  np->end_blk = -1;
  np->start_blk = -1;
}

// Overwrites parts_val without freeing it, so the drive must have no slots yet. A count of 0 still
// allocates room for one slot, while parts_len stays 0.
void drive_alloc_slots(mddrivename_t* dnp, uint32_t count) {
  dnp->parts.parts_len = count;
  dnp->parts.parts_val = static_cast<mdname_t*>(Zalloc(sizeof(mdname_t) * (count != 0 ? count : 1)));
  for (uint32_t i = 0; i < count; ++i) {
    // Set first, because slot_clear reads this link and restores it after wiping the slot.
    dnp->parts.parts_val[i].drivenamep = dnp;
    slot_clear(&dnp->parts.parts_val[i]);
  }
}

// Releases the contents but not the record itself, and leaves it blank. The caches find records by
// these strings, so a listed record must leave its indexes first.
void drive_clear(mddrivename_t* dnp) {
  Free(dnp->drivekey);
  Free(dnp->cname);
  Free(dnp->rname);
  Free(dnp->vtoc.type_name);
  for (uint32_t i = 0; i < dnp->parts.parts_len; ++i) slot_clear(&dnp->parts.parts_val[i]);
  Free(dnp->parts.parts_val);
  free_sidenames(dnp->side_names);
  Free(dnp->miscname);
  // The unit cache's record goes with the name cache that holds it.
  meta_free_unit(dnp);
  std::memset(dnp, 0, sizeof *dnp);
  dnp->side_names_key = MD_NOKEY;
}

// One key can hold both a metadevice and another device; the oldest record of the wanted kind is
// returned.
mddrivename_t* drive_find_by_key(const std::string& key, bool want_meta) {
  if (const auto* v = drives.lookup(key))
    for (mddrivename_t* dnp : *v)
      if (drive_is_meta(dnp) == want_meta) return dnp;
  return nullptr;
}

mddrivename_t* drive_find_by_name(const std::string& name) {
  auto it = drives_by_name.find(name);
  if (it == drives_by_name.end() || it->second.empty()) return nullptr;
  return it->second.front();
}

// Does not look for an existing record of the same key. The new one has no slots, and
// drive_find_by_name cannot find it until drive_set_names has run.
mddrivename_t* drive_append(const std::string& key) {
  auto* dnp = static_cast<mddrivename_t*>(Zalloc(sizeof(mddrivename_t)));
  dnp->drivekey = Strdup(key.c_str());
  dnp->side_names_key = MD_NOKEY;
  auto* e = static_cast<mddrivenamelist_t*>(Zalloc(sizeof(mddrivenamelist_t)));
  e->drivenamep = dnp;
  drives.append(e);
  drives.index_add(key, dnp);
  drive_order[dnp] = next_order++;
  return dnp;
}

// The old names are taken out of the index before they are freed, since they are the keys for that
// removal.
void drive_set_names(mddrivename_t* dnp, const std::string& cname, const std::string& rname) {
  name_index_remove(dnp->cname, dnp);
  name_index_remove(dnp->rname, dnp);
  Free(dnp->cname);
  Free(dnp->rname);
  dnp->cname = Strdup(cname.c_str());
  dnp->rname = Strdup(rname.c_str());
  // Keep each name's list in creation order: a drive renamed later may be
  // older than the drives already listed under its new name.
  for (const char* name : {dnp->cname, dnp->rname}) {
    auto& v = drives_by_name[name];
    // Catches a cname equal to the rname, which would otherwise list the drive twice under one
    // name.
    if (std::find(v.begin(), v.end(), dnp) != v.end()) continue;
    // With drives numbered 3 and 7 listed, number 5 goes between them, so drive_find_by_name still
    // returns the oldest.
    auto at = v.begin();
    while (at != v.end() && drive_order[*at] < drive_order[dnp]) ++at;
    v.insert(at, dnp);
  }
}

// The index removals read drivekey, cname and rname, so they must come before drive_clear frees
// them.
void drive_destroy(mddrivename_t* dnp) {
  ++frees;
  mddrivenamelist_t* e = drives.unlink(dnp, [](mddrivenamelist_t* x) { return x->drivenamep; });
  drives.index_remove(dnp->drivekey, dnp);
  name_index_remove(dnp->cname, dnp);
  name_index_remove(dnp->rname, dnp);
  drive_order.erase(dnp);
  drive_clear(dnp);
  Free(dnp);
  Free(e);
}

// Visits drives in creation order until fn returns true. The next link is read after fn returns,
// so fn must not destroy the drive it is given.
void drive_each(const std::function<bool(mddrivename_t*)>& fn) {
  for (mddrivenamelist_t* e = drives.head; e != nullptr; e = e->next)
    if (fn(e->drivenamep)) return;
}

void drive_flush() {
  ++frees;
  while (drives.head != nullptr) {
    mddrivenamelist_t* e = drives.head;
    drives.head = e->next;
    drive_clear(e->drivenamep);
    Free(e->drivenamep);
    Free(e);
  }
  // tail still points into the last freed element here, or the next append would write there.
  drives.tail = &drives.head;
  drives.index.clear();
  drives_by_name.clear();
  drive_order.clear();
}

mdname_t* fast_find(const std::string& bname) {
  const auto* v = fast.lookup(bname);
  return v != nullptr && !v->empty() ? v->front() : nullptr;
}

// Each fast name gets a private drive record with a single slot, which is not entered in drives.
// The returned pointer is that slot, so it lives exactly as long as its drive record.
mdname_t* fast_append(const std::string& bname) {
  auto* dnp = static_cast<mddrivename_t*>(Zalloc(sizeof(mddrivename_t)));
  dnp->side_names_key = MD_NOKEY;
  drive_alloc_slots(dnp, 1);
  mdname_t* np = &dnp->parts.parts_val[0];
  np->bname = Strdup(bname.c_str());
  auto* e = static_cast<mdnamelist_t*>(Zalloc(sizeof(mdnamelist_t)));
  e->namep = np;
  fast.append(e);
  fast.index_add(bname, np);
  return np;
}

void fast_destroy(mdname_t* np) {
  ++frees;
  mdnamelist_t* e = fast.unlink(np, [](mdnamelist_t* x) { return x->namep; });
  // Finds the entry through bname, which must therefore still be the name given to fast_append.
  fast.index_remove(or_empty(np->bname), np);
  // Read before drive_clear, which frees the slot array that np lies in.
  mddrivename_t* dnp = np->drivenamep;
  drive_clear(dnp);
  Free(dnp);
  Free(e);
}

void fast_each(const std::function<bool(mdname_t*)>& fn) {
  for (mdnamelist_t* e = fast.head; e != nullptr; e = e->next)
    if (fn(e->namep)) return;
}

void fast_flush() {
  ++frees;
  while (fast.head != nullptr) {
    mdnamelist_t* e = fast.head;
    fast.head = e->next;
    mddrivename_t* dnp = e->namep->drivenamep;
    drive_clear(dnp);
    Free(dnp);
    Free(e);
  }
  fast.tail = &fast.head;
  fast.index.clear();
}

mdhspname_t* pool_find(const std::string& name) {
  const auto* v = pools.lookup(name);
  return v != nullptr && !v->empty() ? v->front() : nullptr;
}

// A second pool of the same name is listed too, but pool_find keeps returning the first.
mdhspname_t* pool_append(const std::string& name, hsp_t hsp) {
  auto* hspnp = static_cast<mdhspname_t*>(Zalloc(sizeof(mdhspname_t)));
  hspnp->hspname = Strdup(name.c_str());
  hspnp->hsp = hsp;
  auto* e = static_cast<mdhspnamelist_t*>(Zalloc(sizeof(mdhspnamelist_t)));
  e->hspnamep = hspnp;
  pools.append(e);
  pools.index_add(name, hspnp);
  return hspnp;
}

void pool_each(const std::function<bool(mdhspname_t*)>& fn) {
  for (mdhspnamelist_t* e = pools.head; e != nullptr; e = e->next)
    if (fn(e->hspnamep)) return;
}

// Leaves frees unchanged, so metanames_freed does not tell about pool records.
void pool_flush() {
  while (pools.head != nullptr) {
    mdhspnamelist_t* e = pools.head;
    pools.head = e->next;
    meta_invalidate_hsp(e->hspnamep);
    Free(e->hspnamep->hspname);
    Free(e->hspnamep);
    Free(e);
  }
  pools.tail = &pools.head;
  pools.index.clear();
}

}  // namespace mdnames

// Note the value when keeping a name record and compare it before use. A flush raises it even if
// the cache was empty, so a change means look the name up again, not that this record was freed.
extern "C" uint64_t metanames_freed(void) { return mdnames::frees; }
