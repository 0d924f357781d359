// Splitting a configuration file into entries of words.
#include "config_lines.h"

namespace unitcfg {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<ConfigLine> split_config(const std::string& text) {
  std::vector<ConfigLine> out;
  ConfigLine cur;
  std::string word;
  int lineno = 1;
  bool comment = false;
  auto end_word = [&] {
    if (word.empty()) return;
    if (cur.words.empty()) cur.lineno = lineno;
    cur.words.push_back(word);
    word.clear();
  };
  auto end_entry = [&] {
    end_word();
    if (!cur.words.empty()) out.push_back(cur);
    cur = ConfigLine{};
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      end_entry();
      comment = false;
      ++lineno;
      continue;
    }
    if (comment) continue;
    // A backslash before the end of the line joins the next line to this.
    if (c == '\\' && (i + 1 == text.size() || text[i + 1] == '\n')) {
      end_word();
      if (i + 1 < text.size()) ++i, ++lineno;
      continue;
    }
    if (c == '#') {
      end_word();
      comment = true;
    } else if (blank(c)) {
      end_word();
    } else {
      word += c;
    }
  }
  end_entry();
  return out;
}

}  // namespace unitcfg
