// Text form of the sets' databases: the in-core state file and the images
// written to the replicas share one line format,
//   set  <setno> <setname> <ctime-sec> <ctime-usec>
//   rep  <drvnm> <mnum> <devt> <blk> <nblks> <flags> <path>
//   side <side> <mnum> <drvnm> <path>          (of the rep line before it)
//   sec  <name> <line>                         (one per line of a section)
// and the state file adds, per set,
//   core <setno> <loaded> <stale> <gen> <lost> <committing>
//   loc  <drvnm> <mnum> <devt> <blk> <nblks> <flags> <path>   (locations not yet loaded)
//   mem  <name> <line>                         (the driver's memory)
// and to each rep line the image slot of the replica's current image, +1.
// State files written before these fields existed still read.
// Text fields are escaped so that any byte survives a field of its own.
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "mddb_model.h"
#include "state.h"

namespace mddrv::mddb {
namespace {

const char kKind[] = "mddb";
constexpr int kVersion = 1;

// "=" then the text with blanks, controls, "%" and bytes above 0x7e as %XX.
std::string esc(const std::string& s) {
  std::string out = "=";
  for (unsigned char c : s) {
    if (c <= 0x20 || c == '%' || c >= 0x7f) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unesc(const std::string& w, std::string& out) {
  if (w.empty() || w[0] != '=') return false;
  out.clear();
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] != '%') {
      out += w[i];
      continue;
    }
    if (i + 2 >= w.size()) return false;
    int hi = hex_digit(w[i + 1]), lo = hex_digit(w[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool num(const std::string& w, unsigned long max, unsigned long& out) { return parse_number(w, max, out); }

bool snum(const std::string& w, int32_t& out) {
  // Signed 32-bit values are kept as their unsigned pattern.
  unsigned long v = 0;
  if (!parse_number(w, 0xffffffffUL, v)) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

std::string u(unsigned long v) { return std::to_string(v); }
std::string s32(int32_t v) { return std::to_string(static_cast<uint32_t>(v)); }

// The slot is this node's knowledge of the disk, so only the state file has it.
std::string rep_line(const Replica& r, bool state) {
  std::string line = "rep";
  for (const std::string& w : {esc(r.drvnm), u(r.mnum), u(r.devt), s32(r.blk), s32(r.nblks), u(r.flags), esc(r.path)})
    line.append(" ").append(w);
  if (state) line.append(" ").append(u(static_cast<unsigned long>(r.slot + 1)));
  return line;
}

bool parse_rep(const std::vector<std::string>& w, size_t at, Replica& r) {
  unsigned long mnum = 0, devt = 0, flags = 0, slot = 0;
  if ((w.size() != at + 7 && w.size() != at + 8) || !unesc(w[at], r.drvnm) || !num(w[at + 1], 0xffffffffUL, mnum) ||
      !num(w[at + 2], 0xffffffffUL, devt) || !snum(w[at + 3], r.blk) || !snum(w[at + 4], r.nblks) ||
      !num(w[at + 5], 0xffffffffUL, flags) || !unesc(w[at + 6], r.path) ||
      (w.size() == at + 8 && !num(w[at + 7], 2, slot)))
    return false;
  r.mnum = static_cast<uint32_t>(mnum);
  r.devt = static_cast<uint32_t>(devt);
  r.flags = static_cast<uint32_t>(flags);
  r.slot = static_cast<int>(slot) - 1;
  return true;
}

void append_section_lines(const char* kind, const Sections& sections, std::vector<std::string>& lines) {
  for (const auto& [name, body] : sections)
    for (const auto& l : body) lines.push_back(std::string(kind) + " " + esc(name) + " " + esc(l));
}

void append_db_lines(const SetDb& db, std::vector<std::string>& lines, bool state) {
  lines.push_back("set " + u(db.setno) + " " + esc(db.setname) + " " + s32(db.ctime[0]) + " " + s32(db.ctime[1]));
  for (const Replica& r : db.replicas) {
    lines.push_back(rep_line(r, state));
    for (const SideName& s : r.sides)
      lines.push_back("side " + u(s.side) + " " + u(s.mnum) + " " + esc(s.drvnm) + " " + esc(s.path));
  }
  append_section_lines("sec", db.sections, lines);
}

bool parse_section_line(const std::vector<std::string>& w, Sections& sections) {
  std::string name, line;
  if (w.size() != 3 || !unesc(w[1], name) || !unesc(w[2], line)) return false;
  sections[name].push_back(line);
  return true;
}

// Parses one line of the shared format into the set it belongs to.
bool parse_db_line(const std::vector<std::string>& w, SetDb& db) {
  if (w[0] == "set") {
    unsigned long setno = 0;
    return w.size() == 5 && num(w[1], 0xffffffffUL, setno) && unesc(w[2], db.setname) && snum(w[3], db.ctime[0]) &&
           snum(w[4], db.ctime[1]) && (db.setno = static_cast<uint32_t>(setno), true);
  }
  if (w[0] == "rep") {
    Replica r;
    if (!parse_rep(w, 1, r)) return false;
    db.replicas.push_back(r);
    return true;
  }
  if (w[0] == "side") {
    SideName s;
    unsigned long side = 0, mnum = 0;
    if (db.replicas.empty() || w.size() != 5 || !num(w[1], 0xffffffffUL, side) || !num(w[2], 0xffffffffUL, mnum) ||
        !unesc(w[3], s.drvnm) || !unesc(w[4], s.path))
      return false;
    s.side = static_cast<uint32_t>(side);
    s.mnum = static_cast<uint32_t>(mnum);
    db.replicas.back().sides.push_back(s);
    return true;
  }
  if (w[0] == "sec") return parse_section_line(w, db.sections);
  return false;
}

// A set that was being committed is read again from its replicas.
void recover_cut_commit(SetDb& db) {
  if (!db.committing) return;
  for (const Replica& r : db.replicas) db.pending.push_back(r);
  db.replicas.clear();
  db.loaded = false;
  db.committing = false;
}

}  // namespace

std::string encode_image(const SetDb& db) {
  std::vector<std::string> lines;
  append_db_lines(db, lines, false);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

bool decode_image(const std::string& text, SetDb& db) {
  db.replicas.clear();
  db.sections.clear();
  std::istringstream in(text);
  std::string line;
  bool have_set = false;
  while (std::getline(in, line)) {
    auto w = split_words(line);
    if (w.empty() || !parse_db_line(w, db)) return false;
    have_set = have_set || w[0] == "set";
  }
  return have_set;
}

namespace {

// The sets as this process last read or wrote them, with the version of the
// state file they are: while the file is that version (it is replaced, never
// written in place, and held open so that no later file can have its
// identity) they are answered without reading and parsing it again. Every
// caller holds the driver lock, so no writer comes between a read and the
// version taken.
struct Known {
  StateVersion version;
  Sets sets;
  bool valid = false;
};
Known& known() {
  static Known* k = new Known;
  return *k;
}

void remember(const Sets& sets) {
  Known& k = known();
  k.valid = false;
  // A commit cut short is put right by the next reader: never answered
  // from memory.
  for (const auto& [setno, db] : sets)
    if (db.committing) return;
  if (!k.version.take(kKind)) return;
  k.sets = sets;
  k.valid = true;
}

int parse_sets(Sets& sets) {
  sets.clear();
  std::vector<std::string> lines;
  int rc = read_state(kKind, kVersion, lines);
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  SetDb* cur = nullptr;
  for (const auto& line : lines) {
    auto w = split_words(line);
    if (w.empty()) return EIO;
    unsigned long setno = 0;
    if (w[0] == "core") {
      unsigned long loaded = 0, stale = 0, gen = 0, lost = 0, committing = 0;
      if ((w.size() != 5 && w.size() != 7) || !num(w[1], 0xffffffffUL, setno) || !num(w[2], 1, loaded) ||
          !num(w[3], 1, stale) || !num(w[4], ~0UL, gen) ||
          (w.size() == 7 && (!num(w[5], 1, lost) || !num(w[6], 1, committing))))
        return EIO;
      cur = &sets[static_cast<uint32_t>(setno)];
      cur->setno = static_cast<uint32_t>(setno);
      cur->loaded = loaded != 0;
      cur->stale = stale != 0;
      cur->gen = gen;
      cur->lost = lost != 0;
      cur->committing = committing != 0;
      continue;
    }
    if (cur == nullptr) return EIO;
    if (w[0] == "med") {
      MedHost m;
      unsigned long addr = 0;
      if (w.size() != 3 || !num(w[1], 0xffffffffUL, addr) || !unesc(w[2], m.name)) return EIO;
      m.addr = static_cast<uint32_t>(addr);
      cur->meds.push_back(m);
      continue;
    }
    if (w[0] == "loc") {
      Replica r;
      if (!parse_rep(w, 1, r)) return EIO;
      cur->pending.push_back(r);
      continue;
    }
    if (w[0] == "mem") {
      if (!parse_section_line(w, cur->memory)) return EIO;
      continue;
    }
    if (!parse_db_line(w, *cur)) return EIO;
  }
  for (auto& [setno, db] : sets) recover_cut_commit(db);
  return 0;
}

}  // namespace

int load_sets(Sets& sets) {
  Known& k = known();
  if (k.valid && k.version.current(kKind)) {
    sets = k.sets;
    return 0;
  }
  k.valid = false;
  int rc = parse_sets(sets);
  if (rc == 0 && !sets.empty()) remember(sets);
  return rc;
}

int save_sets(const Sets& sets) {
  std::vector<std::string> lines;
  for (const auto& [setno, db] : sets) {
    lines.push_back("core " + u(setno) + " " + u(db.loaded) + " " + u(db.stale) + " " + u(db.gen) + " " +
                    u(db.lost) + " " + u(db.committing));
    for (const MedHost& m : db.meds) lines.push_back("med " + u(m.addr) + " " + esc(m.name));
    append_db_lines(db, lines, true);
    for (const Replica& r : db.pending) lines.push_back("loc " + rep_line(r, true).substr(4));
    append_section_lines("mem", db.memory, lines);
  }
  known().valid = false;
  if (lines.empty()) return remove_state(kKind);
  int rc = write_state(kKind, kVersion, lines);
  if (rc == 0) remember(sets);
  return rc;
}

}  // namespace mddrv::mddb
