// The sets' state as a snapshot and a journal of the changes since.
//
// The snapshot ("mddb", mddb_store.cc's line format) starts with
// "base <id>", a random id given to every snapshot written. The journal
// ("mddb.journal") starts with a header naming the id of its snapshot, then
// holds records, each "rec <bytes> <crc>" and a body of that many bytes:
//   drop <setno>                                  the set is gone
//   core ... med, set, rep, side, loc lines        the set's head, whole
//   edit <setno> sec|mem <name> <keep> <removed> <added>
//     then <added> lines "+ <line>"                lines <keep> to
//                                                  <keep + removed> of a
//                                                  section (or of the
//                                                  memory) replaced;
//                                                  a section's edits
//                                                  apply in order
// A save compares the sets with what the files hold (this process's copy
// of them) and appends one record of the differences, so its cost follows
// what changed. The state is the snapshot with every whole record of its
// journal applied in order:
// - a writer killed while appending leaves a last record that is short or
//   fails its checksum; readers stop before it (the state before that
//   change) and the next writer writes a new snapshot instead of appending
//   after it;
// - once the journal outgrows the snapshot (at least kMinCompact), the next
//   save writes a new snapshot (temporary, fsync, rename) with a new id and
//   then an empty journal for it; a writer killed between the two leaves a
//   journal of another id, which no reader applies.
// Writers hold the driver's exclusive lock (state.h), readers at least the
// shared one; a boot removes both files with the rest of the state.
#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "fileio.h"
#include "mddb_hunks.h"
#include "mddb_lines.h"
#include "mddb_model.h"
#include "mddrv_ctl.h"
#include "state.h"

namespace mddrv::mddb {
namespace {

const char kSnapshot[] = "mddb";
const char kJournal[] = "mddb.journal";
constexpr int kVersion = 1;
const std::string kJournalPath = std::string(MDDRV_STATE_DIR) + "/" + kJournal;
// A journal larger than this is damaged: compaction keeps it near the
// snapshot's size, which has the same bound (16 MiB) and one record more.
constexpr size_t kMaxJournal = 40u << 20;
constexpr size_t kMinCompact = 64u << 10;

// The sets as the files hold them (a cut commit not yet put right), parsed
// or written by this process, with the version of the files they are.
struct Known {
  StoreVersion version;
  Sets sets;
  size_t snapshot_bytes = 0;
  size_t journal_bytes = 0;  // its header and whole records
  bool valid = false;
  bool appendable = false;  // the journal is the snapshot's and ends with a whole record
};
Known& known() {
  static Known* k = new Known;
  return *k;
}

std::string hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string journal_header(uint64_t id) { return "mddrv " + std::string(kJournal) + " " + std::to_string(kVersion) + " " + hex64(id) + "\n"; }

uint64_t new_id() {
  uint64_t id = 0;
  if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id) || id == 0) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    id = (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
         (static_cast<uint64_t>(getpid()) << 20) ^ (id + 1);
  }
  return id == 0 ? 1 : id;
}

uint32_t crc_of(const std::string& s) {
  return crc32_ieee(0, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

bool u32(const std::string& w, uint32_t& out) {
  unsigned long v = 0;
  if (!parse_number(w, 0xffffffffUL, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Makes to equal from, copying only the sections that differ: a save
// changes a section or two of one set, and copying every line of the sets
// again would cost what they hold rather than what changed.
void assign_sections(Sections& to, const Sections& from) {
  for (auto it = to.begin(); it != to.end();) it = from.count(it->first) != 0 ? std::next(it) : to.erase(it);
  for (const auto& [name, body] : from) {
    auto it = to.find(name);
    if (it == to.end()) to.emplace(name, body);
    else if (!it->second.same_as(body)) it->second = body;
  }
}

void assign_sets(Sets& to, const Sets& from) {
  for (auto it = to.begin(); it != to.end();) it = from.count(it->first) != 0 ? std::next(it) : to.erase(it);
  for (const auto& [setno, db] : from) {
    auto it = to.find(setno);
    if (it == to.end()) {
      to.emplace(setno, db);
      continue;
    }
    SetDb& t = it->second;
    t.setno = db.setno;
    t.setname = db.setname;
    t.ctime[0] = db.ctime[0];
    t.ctime[1] = db.ctime[1];
    t.loaded = db.loaded;
    t.stale = db.stale;
    t.lost = db.lost;
    t.committing = db.committing;
    t.gen = db.gen;
    t.replicas = db.replicas;
    t.pending = db.pending;
    t.meds = db.meds;
    assign_sections(t.sections, db.sections);
    assign_sections(t.memory, db.memory);
  }
}

// --- Records: the differences between two versions of the sets, and back.

const std::vector<std::string> kNone;

void diff_sections(uint32_t setno, const char* kind, const Sections& a, const Sections& b,
                   std::vector<std::string>& out) {
  auto ia = a.begin(), ib = b.begin();
  while (ia != a.end() || ib != b.end()) {
    bool from_a = ib == b.end() || (ia != a.end() && ia->first <= ib->first);
    bool from_b = ia == a.end() || (ib != b.end() && ib->first <= ia->first);
    const std::string& name = from_a ? ia->first : ib->first;
    // Lines shared with the version before are unchanged: nothing to compare.
    bool same = from_a && from_b && ia->second.same_as(ib->second);
    const std::vector<std::string>& va = from_a ? ia->second.lines() : kNone;
    const std::vector<std::string>& vb = from_b ? ib->second.lines() : kNone;
    if (from_a) ++ia;
    if (from_b) ++ib;
    if (same) continue;
    for (const Hunk& h : line_hunks(va, vb)) {
      std::string line = "edit ";
      line += std::to_string(setno);
      line += ' ';
      line += kind;
      line += ' ';
      line += lines::esc(name);
      for (size_t n : {h.at, h.removed, h.added}) {
        line += ' ';
        line += std::to_string(n);
      }
      out.push_back(std::move(line));
      for (size_t i = h.from; i < h.from + h.added; ++i) {
        std::string plus = "+ ";
        plus += lines::esc(vb[i]);
        out.push_back(std::move(plus));
      }
    }
  }
}

std::string record_body(const Sets& before, const Sets& after) {
  std::vector<std::string> out;
  for (const auto& [setno, db] : before)
    if (after.count(setno) == 0) out.push_back("drop " + std::to_string(setno));
  for (const auto& [setno, db] : after) {
    auto it = before.find(setno);
    const SetDb* old = it == before.end() ? nullptr : &it->second;
    std::vector<std::string> head_now, head_then;
    lines::head(setno, db, head_now);
    if (old != nullptr) lines::head(setno, *old, head_then);
    // A set the journal does not know yet starts with its head, so that
    // its edits have a set to go to.
    if (old == nullptr || head_now != head_then) out.insert(out.end(), head_now.begin(), head_now.end());
    diff_sections(setno, "sec", old != nullptr ? old->sections : Sections{}, db.sections, out);
    diff_sections(setno, "mem", old != nullptr ? old->memory : Sections{}, db.memory, out);
  }
  std::string body;
  for (const auto& l : out) {
    body += l;
    body += '\n';
  }
  return body;
}

bool is_head_line(const std::string& word) {
  for (const char* w : {"core", "med", "set", "rep", "side", "loc"})
    if (word == w) return true;
  return false;
}

// An edit in progress: its lines gathered, then put in at once.
struct Edit {
  Sections* sections = nullptr;
  std::string name;
  size_t keep = 0;
  size_t left = 0;
  std::vector<std::string> added;
};

void finish(Edit& e) {
  Lines& v = (*e.sections)[e.name];
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(e.keep), std::make_move_iterator(e.added.begin()),
           std::make_move_iterator(e.added.end()));
  if (v.empty()) e.sections->erase(e.name);
  e = Edit{};
}

bool start_edit(const std::vector<std::string>& w, Sets& sets, Edit& e) {
  uint32_t setno = 0, keep = 0, removed = 0, added = 0;
  if (w.size() != 7 || !u32(w[1], setno) || (w[2] != "sec" && w[2] != "mem") || !lines::unesc(w[3], e.name) ||
      !u32(w[4], keep) || !u32(w[5], removed) || !u32(w[6], added))
    return false;
  auto it = sets.find(setno);
  if (it == sets.end()) return false;
  e.sections = w[2] == "sec" ? &it->second.sections : &it->second.memory;
  auto sec = e.sections->find(e.name);
  size_t have = sec == e.sections->end() ? 0 : sec->second.size();
  if (static_cast<size_t>(keep) + removed > have) return false;
  if (sec != e.sections->end())
    sec->second.erase(sec->second.begin() + keep, sec->second.begin() + keep + removed);
  e.keep = keep;
  e.left = added;
  e.added.reserve(std::min<size_t>(added, 1u << 16));
  return true;
}

// Applies one record's body to the sets; false when it is damaged.
bool apply_body(const std::string& body, Sets& sets) {
  SetDb* cur = nullptr;
  Edit edit;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) return false;
    std::vector<std::string> w = split_words(body.substr(pos, end - pos));
    pos = end + 1;
    if (w.empty()) return false;
    if (edit.sections != nullptr) {
      std::string line;
      if (w.size() != 2 || w[0] != "+" || !lines::unesc(w[1], line)) return false;
      edit.added.push_back(std::move(line));
      if (--edit.left == 0) finish(edit);
      continue;
    }
    if (w[0] == "drop") {
      uint32_t setno = 0;
      if (w.size() != 2 || !u32(w[1], setno)) return false;
      sets.erase(setno);
      cur = nullptr;
      continue;
    }
    if (w[0] == "edit") {
      cur = nullptr;
      if (!start_edit(w, sets, edit)) return false;
      if (edit.left == 0) finish(edit);
      continue;
    }
    if (!is_head_line(w[0]) || !lines::parse_state_line(w, sets, cur)) return false;
  }
  return edit.sections == nullptr;
}

// --- The files.

int write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Applies the journal of snapshot id to k.sets. 0, or EIO for a damaged
// record; a journal of another snapshot, or none, is no change to apply.
int replay(uint64_t id, Known& k) {
  std::string text;
  int rc = mdsim::read_file_bounded(kJournalPath, kMaxJournal, text);
  if (rc == ENOENT) return 0;
  if (rc == EFBIG) return EIO;
  if (rc != 0) return rc;
  std::string header = journal_header(id);
  if (text.compare(0, header.size(), header) != 0) return 0;
  size_t pos = header.size();
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    std::vector<std::string> w = split_words(text.substr(pos, nl - pos));
    unsigned long bytes = 0, crc = 0;
    if (w.size() != 3 || w[0] != "rec" || !parse_number(w[1], kMaxJournal, bytes) ||
        !parse_number(w[2], 0xffffffffUL, crc) || bytes > text.size() - nl - 1)
      break;
    std::string body = text.substr(nl + 1, bytes);
    if (crc_of(body) != crc) break;
    if (!apply_body(body, k.sets)) return EIO;
    pos = nl + 1 + bytes;
  }
  k.journal_bytes = pos;
  k.appendable = pos == text.size();
  return 0;
}

int parse_store(Known& k) {
  k.valid = false;
  k.appendable = false;
  k.sets.clear();
  k.snapshot_bytes = k.journal_bytes = 0;
  std::vector<std::string> text;
  int rc = read_state(kSnapshot, kVersion, text);
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  size_t at = 0;
  unsigned long long id = 0;
  if (!text.empty() && text[0].compare(0, 5, "base ") == 0) {
    char* end = nullptr;
    errno = 0;
    id = std::strtoull(text[0].c_str() + 5, &end, 16);
    if (errno != 0 || text[0].size() != 5 + 16 || *end != '\0' || id == 0) return EIO;
    at = 1;
  }
  SetDb* cur = nullptr;
  for (size_t i = 0; i < text.size(); ++i) k.snapshot_bytes += text[i].size() + 1;
  for (; at < text.size(); ++at)
    if (!lines::parse_state_line(split_words(text[at]), k.sets, cur)) return EIO;
  // A snapshot of before the journal existed has none to replay.
  if (id != 0 && (rc = replay(id, k)) != 0) return rc;
  return 0;
}

int write_snapshot(Known& k, const Sets& sets) {
  k.valid = false;
  k.appendable = false;
  if (sets.empty()) {
    // The snapshot first: a journal without its snapshot is never read.
    if (int rc = remove_state(kSnapshot)) return rc;
    return remove_state(kJournal);
  }
  uint64_t id = new_id();
  std::vector<std::string> text = {"base " + hex64(id)};
  for (const auto& [setno, db] : sets) {
    lines::head(setno, db, text);
    for (const auto& [name, body] : db.sections)
      for (const auto& l : body) text.push_back(lines::section_line("sec", name, l));
    for (const auto& [name, body] : db.memory)
      for (const auto& l : body) text.push_back(lines::section_line("mem", name, l));
  }
  if (int rc = write_state(kSnapshot, kVersion, text)) return rc;
  assign_sets(k.sets, sets);
  k.snapshot_bytes = 0;
  for (const auto& l : text) k.snapshot_bytes += l.size() + 1;
  // The state is the snapshot already: a journal that cannot be started
  // only means the next save writes a snapshot again.
  std::string header = journal_header(id);
  k.appendable = mdsim::replace_file(kJournalPath, header) == 0;
  k.journal_bytes = header.size();
  k.valid = k.version.take();
  return 0;
}

int append_record(Known& k, const Sets& sets, const std::string& body) {
  std::string rec = "rec " + std::to_string(body.size()) + " " + std::to_string(crc_of(body)) + "\n";
  rec += body;
  k.valid = false;
  int fd = open(kJournalPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno;
  // A record cut short by a failure is passed over by readers, and the
  // next writer starts a snapshot.
  int rc = write_all(fd, rec);
  close(fd);
  if (rc != 0) return rc;
  assign_sets(k.sets, sets);
  k.journal_bytes += rec.size();
  k.valid = k.version.take();
  return 0;
}

}  // namespace

bool StoreVersion::take() {
  drop();
  if (!snapshot_.take(kSnapshot)) return false;
  if (!journal_.take(kJournal)) {
    StateId id;
    journal_absent_ = state_identity(kJournal, id) == 0 && !id.exists;
    if (!journal_absent_) {
      snapshot_.drop();
      return false;
    }
  }
  return true;
}

bool StoreVersion::current() const {
  if (!snapshot_.current(kSnapshot)) return false;
  if (!journal_absent_) return journal_.current(kJournal);
  StateId id;
  return state_identity(kJournal, id) == 0 && !id.exists;
}

void StoreVersion::drop() {
  snapshot_.drop();
  journal_.drop();
  journal_absent_ = false;
}

int store_identity(StoreId& out) {
  if (int rc = state_identity(kSnapshot, out.snapshot)) return rc;
  return state_identity(kJournal, out.journal);
}

int load_sets(Sets& sets) {
  Known& k = known();
  if (!k.valid || !k.version.current()) {
    int rc = parse_store(k);
    if (rc != 0) {
      k.valid = false;
      sets.clear();
      return rc;
    }
    k.valid = k.version.take();
  }
  sets = k.sets;
  for (auto& [setno, db] : sets) lines::recover_cut_commit(db);
  return 0;
}

int save_sets(const Sets& sets) {
  Known& k = known();
  if (k.valid && k.appendable && k.version.current()) {
    std::string body = record_body(k.sets, sets);
    if (body.empty()) return 0;
    if (k.journal_bytes + body.size() <= std::max(k.snapshot_bytes, kMinCompact)) return append_record(k, sets, body);
  }
  return write_snapshot(k, sets);
}

int save_snapshot(const Sets& sets) { return write_snapshot(known(), sets); }

}  // namespace mddrv::mddb
