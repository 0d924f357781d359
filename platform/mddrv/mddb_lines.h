// The line format shared by the sets' state file, its journal and the
// database images on the replicas (mddb_store.cc), for the store that keeps
// the state file and its journal (mddb_journal.cc).
#pragma once

#include <string>
#include <vector>

#include "mddb_model.h"

namespace mddrv::mddb::lines {

// A text field: "=" then the text with blanks, controls, "%" and bytes
// above 0x7e as %XX; and back (false when it is not such a field).
std::string esc(const std::string& s);
bool unesc(const std::string& w, std::string& out);

// The head of set setno as the state file keeps it, all but its sections
// and memory: its core line first, then med, set, rep, side and loc lines.
void head(uint32_t setno, const SetDb& db, std::vector<std::string>& out);
// "<kind> <name> <line>", kind "sec" for a section, "mem" for the memory.
std::string section_line(const char* kind, const std::string& name, const std::string& line);

// Parses one line of the state file's words into sets. A core line
// (re)starts the head of its set: what the head held goes, the sections and
// the memory stay; every other line belongs to the set of the last core
// line (cur). False when the line is damaged.
bool parse_state_line(const std::vector<std::string>& w, Sets& sets, SetDb*& cur);

// A set that was being committed is read again from its replicas.
void recover_cut_commit(SetDb& db);

}  // namespace mddrv::mddb::lines
