// The configuration lines unitcfg reads from a file: one unit or pool per
// line, a backslash at the end of a line continues it on the next, "#"
// starts a comment, words are separated by blanks.
#pragma once

#include <string>
#include <vector>

namespace unitcfg {

struct ConfigLine {
  int lineno = 0;  // the line the entry starts on, from 1
  std::vector<std::string> words;
};

// The entries of text in order; blank and comment-only lines give none.
std::vector<ConfigLine> split_config(const std::string& text);

}  // namespace unitcfg
