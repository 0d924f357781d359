// Text form of the sets' databases: the in-core state file (with its
// journal, mddb_journal.cc) and the images written to the replicas share
// one line format,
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
#include <cstring>

#include "mddb_lines.h"
#include "mddb_model.h"
#include "state.h"

namespace mddrv::mddb {
namespace lines {

// Runs of plain bytes go out whole: records are long and mostly plain.
std::string esc(const std::string& s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 1);
  out += '=';
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c > 0x20 && c != '%' && c < 0x7f) continue;
    out.append(s, plain, i - plain);
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xf];
    plain = i + 1;
  }
  out.append(s, plain, std::string::npos);
  return out;
}

}  // namespace lines

namespace {

using lines::esc;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool lines::unesc(const std::string& w, std::string& out) {
  if (w.empty() || w[0] != '=') return false;
  out.clear();
  out.reserve(w.size() - 1);
  size_t i = 1;
  while (i < w.size()) {
    size_t pct = w.find('%', i);
    if (pct == std::string::npos) pct = w.size();
    out.append(w, i, pct - i);
    if (pct == w.size()) break;
    if (pct + 2 >= w.size()) return false;
    int hi = hex_digit(w[pct + 1]), lo = hex_digit(w[pct + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i = pct + 3;
  }
  return true;
}

namespace {

using lines::unesc;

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

std::string section_text(const char* kind, const std::string& name, const std::string& line) {
  std::string out = kind;
  out += ' ';
  out += esc(name);
  out += ' ';
  out += esc(line);
  return out;
}

void append_section_lines(const char* kind, const Sections& sections, std::vector<std::string>& lines) {
  for (const auto& [name, body] : sections)
    for (const auto& l : body) lines.push_back(section_text(kind, name, l));
}

void append_set_lines(const SetDb& db, std::vector<std::string>& lines, bool state) {
  lines.push_back("set " + u(db.setno) + " " + esc(db.setname) + " " + s32(db.ctime[0]) + " " + s32(db.ctime[1]));
  for (const Replica& r : db.replicas) {
    lines.push_back(rep_line(r, state));
    for (const SideName& s : r.sides)
      lines.push_back("side " + u(s.side) + " " + u(s.mnum) + " " + esc(s.drvnm) + " " + esc(s.path));
  }
}

bool parse_section_line(const std::vector<std::string>& w, Sections& sections) {
  std::string name, line;
  if (w.size() != 3 || !unesc(w[1], name) || !unesc(w[2], line)) return false;
  sections[name].push_back(std::move(line));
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

// "core": a set's head starts again, its sections and memory stay.
bool parse_core(const std::vector<std::string>& w, Sets& sets, SetDb*& cur) {
  unsigned long setno = 0, loaded = 0, stale = 0, gen = 0, lost = 0, committing = 0;
  if ((w.size() != 5 && w.size() != 7) || !num(w[1], 0xffffffffUL, setno) || !num(w[2], 1, loaded) ||
      !num(w[3], 1, stale) || !num(w[4], ~0UL, gen) ||
      (w.size() == 7 && (!num(w[5], 1, lost) || !num(w[6], 1, committing))))
    return false;
  SetDb& db = sets[static_cast<uint32_t>(setno)];
  SetDb fresh;
  fresh.sections = std::move(db.sections);
  fresh.memory = std::move(db.memory);
  db = std::move(fresh);
  db.setno = static_cast<uint32_t>(setno);
  db.loaded = loaded != 0;
  db.stale = stale != 0;
  db.gen = gen;
  db.lost = lost != 0;
  db.committing = committing != 0;
  cur = &db;
  return true;
}

}  // namespace

void lines::head(uint32_t setno, const SetDb& db, std::vector<std::string>& lines) {
  lines.push_back("core " + u(setno) + " " + u(db.loaded) + " " + u(db.stale) + " " + u(db.gen) + " " +
                  u(db.lost) + " " + u(db.committing));
  for (const MedHost& m : db.meds) lines.push_back("med " + u(m.addr) + " " + esc(m.name));
  append_set_lines(db, lines, true);
  for (const Replica& r : db.pending) lines.push_back("loc " + rep_line(r, true).substr(4));
}

std::string lines::section_line(const char* kind, const std::string& name, const std::string& line) {
  return section_text(kind, name, line);
}

bool lines::parse_state_line(const std::vector<std::string>& w, Sets& sets, SetDb*& cur) {
  if (w.empty()) return false;
  if (w[0] == "core") return parse_core(w, sets, cur);
  if (cur == nullptr) return false;
  if (w[0] == "med") {
    MedHost m;
    unsigned long addr = 0;
    if (w.size() != 3 || !num(w[1], 0xffffffffUL, addr) || !unesc(w[2], m.name)) return false;
    m.addr = static_cast<uint32_t>(addr);
    cur->meds.push_back(m);
    return true;
  }
  if (w[0] == "loc") {
    Replica r;
    if (!parse_rep(w, 1, r)) return false;
    cur->pending.push_back(r);
    return true;
  }
  if (w[0] == "mem") return parse_section_line(w, cur->memory);
  return parse_db_line(w, *cur);
}

void lines::recover_cut_commit(SetDb& db) {
  if (!db.committing) return;
  for (const Replica& r : db.replicas) db.pending.push_back(r);
  db.replicas.clear();
  db.loaded = false;
  db.committing = false;
}

std::string encode_image(const SetDb& db) {
  std::vector<std::string> lines;
  append_set_lines(db, lines, false);
  append_section_lines("sec", db.sections, lines);
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  std::string text;
  text.reserve(bytes);
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  return text;
}

bool decode_image(const std::string& text, SetDb& db) {
  db.replicas.clear();
  db.sections.clear();
  bool have_set = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    auto w = split_words(text.substr(pos, end - pos));
    pos = end + 1;
    if (w.empty() || !parse_db_line(w, db)) return false;
    have_set = have_set || w[0] == "set";
  }
  return have_set;
}

}  // namespace mddrv::mddb
