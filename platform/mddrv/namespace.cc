// The stand-in driver's device-name space and unit module look-up.
#include "namespace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>

#include "mddrv_ctl.h"
#include <metadisk.h>
#include "set_cache.h"
#include "setdata.h"
#include "simdev.h"
#include "state.h"
#include "unit_store.h"

namespace mddrv {

// The set's section of its name space.
const char kNamesSection[] = "names";

namespace {

constexpr uint32_t kAnySide = 0xffffffffU;

int refuse(int err) {
  errno = err;
  return -1;
}

// The driver's refusals travel in the request's error record: class, code
// and arm; the library fills in the strings.
int sys_error(md_error_t* ep, int err) {
  ep->errclass = MDEC_SYS;
  ep->info.sys_error.errnum = err;
  return 0;
}

// Major numbers of the drivers whose devices can be named.
bool major_of_driver(const std::string& drv, uint32_t& major) {
  if (drv == "simdisk" || drv == "did") major = MDSIM_DISK_MAJOR;
  else if (drv == "md") major = MDSIM_MD_MAJOR;
  else return false;
  return true;
}

// Device paths are stored with every byte outside printable ASCII, blanks
// and "%" written as %XX.
std::string encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c > ' ' && c < 0x7f && c != '%') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

bool decode(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    unsigned long v = 0;
    if (i + 2 >= s.size() || !parse_number("0x" + s.substr(i + 1, 2), 0xff, v)) return false;
    out += static_cast<char>(v);
    i += 2;
  }
  return true;
}

// One line per entry: "side key drvnm major minor devname".
bool parse_name_line(const std::string& line, NameEntry& e) {
  auto w = split_words(line);
  unsigned long v[5];
  if (w.size() != 6) return false;
  for (int i : {0, 1, 3, 4})
    if (!parse_number(w[static_cast<size_t>(i)], 0xffffffffUL, v[i])) return false;
  e.side = static_cast<uint32_t>(v[0]);
  e.key = static_cast<uint32_t>(v[1]);
  e.drvnm = w[2];
  e.major = static_cast<uint32_t>(v[3]);
  e.minor = static_cast<uint32_t>(v[4]);
  return decode(w[5], e.devname);
}

// The entries of lines this process parsed: a request adds or removes an
// entry or two, so the others are not parsed again. A line's entry is the
// same whatever the state, so the memo is never stale; it is dropped when
// it holds far more lines than the name spaces do.
std::unordered_map<std::string, NameEntry>& name_memo() {
  static auto* m = new std::unordered_map<std::string, NameEntry>;
  return *m;
}

// A line's entry through the memo (kept to a few times the lines of the set
// last read); nullptr when the line is damaged.
const NameEntry* memo_entry(const std::string& line) {
  auto& memo = name_memo();
  auto hit = memo.find(line);
  if (hit == memo.end()) {
    NameEntry e;
    if (!parse_name_line(line, e)) return nullptr;
    hit = memo.emplace(line, std::move(e)).first;
  }
  return &hit->second;
}

bool parse_names(uint32_t setno, const std::vector<std::string>& lines, std::vector<NameEntry>& out) {
  out.clear();
  out.reserve(lines.size());
  auto& memo = name_memo();
  if (memo.size() > 4 * lines.size() + 4096) memo.clear();
  for (const auto& line : lines) {
    const NameEntry* e = memo_entry(line);
    if (e == nullptr) return false;
    out.push_back(*e);
    out.back().setno = setno;
  }
  return true;
}

std::string name_line(const NameEntry& e) {
  return std::to_string(e.side) + " " + std::to_string(e.key) + " " + e.drvnm + " " + std::to_string(e.major) + " " +
         std::to_string(e.minor) + " " + encode(e.devname);
}

bool same_entry(const NameEntry& a, const NameEntry& b) {
  return a.side == b.side && a.key == b.key && a.major == b.major && a.minor == b.minor && a.drvnm == b.drvnm &&
         a.devname == b.devname;
}

// The entries as lines, ordered by key and side. A request adds or removes
// an entry or two: the line of an entry that was in before (the same
// fields, found through the memo of what each line says) is taken as it
// is, the others are written.
std::vector<std::string> name_lines(std::vector<NameEntry>& entries, const std::vector<std::string>& before = {}) {
  auto order = [](const NameEntry& a, const NameEntry& b) { return std::tie(a.key, a.side) < std::tie(b.key, b.side); };
  std::sort(entries.begin(), entries.end(), order);
  auto& memo = name_memo();
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  size_t at = 0;
  for (const auto& e : entries) {
    const std::string* reuse = nullptr;
    // Both are in the same order; old lines before this entry are passed.
    for (; at < before.size(); ++at) {
      auto hit = memo.find(before[at]);
      if (hit == memo.end() || order(hit->second, e)) continue;
      if (same_entry(hit->second, e)) reuse = &before[at++];
      break;
    }
    if (reuse != nullptr) {
      lines.push_back(*reuse);
      continue;
    }
    // A line written here is known to the memo: the next change finds it.
    lines.push_back(name_line(e));
    memo.emplace(lines.back(), e);
  }
  return lines;
}

// The replica error that answers a request, in the request's error record.
template <typename P>
int mddb_error(P* p, md_mddb_errno_t code) {
  p->mde.errclass = MDEC_MDDB;
  p->mde.info.mddb_error.errnum = code;
  p->mde.info.mddb_error.mnum = static_cast<minor_t>(-1);
  p->mde.info.mddb_error.setno = p->setno;
  p->mde.info.mddb_error.size = 0;
  return 0;
}

// The entries a change of this process committed for each set, sorted as
// their lines, with the lines they were committed as: while the set's
// section is still those lines, a read looks at them instead of parsing.
struct KeptNames {
  mddb::Lines lines;
  std::vector<NameEntry> entries;
};
std::map<uint32_t, KeptNames>& kept_names() {
  static auto* k = new std::map<uint32_t, KeptNames>;
  return *k;
}

// The kept entries into out when the set's section is still their lines.
bool take_kept_names(SetData& data, uint32_t setno, std::vector<NameEntry>& out) {
  auto k = kept_names().find(setno);
  if (k == kept_names().end() || &k->second.lines.lines() != &data.section(setno, kNamesSection)) return false;
  out = std::move(k->second.entries);
  kept_names().erase(k);
  return true;
}

// One set's name space under the driver lock: the request's answer comes
// from the function given the entries; a change is committed with the set's
// database (or its node-local state) before the answer stands.
template <typename P, typename Fn>
int with_names(P* p, bool change, Fn&& fn) {
  SetData data;
  if (data.error()) return refuse(data.error());
  int rc = 0;
  bool committed = false;
  std::vector<NameEntry> entries;
  if (int code = data.refusal(p->setno, change)) {
    rc = mddb_error(p, static_cast<md_mddb_errno_t>(code));
  } else if (!take_kept_names(data, p->setno, entries) &&
             !parse_names(p->setno, data.section(p->setno, kNamesSection), entries)) {
    rc = refuse(EIO);
  } else {
    bool changed = false;
    rc = fn(entries, changed);
    if (rc == 0 && changed) {
      if (int crc = data.commit(p->setno, {{kNamesSection, name_lines(entries, data.section(p->setno, kNamesSection))}}))
        rc = crc == ENOSPC ? mddb_error(p, MDE_DB_FULL) : refuse(crc);
      else
        committed = true;
    }
  }
  int err = errno;
  kept_names().erase(p->setno);
  if (int src = data.save()) return refuse(src);
  if (committed) kept_names()[p->setno] = KeptNames{data.section_lines(p->setno, kNamesSection), std::move(entries)};
  errno = err;
  return rc;
}

// One set's name space for a request that only reads it, from the
// process's copy (set_cache.h); null with rc set when it cannot be read.
SetCache<std::vector<NameEntry>>& names_cache() {
  static auto* c = new SetCache<std::vector<NameEntry>>;
  return *c;
}

const std::vector<NameEntry>* names_for_read(mdnm_params_t* p, int& rc) {
  SetCache<std::vector<NameEntry>>& cache = names_cache();
  return cache.get(p->setno, &p->mde, rc, [](SetData& data, uint32_t setno, std::vector<NameEntry>& out) {
    return parse_names(setno, data.section(setno, kNamesSection), out);
  });
}

// The set's units with their modules, from its units section.
bool parse_units(const std::vector<std::string>& lines, std::map<uint32_t, std::string>& out) {
  SetUnits units;
  out.clear();
  if (!parse_set_units(lines, {}, units)) return false;
  for (const auto& [u, unit] : units.units) out[u] = unit.module;
  return true;
}

bool side_matches(uint32_t wanted, uint32_t side) { return wanted == kAnySide || wanted == side; }

// The set must be one the driver's limits allow.
bool set_in_range(uint32_t setno) {
  Limits l;
  return read_limits(l) == 0 && setno < l.sets;
}

std::string field_string(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void fill_out(mdnm_params_t* p, const NameEntry& e, size_t bufsize) {
  std::memset(p->drvnm, 0, sizeof p->drvnm);
  std::memcpy(p->drvnm, e.drvnm.data(), std::min(e.drvnm.size(), sizeof p->drvnm - 1));
  p->major = e.major;
  p->mnum = e.minor;
  char* buf = reinterpret_cast<char*>(static_cast<uintptr_t>(p->devname));
  std::snprintf(buf, bufsize, "%s", e.devname.c_str());
}

// The entry a block names, checked: 0, or the request's answer (-1 with
// errno, or 0 with ENXIO in ep for a driver whose devices have no names).
int entry_of(const mdnm_params_t* p, set_t setno, md_error_t* ep, NameEntry& e, bool& ok) {
  ok = false;
  std::string drv = field_string(p->drvnm, sizeof p->drvnm);
  const char* name = reinterpret_cast<const char*>(static_cast<uintptr_t>(p->devname));
  // The name comes with its length, NUL included; nothing past it is read.
  if (name == nullptr || drv.empty() || drv.size() >= sizeof p->drvnm || p->devname_len < 2 ||
      p->devname_len > MD_NM_NAMEBUF || name[p->devname_len - 1] != '\0' ||
      strnlen(name, p->devname_len) != p->devname_len - 1 || p->side == kAnySide)
    return refuse(EINVAL);
  e.setno = setno;
  e.side = p->side;
  e.drvnm = drv;
  e.minor = p->mnum;
  e.devname = name;
  if (!set_in_range(e.setno)) return refuse(EINVAL);
  if (!major_of_driver(drv, e.major)) return sys_error(ep, ENXIO);
  ok = true;
  return 0;
}

// Stores the entries under key (0: the next free one): all or none. The
// key used goes to key_out once they are in.
template <typename P>
int add_entries(P* p, std::vector<NameEntry> added, mdkey_t key, mdkey_t& key_out) {
  uint32_t used = 0;
  int rc = with_names(p, true, [&](std::vector<NameEntry>& entries, bool& changed) {
    uint32_t max_key = 0;
    for (const auto& o : entries) {
      max_key = std::max(max_key, o.key);
      if (key == 0) continue;
      for (const auto& e : added)
        if (o.key == key && o.side == e.side) return sys_error(&p->mde, EEXIST);
    }
    if (entries.size() + added.size() > kMaxNamesPerSet || (key == 0 && max_key >= 0x7fffffffU))
      return mddb_error(p, MDE_DB_FULL);
    used = key != 0 ? key : max_key + 1;
    for (auto& e : added) {
      e.key = used;
      entries.push_back(std::move(e));
    }
    changed = true;
    return 0;
  });
  // The key is the caller's once the entries are stored.
  if (rc == 0 && p->mde.errclass == MDEC_VOID && used != 0) key_out = used;
  return rc;
}

// Runs fn(entries) on the set's name space for a request that only reads
// it; answers as names_for_read (0, fn not run when a replica error is in
// the request's error record, or -1 with errno).
template <typename Fn>
int visit_names(mdnm_params_t* p, Fn&& fn) {
  if (const std::vector<NameEntry>* entries = names_cache().peek(p->setno)) return fn(*entries);
  {
    SetData data;
    auto k = kept_names().find(p->setno);
    bool kept = !data.error() && data.refusal(p->setno, false) == 0 && data.settled(p->setno) &&
                k != kept_names().end() && &k->second.lines.lines() == &data.section(p->setno, kNamesSection);
    int rc = kept ? fn(k->second.entries) : 0;
    if (int src = data.save()) return refuse(src);
    if (kept) return rc;
  }
  int rc = 0;
  const std::vector<NameEntry>* entries = names_for_read(p, rc);
  return entries == nullptr ? rc : fn(*entries);
}

int add_name_entry(mdnm_params_t* p) {
  NameEntry e;
  bool ok = false;
  int rc = entry_of(p, p->setno, &p->mde, e, ok);
  if (!ok) return rc;
  return add_entries(p, {e}, p->key, p->key);
}

int add_side_entries(mdnm_sides_params_t* p) {
  if (p->count == 0 || p->count > MD_MAX_SIDES || p->entries == 0) return refuse(EINVAL);
  const auto* blocks = reinterpret_cast<const mdnm_params_t*>(static_cast<uintptr_t>(p->entries));
  std::vector<NameEntry> added;
  for (uint32_t i = 0; i < p->count; ++i) {
    NameEntry e;
    bool ok = false;
    int rc = entry_of(&blocks[i], p->setno, &p->mde, e, ok);
    if (!ok) return rc;
    for (const auto& o : added)
      if (o.side == e.side) return refuse(EINVAL);
    added.push_back(std::move(e));
  }
  return add_entries(p, std::move(added), p->key, p->key);
}

int get_name_entry(mdnm_params_t* p) {
  if (p->devname == 0) return refuse(EINVAL);
  size_t bufsize = p->devname_len != 0 ? std::min<size_t>(p->devname_len, MD_NM_NAMEBUF) : MD_NM_NAMEBUF;
  return visit_names(p, [&](const std::vector<NameEntry>& entries) {
    for (const auto& e : entries) {
      if (!side_matches(p->side, e.side)) continue;
      if (p->key != 0 ? e.key != p->key : (e.major != p->major || e.minor != p->mnum)) continue;
      if (e.devname.size() >= bufsize) return refuse(ENAMETOOLONG);
      fill_out(p, e, bufsize);
      if (p->key == 0) p->retkey = e.key;
      return 0;
    }
    return sys_error(&p->mde, ENOENT);
  });
}

int remove_name_entry(mdnm_params_t* p) {
  if (p->side == kAnySide || p->key == 0) return refuse(EINVAL);
  return with_names(p, true, [&](std::vector<NameEntry>& entries, bool& changed) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const NameEntry& e) { return e.side == p->side && e.key == p->key; });
    if (it == entries.end()) return sys_error(&p->mde, ENOENT);
    entries.erase(it);
    changed = true;
    return 0;
  });
}

int next_key(mdnm_params_t* p) {
  return visit_names(p, [&](const std::vector<NameEntry>& entries) {
    uint32_t next = 0;
    for (const auto& e : entries)
      if (side_matches(p->side, e.side) && e.key > p->key && (next == 0 || e.key < next)) next = e.key;
    p->key = next;
    return 0;
  });
}

}  // namespace

int name_request(const Request& r, void* data) {
  auto* p = static_cast<mdnm_params_t*>(data);
  switch (r.code) {
    case MD_IOC_ADD_NAME: return add_name_entry(p);
    case MD_IOC_GET_NAME: return get_name_entry(p);
    case MD_IOC_REMOVE_NAME: return remove_name_entry(p);
    case MD_IOC_NEXT_KEY: return next_key(p);
    case MD_IOC_ADD_NAMES: return add_side_entries(static_cast<mdnm_sides_params_t*>(data));
    default: return refuse(ENOTTY);
  }
}

int read_names(std::vector<NameEntry>& out) {
  out.clear();
  SetData data;
  if (data.error()) return data.error();
  for (uint32_t setno : data.set_numbers()) {
    std::vector<NameEntry> entries;
    if (!parse_names(setno, data.section(setno, kNamesSection), entries)) return EIO;
    out.insert(out.end(), entries.begin(), entries.end());
  }
  return data.save();
}

int get_module(void* data) {
  auto* p = static_cast<md_i_get_module_t*>(data);
  std::string module;
  // Asked for every unit a listing names: from the process's copy of the units.
  int rc = visit_units(&p->mde, MD_MIN2SET(p->mnum), [&](const SetUnits& units) {
    auto it = units.units.find(MD_MIN2UNIT(p->mnum));
    if (it != units.units.end()) module = it->second.module;
  });
  if (rc != 0 || p->mde.errclass != MDEC_VOID) return rc;
  if (module.empty()) {
    p->mde.errclass = MDEC_MD;
    p->mde.info.md_error.errnum = MDE_MD_NOT_SETUP;
    p->mde.info.md_error.mnum = p->mnum;
    return 0;
  }
  std::memset(p->md_driver.md_driver, 0, sizeof p->md_driver.md_driver);
  std::memcpy(p->md_driver.md_driver, module.data(), std::min(module.size(), sizeof p->md_driver.md_driver - 1));
  return 0;
}

int set_unit_module(uint32_t mnum, const std::string& module) {
  if (module.size() >= MD_DRIVERNAMELEN || module.find_first_of(" \t\n") != std::string::npos ||
      MD_MIN2SET(mnum) >= kMaxSetsLimit)
    return EINVAL;
  uint32_t setno = MD_MIN2SET(mnum), unit = MD_MIN2UNIT(mnum);
  SetData sets;
  if (sets.error()) return sets.error();
  SetUnits units;
  if (!parse_set_units(sets.section(setno, kUnitsSection), sets.section(setno, kPoolsSection), units)) {
    sets.save();
    return EIO;
  }
  // A unit given by hand has a module and no record.
  if (module.empty()) units.units.erase(unit);
  else units.units[unit] = Unit{module, {}};
  int rc = sets.commit(setno, {{kUnitsSection, unit_lines(units)}});
  if (rc == 0) rc = module.empty() ? remove_unit_device_files(setno, unit) : make_unit_device_files(setno, unit);
  int src = sets.save();
  return rc != 0 ? rc : src;
}

namespace {

// The entry of key among the lines, each line checked as parse_names checks
// it but none copied: a create asks this for every component. False when a
// line is damaged; else found tells whether the key is there.
bool find_key(const std::vector<std::string>& lines, uint32_t key, bool& found, NameEntry& entry) {
  auto& memo = name_memo();
  if (memo.size() > 4 * lines.size() + 4096) memo.clear();
  found = false;
  for (const auto& line : lines) {
    const NameEntry* e = memo_entry(line);
    if (e == nullptr) return false;
    if (!found && e->key == key) {
      found = true;
      entry = *e;
    }
  }
  return true;
}

}  // namespace

bool names_have_key(const std::vector<std::string>& names_section, uint32_t key) {
  bool found = false;
  NameEntry e;
  return find_key(names_section, key, found, e) && found;
}

bool key_device(const std::vector<std::string>& names_section, uint32_t key, uint32_t& dev) {
  bool found = false;
  NameEntry e;
  if (!find_key(names_section, key, found, e) || !found) return false;
  dev = MD_MAKEDEV(e.major, e.minor);
  return true;
}

std::vector<uint32_t> unit_numbers(const mddb::Sections& sections) {
  std::map<uint32_t, std::string> units;
  std::vector<uint32_t> out;
  auto it = sections.find(kUnitsSection);
  if (it == sections.end() || !parse_units(it->second, units)) return out;
  for (const auto& [u, m] : units) out.push_back(u);
  return out;
}

}  // namespace mddrv
