// The driver's state as a snapshot and a journal of changes: a save appends
// what changed, a reader that parses the files afresh finds what was saved,
// a writer cut short anywhere in its record leaves the state before or
// after its change, and a snapshot written in place of the journal never
// has an older journal applied to it.
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "mddb_hunks.h"
#include "mddb_lines.h"
#include "mddb_model.h"
#include "mddrv_ctl.h"
#include "state.h"

namespace {

namespace mddb = mddrv::mddb;

const std::string kDir = MDDRV_STATE_DIR;
const std::string kSnapshot = kDir + "/mddb", kJournal = kDir + "/mddb.journal";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts text at path as a new file: the process's copy of the state is of
// the old one, so the next load parses the files.
void put(const std::string& path, const std::string& text) {
  unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << text;
}

void reput_all() {
  for (const std::string& p : {kSnapshot, kJournal}) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0) put(p, slurp(p));
  }
}

// Everything the state keeps of the sets, as text.
std::string text_of(const mddb::Sets& sets) {
  std::string out;
  for (const auto& [setno, db] : sets) {
    std::vector<std::string> lines;
    mddb::lines::head(setno, db, lines);
    for (const auto& [name, body] : db.sections)
      for (const auto& l : body) lines.push_back(mddb::lines::section_line("sec", name, l));
    for (const auto& [name, body] : db.memory)
      for (const auto& l : body) lines.push_back(mddb::lines::section_line("mem", name, l));
    for (const auto& l : lines) out += l + "\n";
  }
  return out;
}

// The sets as a fresh parse of the files gives them.
std::string parsed() {
  reput_all();
  mddb::Sets sets;
  EXPECT_EQ(mddb::load_sets(sets), 0);
  return text_of(sets);
}

std::string unit_line(int u) { return std::to_string(u) + " md_stripe " + std::string(64, static_cast<char>('a' + u % 6)); }

mddb::Sets sample() {
  mddb::Sets sets;
  for (uint32_t s : {0u, 3u}) {
    mddb::SetDb& db = sets[s];
    db.setno = s;
    db.setname = s == 0 ? "" : "blue set";
    db.gen = 5;
    mddb::Replica r;
    r.drvnm = "simdisk";
    r.mnum = 7 + s;
    r.blk = 16;
    r.path = "/dev/dsk/c1t" + std::to_string(s) + "d0s7";
    r.sides = {{0, 7, "simdisk", r.path}};
    db.pending = {r};
    for (int u = 0; u < 20; ++u) db.sections["units"].push_back(unit_line(u));
    db.sections["names"] = {"0 1 simdisk 60 7 /dev/dsk/c1t0d0s7", "with\ttab and %"};
    db.memory["records"] = {"1 00ff"};
  }
  return sets;
}

// Changes of every kind a save meets, each applied to the sets.
const std::vector<std::pair<const char*, void (*)(mddb::Sets&)>> kChanges = {
    {"a unit added at the end", [](mddb::Sets& s) { s[3].sections["units"].push_back(unit_line(99)); }},
    {"a unit changed in the middle", [](mddb::Sets& s) { s[3].sections["units"][7] = unit_line(107); }},
    {"units removed at the start", [](mddb::Sets& s) {
       auto& v = s[3].sections["units"];
       v.erase(v.begin(), v.begin() + 3);
     }},
    {"a section gone, another new", [](mddb::Sets& s) {
       s[0].sections.erase("names");
       s[0].sections["hsp"] = {"pool 1", "spare 1 2 3 4 0 1 0 0"};
     }},
    {"the head changed", [](mddb::Sets& s) {
       s[0].gen = 6;
       s[0].loaded = true;
       s[0].replicas = s[0].pending;
       s[0].pending.clear();
     }},
    {"units changed far apart, one added", [](mddb::Sets& s) {
       auto& v = s[3].sections["units"];
       v[2] = unit_line(102);
       v[17] = unit_line(117);
       v.push_back(unit_line(98));
     }},
    {"the memory emptied", [](mddb::Sets& s) { s[3].memory.clear(); }},
    {"a set gone, a new one", [](mddb::Sets& s) {
       s.erase(0);
       s[5].setno = 5;
       s[5].setname = "red";
       s[5].sections["units"] = {unit_line(1)};
     }},
};

TEST(StateJournal, EachSaveAppendsItsChangeAndAFreshParseFindsIt) {
  mddb::Sets sets = sample();
  ASSERT_EQ(mddb::save_sets(sets), 0);
  std::string snapshot = slurp(kSnapshot);
  EXPECT_EQ(parsed(), text_of(sets));
  for (const auto& [what, change] : kChanges) {
    SCOPED_TRACE(what);
    size_t before = slurp(kJournal).size();
    mddb::Sets loaded;
    ASSERT_EQ(mddb::load_sets(loaded), 0);
    change(loaded);
    ASSERT_EQ(mddb::save_sets(loaded), 0);
    // The snapshot stays; the journal grows by less than the sets' text.
    EXPECT_EQ(slurp(kSnapshot), snapshot);
    size_t grown = slurp(kJournal).size() - before;
    EXPECT_GT(grown, 0u);
    EXPECT_LT(grown, text_of(loaded).size() / 2);
    EXPECT_EQ(parsed(), text_of(loaded));
  }
  // No change, no write.
  mddb::Sets same;
  ASSERT_EQ(mddb::load_sets(same), 0);
  std::string journal = slurp(kJournal);
  ASSERT_EQ(mddb::save_sets(same), 0);
  EXPECT_EQ(slurp(kJournal), journal);
}

// A save journals the lines it changed, wherever they are: two units
// changed at either end of a long section cost two lines, not the section.
TEST(StateJournal, ChangesFarApartJournalOnlyTheirLines) {
  mddb::Sets sets = sample();
  auto& units = sets[3].sections["units"];
  for (int u = 20; u < 400; ++u) units.push_back(unit_line(u));
  ASSERT_EQ(mddb::save_sets(sets), 0);
  size_t before = slurp(kJournal).size();
  mddb::Sets loaded;
  ASSERT_EQ(mddb::load_sets(loaded), 0);
  auto& v = loaded[3].sections["units"];
  v[1] = unit_line(501);
  v[398] = unit_line(502);
  v.erase(v.begin() + 200);
  ASSERT_EQ(mddb::save_sets(loaded), 0);
  EXPECT_LT(slurp(kJournal).size() - before, 4 * unit_line(0).size());
  EXPECT_EQ(parsed(), text_of(loaded));
}

// Hunks turn any version of a list into any other: random edits of lists
// with repeated lines, applied in order as a reader of the journal does.
TEST(StateJournal, HunksTurnTheOldLinesIntoTheNew) {
  unsigned seed = 12345;
  auto rnd = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> a;
    for (unsigned i = rnd(30); i > 0; --i) a.push_back(std::string(1, static_cast<char>('a' + rnd(6))));
    std::vector<std::string> b = a;
    for (unsigned e = rnd(6); e > 0; --e) {
      unsigned kind = rnd(3), at = b.empty() ? 0 : rnd(static_cast<unsigned>(b.size()));
      std::string line(1, static_cast<char>('a' + rnd(8)));
      if (kind == 0 || b.empty()) b.insert(b.begin() + at, line);
      else if (kind == 1) b.erase(b.begin() + at);
      else b[at] = line;
    }
    std::vector<std::string> cur = a;
    for (const mddb::Hunk& h : mddb::line_hunks(a, b)) {
      ASSERT_LE(h.at + h.removed, cur.size());
      ASSERT_LE(h.from + h.added, b.size());
      cur.erase(cur.begin() + static_cast<std::ptrdiff_t>(h.at), cur.begin() + static_cast<std::ptrdiff_t>(h.at + h.removed));
      cur.insert(cur.begin() + static_cast<std::ptrdiff_t>(h.at), b.begin() + static_cast<std::ptrdiff_t>(h.from),
                 b.begin() + static_cast<std::ptrdiff_t>(h.from + h.added));
    }
    ASSERT_EQ(cur, b) << "round " << round;
  }
}

TEST(StateJournal, AWriterCutShortAnywhereLeavesTheOldStateOrTheNew) {
  mddb::Sets old_sets = sample();
  ASSERT_EQ(mddb::save_sets(old_sets), 0);
  std::string snapshot = slurp(kSnapshot);
  std::string before = slurp(kJournal);
  mddb::Sets new_sets = old_sets;
  for (const auto& [what, change] : kChanges) change(new_sets);
  ASSERT_EQ(mddb::save_sets(new_sets), 0);
  std::string after = slurp(kJournal);
  ASSERT_GT(after.size(), before.size());
  ASSERT_EQ(after.compare(0, before.size(), before), 0);
  const std::string old_text = text_of(old_sets), new_text = text_of(new_sets);

  for (size_t cut = before.size(); cut <= after.size(); ++cut) {
    SCOPED_TRACE("journal cut at " + std::to_string(cut));
    put(kSnapshot, snapshot);
    put(kJournal, after.substr(0, cut));
    mddb::Sets got;
    ASSERT_EQ(mddb::load_sets(got), 0);
    ASSERT_EQ(text_of(got), cut == after.size() ? new_text : old_text);
  }
  // The next writer after a cut record does not append behind it.
  put(kSnapshot, snapshot);
  put(kJournal, after.substr(0, after.size() - 1));
  mddb::Sets got;
  ASSERT_EQ(mddb::load_sets(got), 0);
  got[3].sections["units"].push_back(unit_line(55));
  ASSERT_EQ(mddb::save_sets(got), 0);
  EXPECT_NE(slurp(kSnapshot), snapshot);
  EXPECT_EQ(parsed(), text_of(got));
}

TEST(StateJournal, ANewSnapshotNeverHasAnOlderJournalAppliedToIt) {
  mddb::Sets sets = sample();
  ASSERT_EQ(mddb::save_sets(sets), 0);
  mddb::Sets changed = sets;
  kChanges[0].second(changed);
  ASSERT_EQ(mddb::save_sets(changed), 0);
  std::string old_journal = slurp(kJournal);
  // A writer that wrote its snapshot and died before the journal's reset.
  mddb::Sets compacted = changed;
  kChanges[1].second(compacted);
  ASSERT_EQ(mddb::save_snapshot(compacted), 0);
  const std::string header = slurp(kJournal);
  put(kJournal, old_journal);
  EXPECT_EQ(parsed(), text_of(compacted));
  // A journal that is no journal at all is none either.
  put(kJournal, "garbage\n");
  EXPECT_EQ(parsed(), text_of(compacted));
  // Records after the snapshot's header: one failing its checksum is a
  // cut (passed over), one that checks but does not apply is damage.
  std::string body = "edit 3 sec =units 999 0 0\n";
  uint32_t crc = crc32_ieee(0, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string rec = "rec " + std::to_string(body.size()) + " " + std::to_string(crc) + "\n" + body;
  put(kSnapshot, slurp(kSnapshot));
  put(kJournal, header + "rec " + std::to_string(body.size()) + " " + std::to_string(crc + 1) + "\n" + body);
  EXPECT_EQ(parsed(), text_of(compacted));
  put(kJournal, header + rec);
  mddb::Sets damaged;
  EXPECT_EQ(mddb::load_sets(damaged), EIO);
}

TEST(StateJournal, TheJournalStaysNearTheSnapshotsSize) {
  mddb::Sets sets = sample();
  for (int u = 0; u < 400; ++u) sets[3].sections["units"].push_back(unit_line(u));
  ASSERT_EQ(mddb::save_sets(sets), 0);
  size_t snapshot = slurp(kSnapshot).size();
  std::string first_id = slurp(kSnapshot).substr(0, slurp(kSnapshot).find('\n', 20));
  bool compacted = false;
  for (int round = 0; round < 600; ++round) {
    sets[3].sections["units"][static_cast<size_t>(round % 400)] = unit_line(round + 1000);
    ASSERT_EQ(mddb::save_sets(sets), 0);
    size_t journal = slurp(kJournal).size();
    ASSERT_LE(journal, std::max<size_t>(snapshot, 64u << 10) + 1024) << "round " << round;
    compacted = compacted || slurp(kSnapshot).compare(0, first_id.size(), first_id) != 0;
  }
  EXPECT_TRUE(compacted);
  EXPECT_EQ(parsed(), text_of(sets));
}

}  // namespace
