// Hunks between two versions of a list of lines: the common start and end
// passed over, then a walk that matches equal lines and, at a difference,
// takes the shorter way back to a line both versions hold.
#include "mddb_hunks.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace mddrv::mddb {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

using Where = std::unordered_map<std::string_view, std::vector<size_t>>;

Where index(const std::vector<std::string>& v, size_t from, size_t to) {
  Where w;
  for (size_t i = from; i < to; ++i) w[v[i]].push_back(i);
  return w;
}

// The first place at or after from where the line stands, or kNone.
size_t next_at(const Where& w, const std::string& line, size_t from) {
  auto it = w.find(line);
  if (it == w.end()) return kNone;
  auto p = std::lower_bound(it->second.begin(), it->second.end(), from);
  return p == it->second.end() ? kNone : *p;
}

}  // namespace

std::vector<Hunk> line_hunks(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<Hunk> out;
  if (a == b) return out;
  size_t keep = 0;
  while (keep < a.size() && keep < b.size() && a[keep] == b[keep]) ++keep;
  size_t tail = 0;
  while (tail < a.size() - keep && tail < b.size() - keep && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  size_t ea = a.size() - tail, eb = b.size() - tail;
  // Built at the first difference the next lines do not explain: most
  // changes replace, add or drop a line or two, and hashing every line
  // between the first and the last change would cost the whole section.
  Where in_a, in_b;
  bool indexed = false;
  size_t i = keep, j = keep;
  bool open = false;
  Hunk h;
  size_t first_a = 0;  // the hunk's first line of the old version
  auto close = [&] {
    if (!open) return;
    h.removed = i - first_a;
    h.added = j - h.from;
    out.push_back(h);
    open = false;
  };
  while (i < ea || j < eb) {
    if (i < ea && j < eb && a[i] == b[j]) {
      close();
      ++i, ++j;
      continue;
    }
    if (!open) {
      // Everything before is the new version's already: the hunk stands
      // where it starts in the new version.
      h = Hunk{j, 0, j, 0};
      first_a = i;
      open = true;
    }
    if (i == ea) {
      j = eb;
      continue;
    }
    if (j == eb) {
      i = ea;
      continue;
    }
    // A line replaced, one added, one gone: the next lines tell.
    bool next_both = i + 1 < ea && j + 1 < eb && a[i + 1] == b[j + 1];
    if (next_both || (i + 1 == ea && j + 1 == eb)) {
      ++i, ++j;
      continue;
    }
    if (j + 1 < eb && a[i] == b[j + 1]) {
      ++j;
      continue;
    }
    if (i + 1 < ea && a[i + 1] == b[j]) {
      ++i;
      continue;
    }
    if (!indexed) {
      in_a = index(a, keep, ea);
      in_b = index(b, keep, eb);
      indexed = true;
    }
    size_t nb = next_at(in_b, a[i], j + 1), na = next_at(in_a, b[j], i + 1);
    if (nb == kNone && na == kNone) {
      ++i, ++j;
    } else if (na == kNone || (nb != kNone && nb - j <= na - i)) {
      j = nb;  // b's lines up to a[i] are new
    } else {
      i = na;  // a's lines up to b[j] are gone
    }
  }
  close();
  return out;
}

}  // namespace mddrv::mddb
