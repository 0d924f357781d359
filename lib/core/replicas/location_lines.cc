// The lines of the replica location file: one rule for what a line is,
// shared by the reader that hands the locations to the driver at start-up
// and by the writer of the system file's database block, so that the boot
// list holds exactly the replicas the start-up reader takes.
#include <cstdint>
#include <cstring>
#include <string>

#include "location_lines.h"
#include "meta_replicas.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Driver names end up between double quotes and before ":" in the system
// file: only characters that cannot end either are taken.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ',';
}

// A decimal number after at least one blank or tab, "-" allowed when
// negative is; false unless it lies within [lo, hi].
bool field(const char*& p, const char* end, bool negative, int64_t lo, int64_t hi, int64_t& out) {
  if (p == end || !blank(*p)) return false;
  while (p != end && blank(*p)) ++p;
  bool minus = negative && p != end && *p == '-';
  if (minus) ++p;
  const char* digits = p;
  int64_t v = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    // Beyond the widest bound: no 32-bit field can take it.
    if (v > (INT64_C(1) << 40)) return false;
    v = v * 10 + (*p - '0');
  }
  if (p == digits) return false;
  if (minus) v = -v;
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

extern "C" mddb_locline_kind_t meta_db_parse_locline(const char* line, size_t len, mddb_locline_t* out) {
  if (len > 0 && line[len - 1] == '\n') --len;
  if (len > 0 && line[len - 1] == '\r') --len;
  if (len > MDDB_LOC_LINEMAX) return MDDB_LOCLINE_MALFORMED;
  const char* p = line;
  const char* end = line + len;
  const char* first = p;
  while (first != end && blank(*first)) ++first;
  if (first == end) return MDDB_LOCLINE_SKIP;
  if (*p == '#') return MDDB_LOCLINE_SKIP;

  const char* name = p;
  while (p != end && name_char(*p)) ++p;
  size_t namelen = static_cast<size_t>(p - name);
  if (namelen == 0 || namelen > MD_DRIVERNAMELEN) return MDDB_LOCLINE_MALFORMED;
  int64_t mnum = 0, blkno = 0, cksum = 0;
  if (!field(p, end, false, 0, UINT32_MAX, mnum) || !field(p, end, false, MDDB_START_BLK, INT32_MAX, blkno) ||
      !field(p, end, true, INT32_MIN, INT32_MAX, cksum))
    return MDDB_LOCLINE_MALFORMED;
  bool gap = p != end && blank(*p);
  while (p != end && blank(*p)) ++p;
  if (p != end && !(gap && *p == '#')) return MDDB_LOCLINE_MALFORMED;

  mddb_locline_t l;
  std::memset(&l, 0, sizeof l);
  std::memcpy(l.drvnm, name, namelen);
  l.mnum = static_cast<minor_t>(mnum);
  l.blkno = static_cast<md_daddr_t>(blkno);
  if (meta_db_loc_cksum(l.drvnm, l.mnum, l.blkno) != static_cast<int>(cksum)) return MDDB_LOCLINE_BADSUM;
  if (out != nullptr) *out = l;
  return MDDB_LOCLINE_VALID;
}

namespace mdreplicas {

bool read_loc_line(FILE* fp, std::string& line) {
  line.clear();
  bool too_long = false;
  int c;
  while ((c = getc(fp)) != EOF) {
    if (line.size() <= MDDB_LOC_LINEMAX + 1) line.push_back(static_cast<char>(c));
    else too_long = true;
    if (c == '\n') break;
  }
  // Cut short, the line still reads as longer than any line may be.
  if (too_long) line.resize(MDDB_LOC_LINEMAX + 2);
  return !line.empty();
}

}  // namespace mdreplicas
