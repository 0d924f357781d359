// Replicas of the state database: the split form of device paths and the
// replica location file that tells the driver at start-up where the local
// set's replicas are.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "meta_base.h"
#include "meta_replicas.h"

extern "C" int splitname(const char* path, md_splitname* split) {
  std::memset(split, 0, sizeof *split);
  const char* slash = std::strrchr(path, '/');
  const char* suffix = slash != nullptr ? slash + 1 : path;
  size_t prefixlen = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
  size_t suffixlen = std::strlen(suffix);
  if (prefixlen > MD_PREFIXLEN || suffixlen > MD_SUFFIXLEN) return 1;
  split->sn_prefixlen = static_cast<uint8_t>(prefixlen);
  std::memcpy(split->sn_prefix, path, prefixlen);
  split->sn_suffixlen = static_cast<uint8_t>(suffixlen);
  std::memcpy(split->sn_suffix, suffix, suffixlen);
  return 0;
}

extern "C" char* splicename(const md_splitname* split) {
  // Lengths from the driver are bounded by their fields.
  size_t plen = split->sn_prefixlen < MD_PREFIXLEN ? split->sn_prefixlen : MD_PREFIXLEN;
  size_t slen = split->sn_suffixlen < MD_SUFFIXLEN ? split->sn_suffixlen : MD_SUFFIXLEN;
  std::string s(split->sn_prefix, plen);
  s += '/';
  s.append(split->sn_suffix, slen);
  return Strdup(s.c_str());
}

extern "C" int meta_db_loc_cksum(const char* drvnm, unsigned long mnum, long blkno) {
  uint32_t sum = MDDB_LOC_CKSUM_BASE;
  for (size_t i = 0; i < MD_DRIVERNAMELEN && drvnm[i] != '\0'; ++i)
    sum -= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(drvnm[i])));
  sum -= static_cast<uint32_t>(mnum);
  sum -= static_cast<uint32_t>(blkno);
  return static_cast<int>(static_cast<int32_t>(sum));
}

namespace {

// Longest line the start-up reader takes: a driver name, three numbers and
// their separators fit several times over.
constexpr size_t kLocLineMax = 256;

// One location line, split into its four fields.
struct LocLine {
  char drvnm[MD_DRIVERNAMELEN + 1];
  unsigned long mnum;
  long blkno;
  long cksum;
};

enum class LineKind { Skip, Location, Malformed };

bool number(const char*& p, bool is_signed, long& out) {
  while (*p == ' ' || *p == '\t') ++p;
  const char* digits = is_signed && (*p == '-' || *p == '+') ? p + 1 : p;
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  if (errno != 0 || (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\n')) return false;
  out = v;
  p = end;
  return true;
}

// Splits a line of the location file: comment and empty lines are skipped;
// anything but a name of at most 16 characters followed by three decimal
// numbers is malformed.
LineKind split_loc_line(const std::string& line, LocLine& out) {
  if (line.empty() || line[0] == '#' || line == "\n") return LineKind::Skip;
  if (line.find('\0') != std::string::npos) return LineKind::Malformed;
  size_t cut = line.find_first_of(" \t");
  if (cut == 0 || cut == std::string::npos || cut > MD_DRIVERNAMELEN) return LineKind::Malformed;
  std::memset(out.drvnm, 0, sizeof out.drvnm);
  std::memcpy(out.drvnm, line.data(), cut);
  const char* p = line.c_str() + cut;
  long mnum = 0;
  if (!number(p, false, mnum) || !number(p, true, out.blkno) || !number(p, true, out.cksum)) return LineKind::Malformed;
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  if (*p != '\0' || static_cast<unsigned long>(mnum) > 0xffffffffUL) return LineKind::Malformed;
  out.mnum = static_cast<unsigned long>(mnum);
  return LineKind::Location;
}

// Reads one line of at most kLocLineMax bytes; a longer line is consumed
// whole and reported through too_long. False at the end or on an error.
bool read_loc_line(FILE* fp, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  int c;
  while ((c = getc(fp)) != EOF) {
    if (line.size() < kLocLineMax) line.push_back(static_cast<char>(c));
    else too_long = true;
    if (c == '\n') break;
  }
  return !line.empty();
}

// Hands one location of the local set to the driver.
int set_location(const LocLine& l, md_error_t* ep) {
  mddb_cfg_req c;
  std::memset(&c, 0, sizeof c);
  c.c_mde = mdnullerror;
  std::memcpy(c.c_drvnm, l.drvnm, MD_DRIVERNAMELEN);
  c.c_devt = MD_MAKEDEV(0, l.mnum);
  c.c_mnum = static_cast<minor_t>(l.mnum);
  c.c_blk = static_cast<int32_t>(l.blkno);
  c.c_setno = 0;
  if (metaioctl(MD_DB_SET_LOCATION, &c, &c.c_mde, nullptr) != 0) return mdstealerror(ep, &c.c_mde);
  return 0;
}

}  // namespace

extern "C" int meta_setup_db_locations(md_error_t* ep) {
  md_error_t line_error = mdnullerror;
  FILE* fp = fopen(META_DBCONF, "r");
  if (fp == nullptr && errno != ENOENT) return mdsyserror(ep, errno, META_DBCONF);
  if (fp != nullptr) {
    std::string line;
    bool too_long = false;
    while (read_loc_line(fp, line, too_long)) {
      LocLine l;
      LineKind kind = too_long ? LineKind::Malformed : split_loc_line(line, l);
      if (kind == LineKind::Skip) continue;
      // A damaged line is reported, and the others still handed over.
      if (kind == LineKind::Malformed) {
        if (mdisok(&line_error)) mderror(&line_error, MDE_LOC_FILE, META_DBCONF);
        continue;
      }
      if (meta_db_loc_cksum(l.drvnm, l.mnum, l.blkno) != static_cast<int>(static_cast<int32_t>(l.cksum))) {
        if (mdisok(&line_error)) mderror(&line_error, MDE_LOC_FILE_CKSUM, META_DBCONF);
        continue;
      }
      if (set_location(l, ep) != 0) {
        fclose(fp);
        mdclrerror(&line_error);
        return -1;
      }
    }
    bool read_failed = ferror(fp) != 0;
    int err = errno;
    if (fclose(fp) != 0 || read_failed) {
      mdclrerror(&line_error);
      return mdsyserror(ep, read_failed ? (err != 0 ? err : EIO) : errno, META_DBCONF);
    }
  }

  mddb_cfg_req c;
  std::memset(&c, 0, sizeof c);
  c.c_mde = mdnullerror;
  c.c_id = 0;
  c.c_setno = 0;
  if (metaioctl(MD_DB_GET_DEV, &c, &c.c_mde, nullptr) != 0) {
    if (!mdiserror(&c.c_mde, MDEC_MDDB, MDE_DB_BAD_ARG)) {
      mdclrerror(&line_error);
      return mdstealerror(ep, &c.c_mde);
    }
    mdclrerror(&c.c_mde);
  }
  if (c.c_flags & MDDB_STAT_STALE) {
    mdclrerror(&line_error);
    return mdmddberror(ep, MDE_DB_STALE, static_cast<minor_t>(-1), 0, 0, nullptr);
  }
  if (!mdisok(&line_error)) return mdstealerror(ep, &line_error);
  return 0;
}
