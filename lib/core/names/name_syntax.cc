// The syntax of device names.
#include "name_syntax.h"

#include <libintl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mdnames {
namespace {

// Matches device names against scanf-like patterns and rebuilds them in one canonical spelling.
// The parsers try patterns through scan, convert the captured digits with number_of, and write
// their result only after a full match. Disk names with hexadecimal targets take a separate path
// through parse_ctd_form, because the conversions read decimal only. On top of these,
// drive_of_slice and drivekey_of reduce a slice name to its drive and its cache key, and
// canonicalize sorts a name into kinds. No state is kept between calls.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decimal digits whose value is below 2^31 (leading zeros allowed).
bool below_2_31(std::string_view digits, uint32_t* value = nullptr) {
  uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps v small enough that the next step cannot overflow 64 bits,
    // however long the text. 2147483647 passes and 2147483648 fails. An empty run counts as 0, so
    // callers check for digits themselves.
    if (v >= (1ULL << 31)) return false;
  }
  if (value != nullptr) *value = static_cast<uint32_t>(v);
  return true;
}

// Expects digits already bounded by scan; a value out of range would come back as 0.
uint32_t number_of(const std::string& digits) {
  uint32_t v = 0;
  below_2_31(digits, &v);
  return v;
}

// Length of the greedy run of characters accepted by keep, from t.
template <typename Keep>
size_t run(std::string_view text, size_t t, Keep keep, size_t max = std::string_view::npos) {
  size_t n = 0;
  while (t + n < text.size() && n < max && keep(text[t + n])) ++n;
  return n;
}

// These tables answer only yes or no and each pattern must match the whole text, so their order
// does not matter. Targets here are decimal; is_wide_ctd covers the hexadecimal ones.
const char* const kFullSlicePaths[] = {
    "/dev/rdsk/c%ut%ud%us%u", "/dev/dsk/c%ut%ud%us%u", "/dev/ap/rdsk/mc%ut%ud%us%u", "/dev/ap/dsk/mc%ut%ud%us%u",
    "/dev/did/rdsk/d%us%u",   "/dev/did/dsk/d%us%u",   "/dev/rdsk/c%ud%us%u",        "/dev/dsk/c%ud%us%u",
    "/dev/rdsk/d%us%u",       "/dev/dsk/d%us%u"};
const char* const kFullDrivePaths[] = {
    "/dev/rdsk/c%ut%ud%u", "/dev/dsk/c%ut%ud%u", "/dev/ap/rdsk/mc%ut%ud%u", "/dev/ap/dsk/mc%ut%ud%u",
    "/dev/did/rdsk/d%u",   "/dev/did/dsk/d%u",   "/dev/rdsk/c%ud%u",        "/dev/dsk/c%ud%u",
    "/dev/rdsk/d%u",       "/dev/dsk/d%u"};
const char* const kShortNames[] = {"c%ut%ud%us%u", "mc%ut%ud%us%u", "c%ud%us%u", "d%us%u",
                                   "c%ut%ud%u",    "mc%ut%ud%u",    "c%ud%u",    "d%u"};

bool scan_any(std::string_view text, const char* const* pats, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (scan(text, pats[i])) return true;
  return false;
}

// fmt must contain exactly one %d, as the size is passed as an int.
[[noreturn]] void out_of_memory(const char* fmt, size_t size) {
  std::fprintf(stderr, gettext(fmt), static_cast<int>(size));
  std::exit(1);
}

// c<n>t<hex>d<n> followed by s<n> when with_slice; the numbers read.
bool parse_ctd_form(std::string_view text, bool with_slice, uint32_t* ctlr, uint32_t* disk, uint32_t* slice) {
  if (text.size() < 3 || text[0] != 'c') return false;
  size_t ndig = run(text, 1, is_digit);
  uint32_t c = 0;
  if (ndig == 0 || !below_2_31(text.substr(1, ndig), &c) || 1 + ndig >= text.size() || text[1 + ndig] != 't')
    return false;
  std::string_view rest = text.substr(2 + ndig);
  if (rest.empty() || rest.find_first_of(" \t\n") != std::string_view::npos) return false;
  // Working copies of the remainder and of the target, as the name is split.
  size_t size = rest.size() + 1;
  char* partial = static_cast<char*>(std::malloc(size));
  if (partial == nullptr) out_of_memory("parse_ctd(): partial_ctd_str = malloc(%d)\n", size);
  std::memcpy(partial, rest.data(), rest.size());
  partial[rest.size()] = '\0';
  // The letter d is also a hexadecimal digit, so the last one starts the disk part: in
  // "2100d0d3s0" the target is "2100d0" and the rest is "d3s0".
  char* last_d = std::strrchr(partial, 'd');
  // A d at the very start would mean an empty target.
  bool ok = last_d != nullptr && last_d != partial;
  if (ok) {
    size_t tlen = static_cast<size_t>(last_d - partial);
    char* target = static_cast<char*>(std::malloc(tlen + 1));
    if (target == nullptr) out_of_memory("parse_ctd(): target_str = malloc(%d)\n", tlen + 1);
    std::memcpy(target, partial, tlen);
    target[tlen] = '\0';
    // The target is read in hexadecimal and must be read whole; world-wide
    // names are wider than 32 bits, so its value is not kept.
    ok = run(std::string_view(target, tlen), 0, is_hex) == tlen;
    std::free(target);
    std::vector<std::string> caps;
    // The scan must reach the end of the text, so a slice part is refused when with_slice is false
    // and required when it is true.
    if (ok) ok = scan(last_d, with_slice ? "d%us%u" : "d%u", &caps);
    if (ok) {
      if (ctlr != nullptr) *ctlr = c;
      if (disk != nullptr) *disk = number_of(caps[0]);
      if (slice != nullptr && with_slice) *slice = number_of(caps[1]);
    }
  }
  std::free(partial);
  return ok;
}

// A ctd name (slice or drive) whose target may be hexadecimal.
bool is_wide_ctd(std::string_view leaf) {
  return parse_ctd_form(leaf, true, nullptr, nullptr, nullptr) ||
         parse_ctd_form(leaf, false, nullptr, nullptr, nullptr);
}

// substr clamps the length, so a text shorter than p compares unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool scan(std::string_view text, std::string_view pat, std::vector<std::string>* out) {
  // Captures collect here and reach out only after a full match. Callers rely on this to try
  // several patterns with one vector and still find the first capture at index 0.
  std::vector<std::string> caps;
  size_t t = 0, p = 0;
  while (p < pat.size()) {
    if (pat[p] != '%') {
      if (t >= text.size() || text[t] != pat[p]) return false;
      ++t;
      ++p;
      continue;
    }
    std::string_view conv = pat.substr(p);
    size_t n = 0, used = 0;
    if (starts_with(conv, "%lu") || starts_with(conv, "%u")) {
      used = conv[1] == 'l' ? 3 : 2;
      n = run(text, t, is_digit);
      if (n == 0 || !below_2_31(text.substr(t, n))) return false;
    } else if (starts_with(conv, "%03lu")) {
      used = 5;
      // Stops after three digits, so in "hsp0011" the last digit is left over and the end test
      // below refuses the name.
      n = run(text, t, is_digit, 3);
      if (n == 0) return false;
    } else if (starts_with(conv, "%[^/]")) {
      used = 5;
      n = run(text, t, [](char c) { return c != '/'; });
    } else if (starts_with(conv, "%[^0-9/]")) {
      used = 8;
      n = run(text, t, [](char c) { return c != '/' && !is_digit(c); });
    } else if (starts_with(conv, "%[a-h]")) {
      used = 6;
      n = run(text, t, [](char c) { return c >= 'a' && c <= 'h'; });
    } else {
      return false;  // not a conversion this scanner knows
    }
    if (n == 0) return false;
    caps.emplace_back(text.substr(t, n));
    t += n;
    p += used;
  }
  // The pattern is used up, but any text left over means the name is a longer one.
  if (t != text.size()) return false;
  if (out != nullptr) out->insert(out->end(), caps.begin(), caps.end());
  return true;
}

// "blue/d10" and "/dev/md/blue/rdsk/d10" both give set blue and unit 10. A path cannot match the
// short set form by accident, because its leading slash leaves the set capture empty and scan
// refuses that.
bool parse_metaname(std::string_view text, MetaName& out) {
  std::vector<std::string> c;
  MetaName m;
  if (scan(text, "d%lu", &c)) {
    m.unit = number_of(c[0]);
  } else if (scan(text, "/dev/md/dsk/d%lu", &c) || scan(text, "/dev/md/rdsk/d%lu", &c)) {
    // set_named with an empty set tells the local set's paths from a bare d10, which names no set.
    m.set_named = true;
    m.unit = number_of(c[0]);
  } else if (scan(text, "%[^/]/d%lu", &c) || scan(text, "/dev/md/%[^/]/dsk/d%lu", &c) ||
             scan(text, "/dev/md/%[^/]/rdsk/d%lu", &c)) {
    m.set_named = true;
    m.set = c[0];
    m.unit = number_of(c[1]);
  } else {
    return false;
  }
  out = m;
  return true;
}

// Printing the number drops leading zeros, so d010 and d10 end up as the same name.
std::string meta_canonical(const std::string& set, uint32_t unit) {
  std::string d = "d";
  d += std::to_string(unit);
  return set.empty() ? d : set + "/" + d;
}

bool parse_hspname(std::string_view text, HspName& out) {
  std::vector<std::string> c;
  HspName h;
  if (scan(text, "hsp%03lu", &c)) {
    h.number = number_of(c[0]);
  } else if (scan(text, "%[^/]/hsp%03lu", &c)) {
    h.set_named = true;
    h.set = c[0];
    h.number = number_of(c[1]);
  } else {
    return false;
  }
  out = h;
  return true;
}

// Pads to three digits, so 7 becomes hsp007. A number above 999 prints in full, and parse_hspname
// does not accept that result.
std::string hsp_canonical(const std::string& set, uint32_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "hsp%03lu", static_cast<unsigned long>(number));
  return set.empty() ? std::string(buf) : set + "/" + buf;
}

bool is_replica_name(std::string_view text) { return scan(text, "mddb%lu"); }

bool parse_ctd(std::string_view text, uint32_t* ctlr, uint32_t* disk, uint32_t* slice) {
  return parse_ctd_form(text, true, ctlr, disk, slice);
}

bool parse_old_style(std::string_view text, OldStyle& out) {
  std::vector<std::string> c;
  OldStyle o;
  // The raw pattern goes first because the block pattern would match too: "/dev/rsd3g" should give
  // prefix sd, number 3 and letter g, not prefix rsd.
  if (scan(text, "/dev/r%[^0-9/]%u%[a-h]", &c)) {
    o.raw = true;
  } else if (!scan(text, "/dev/%[^0-9/]%u%[a-h]", &c)) {
    return false;
  }
  o.prefix = c[0];
  o.number = number_of(c[1]);
  o.letters = c[2];
  out = o;
  return true;
}

bool is_old_style_drive(std::string_view text) {
  return scan(text, "/dev/r%[^0-9/]%u") || scan(text, "/dev/%[^0-9/]%u");
}

bool is_full_disk_path(std::string_view text) {
  if (scan_any(text, kFullSlicePaths, std::size(kFullSlicePaths)) ||
      scan_any(text, kFullDrivePaths, std::size(kFullDrivePaths)))
    return true;
  for (std::string_view dir : {"/dev/rdsk/", "/dev/dsk/"})
    if (starts_with(text, dir) && is_wide_ctd(text.substr(dir.size()))) return true;
  return false;
}

bool is_short_disk_name(std::string_view text) {
  return scan_any(text, kShortNames, std::size(kShortNames)) || is_wide_ctd(text);
}

std::string last_component(std::string_view text) {
  size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// Metadevice names come back whole, old-style names lose their letters, and others lose a trailing
// s<n>, so c0t0d0s3 becomes c0t0d0.
std::string drive_of_slice(std::string_view text) {
  MetaName m;
  if (parse_metaname(text, m)) return std::string(text);
  OldStyle o;
  if (parse_old_style(text, o)) return std::string(text.substr(0, text.size() - o.letters.size()));
  // The last s counts as a slice mark only between a digit and a run of digits reaching the end;
  // otherwise the text is returned unchanged.
  size_t s = text.rfind('s');
  if (s != std::string_view::npos && s > 0 && s + 1 < text.size() && is_digit(text[s - 1]) &&
      run(text, s + 1, is_digit) == text.size() - s - 1)
    return std::string(text.substr(0, s));
  return std::string(text);
}

// Gives the raw and block names of all slices of a drive one key: "/dev/rdsk/c0t0d0s3" and
// "/dev/dsk/c0t0d0s0" both give c0t0d0, and "/dev/rsd3g" and "/dev/sd3a" both give sd3.
std::string drivekey_of(std::string_view canonical) {
  MetaName m;
  if (parse_metaname(canonical, m)) {
    if (!m.set_named) return std::string(canonical);
    if (m.set.empty()) return last_component(canonical);
    return m.set + "/d" + std::to_string(m.unit);
  }
  OldStyle o;
  if (parse_old_style(canonical, o)) return o.prefix + std::to_string(o.number);
  if (is_full_disk_path(canonical)) return last_component(drive_of_slice(canonical));
  std::string drive = drive_of_slice(canonical);
  if (is_short_disk_name(canonical)) return drive;
  // For other paths the directory part is cut out instead, so "/dev/x/rdsk/v1" and "/dev/x/dsk/v1"
  // both become "/dev/x/v1".
  size_t at = drive.find("/rdsk");
  if (at == std::string::npos) at = drive.find("/dsk");
  if (at != std::string::npos) drive.erase(at, drive[at + 1] == 'r' ? 5 : 4);
  return drive;
}

bool slice_of_text(std::string_view text, uint32_t& slice) {
  std::string leaf = last_component(text);
  if (parse_ctd(leaf, nullptr, nullptr, &slice)) return true;
  std::vector<std::string> c;
  if (scan(leaf, "mc%ut%ud%us%u", &c) || scan(leaf, "c%ud%us%u", &c) || scan(leaf, "d%us%u", &c)) {
    // The slice is the last conversion in each of these patterns, so "/dev/did/rdsk/d4s2" gives 2.
    // Without a match slice keeps its old value.
    slice = number_of(c.back());
    return true;
  }
  return false;
}

// Replica names keep their spelling, metadevice and pool names are rebuilt from their parsed
// parts, and anything else, disk names included, is returned as it came with kind 0.
std::string canonicalize(std::string_view text, int& kind) {
  MetaName m;
  HspName h;
  if (is_replica_name(text)) {
    kind = 1;
    return std::string(text);
  }
  if (parse_metaname(text, m)) {
    kind = 2;
    return meta_canonical(m.set, m.unit);
  }
  if (parse_hspname(text, h)) {
    kind = 3;
    return hsp_canonical(h.set, h.number);
  }
  kind = 0;
  return std::string(text);
}

}  // namespace mdnames
