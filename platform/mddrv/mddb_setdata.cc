// Sections and memory of the sets, in their databases or node-local.
#include "setdata.h"

#include <cerrno>

#include <metadisk.h>

namespace mddrv {

// Takes the state lock exclusively and holds it as long as the object lives, so no other process
// changes the sets between load and save. error_ keeps the first failure; without the lock nothing
// is loaded.
SetData::SetData() : lock_(true) {
  error_ = lock_.error();
  if (error_ == 0) error_ = mddb::load_sets(sets_);
}

mddb::SetDb* SetData::find(uint32_t setno) {
  auto it = sets_.find(setno);
  if (it == sets_.end()) return nullptr;
  // Bringing a set in can alter it, so even a plain lookup may leave something for save() to
  // write.
  if (mddb::bring_in(sets_, it->second)) changed_ = true;
  return &it->second;
}

mddb::SetDb& SetData::entry(uint32_t setno) {
  if (mddb::SetDb* db = find(setno)) return *db;
  // The new entry does not know its own key, so setno is filled in here.
  mddb::SetDb& db = sets_[setno];
  db.setno = setno;
  return db;
}

bool SetData::replicated(uint32_t setno) {
  mddb::SetDb* db = find(setno);
  return db != nullptr && mddb::replicated(*db);
}

int SetData::refusal(uint32_t setno, bool change) {
  mddb::SetDb* db = find(setno);
  if (db == nullptr || !mddb::replicated(*db)) return 0;
  if (db->lost) return MDE_DB_STALE;
  // Reads still pass on a stale set or one with no usable replica; a lost set refuses both.
  if (change && (db->stale || mddb::usable(*db) == 0)) return MDE_DB_STALE;
  return 0;
}

bool SetData::settled(uint32_t setno) {
  mddb::SetDb* db = find(setno);
  return db == nullptr || (db->pending.empty() && !db->committing);
}

namespace {
const std::vector<std::string>& no_lines() {
  // Never freed, so references to it stay valid.
  static const auto* none = new std::vector<std::string>;
  return *none;
}
}  // namespace

const std::vector<std::string>& SetData::section(uint32_t setno, const std::string& name) {
  mddb::SetDb* db = find(setno);
  if (db == nullptr) return no_lines();
  auto it = db->sections.find(name);
  return it == db->sections.end() ? no_lines() : it->second.lines();
}

mddb::Lines SetData::section_lines(uint32_t setno, const std::string& name) {
  mddb::SetDb* db = find(setno);
  if (db == nullptr) return {};
  auto it = db->sections.find(name);
  return it == db->sections.end() ? mddb::Lines{} : it->second;
}

const std::vector<std::string>& SetData::memory(uint32_t setno, const std::string& name) {
  mddb::SetDb* db = find(setno);
  if (db == nullptr) return no_lines();
  auto it = db->memory.find(name);
  return it == db->memory.end() ? no_lines() : it->second.lines();
}

void SetData::set_memory(uint32_t setno, const std::string& name, const std::vector<std::string>& lines) {
  mddb::SetDb& db = entry(setno);
  if (lines.empty()) db.memory.erase(name);
  else db.memory[name] = lines;
  changed_ = true;
}

// Merges by name: {a: [x], b: []} replaces a, removes b and leaves c as it was.
int SetData::commit(uint32_t setno, const mddb::Sections& sections) {
  mddb::SetDb& db = entry(setno);
  mddb::Sections next = db.sections;
  for (const auto& [name, lines] : sections) {
    if (lines.empty()) next.erase(name);
    else next[name] = lines;
  }
  changed_ = true;
  if (!mddb::replicated(db)) {
    db.sections = std::move(next);
    return 0;
  }
  // mddb::commit works on the set in place, so the old sections are kept aside and put back on
  // failure; only the sections are rolled back.
  mddb::Sections before = std::move(db.sections);
  db.sections = std::move(next);
  int rc = mddb::commit(sets_, db, true);
  // Committed only when a replica took the image.
  if (rc == 0 && mddb::usable(db) == 0) rc = EIO;
  if (rc != 0) db.sections = std::move(before);
  return rc;
}

std::vector<uint32_t> SetData::set_numbers() const {
  std::vector<uint32_t> out;
  for (const auto& [setno, db] : sets_) out.push_back(setno);
  return out;
}

// Memory and node-local sections reach the state file only here.
int SetData::save() {
  if (!changed_) return 0;
  changed_ = false;
  return mddb::save_sets(sets_);
}

}  // namespace mddrv
