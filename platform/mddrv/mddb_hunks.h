// The places where two versions of a list of lines differ, for the
// journal's edits: a change in two places of a long section costs the lines
// changed there, not every line between them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mddrv::mddb {

// Lines at to at + removed of the list as it stands once the hunks before
// have been applied are replaced by lines from to from + added of the new
// version. Applied in order, the hunks turn the old version into the new.
struct Hunk {
  size_t at = 0, removed = 0, from = 0, added = 0;
};

std::vector<Hunk> line_hunks(const std::vector<std::string>& before, const std::vector<std::string>& after);

}  // namespace mddrv::mddb
