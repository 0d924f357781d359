// Small helpers every unit type uses: interlace values and syntax errors of
// configuration lines, the geometry of a driver record being built, the
// stat cache of device special files, timestamps and bit sets in reports.
#include <libintl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "meta_base.h"
#include "meta_units.h"
#include "units_internal.h"

// Backs the unit types' own code from reading a configuration line to printing a report. Parse
// failures go through meta_cook_syntax, which joins the unit name and the quoted word into one
// error text. The geometry functions edit a driver record in place and both finish in round_total,
// so the actual block count must already be in the record, and meta_adjust_geom also needs heads
// and sectors stored. Device lookups share one process-wide hash table, which keeps its answers
// until metaflushstatcache empties it.
extern "C" int meta_cook_syntax(md_error_t* ep, md_void_errno_t code, const char* uname, int argc,
                                char* argv[]) {
  std::string text = uname != nullptr ? uname : "";
  if (argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0') {
    std::string quoted = std::string("\"") + argv[0] + "\"";
    text = text.empty() ? quoted : text + ": " + quoted;
  }
  return mderror(ep, code, text.c_str());
}

extern "C" int parse_interlace(const char* uname, const char* str, int32_t* interlacep, md_error_t* ep) {
  char* arg = const_cast<char*>(str);
  if (str == nullptr) return meta_cook_syntax(ep, MDE_BAD_INTERLACE, uname, 0, nullptr);
  // A signed 32-bit number, then at most one suffix character; what
  // follows the suffix is ignored.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(str, &end, 10);
  // An end still at str means no digits were read. Where long has 64 bits, ERANGE does not catch
  // values beyond 32 bits, so those limits are tested separately.
  if (end == str || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
    return meta_cook_syntax(ep, MDE_BAD_INTERLACE, uname, 1, &arg);
  long long blocks = 0;
  switch (*end) {
    case '\0':
      // A bare number counts bytes and must fill whole 512-byte blocks: "8192" gives 16, while
      // "1000" is refused.
      if (v % 512 != 0) return meta_cook_syntax(ep, MDE_BAD_INTERLACE, uname, 1, &arg);
      blocks = v / 512;
      break;
    case 'b':
    case 'B':
      blocks = v;
      break;
    case 'k':
    case 'K':
      blocks = static_cast<long long>(v) * 2;
      break;
    case 'm':
    case 'M':
      // A megabyte is 2048 blocks, so "1m" gives 2048. The product is formed in 64 bits because a
      // large 32-bit value times 2048 would overflow before the range check below.
      blocks = static_cast<long long>(v) * 2048;
      break;
    default:
      return meta_cook_syntax(ep, MDE_BAD_INTERLACE, nullptr, 1, &arg);
  }
  // A product beyond 32 bits is no interlace either.
  if (blocks < INT32_MIN || blocks > INT32_MAX) return meta_cook_syntax(ep, MDE_BAD_INTERLACE, uname, 1, &arg);
  *interlacep = static_cast<int32_t>(blocks);
  return 0;
}

namespace {

// Rounds down to whole cylinders of heads times sectors. With 16 heads and 63 sectors a cylinder
// is 1008 blocks, so 10000 actual blocks become 9 cylinders, or 9072.
void round_total(void* un, int round_cyl) {
  uint32_t actual = md_be32_get(un, MD_UN_ACTUAL_BLOCKS_OFF);
  uint32_t cyl = static_cast<uint32_t>(md_be16_get(un, MD_UN_NHEAD_OFF)) * md_be16_get(un, MD_UN_NSECT_OFF);
  // A geometry without heads or sectors has no cylinders to round to.
  uint32_t total = (round_cyl && cyl != 0) ? actual / cyl * cyl : actual;
  md_be32_put(un, MD_UN_TOTAL_BLOCKS_OFF, total);
}

}  // namespace

extern "C" void meta_setup_geom(void* un, const mdgeom_t* geomp, uint32_t write_reinstruct,
                                uint32_t read_reinstruct, int round_cyl) {
  md_be16_put(un, MD_UN_NHEAD_OFF, static_cast<uint16_t>(geomp->nhead));
  md_be16_put(un, MD_UN_NSECT_OFF, static_cast<uint16_t>(geomp->nsect));
  md_be16_put(un, MD_UN_RPM_OFF, static_cast<uint16_t>(geomp->rpm));
  md_be16_put(un, MD_UN_WR_REINSTRUCT_OFF, static_cast<uint16_t>(write_reinstruct));
  md_be16_put(un, MD_UN_RD_REINSTRUCT_OFF, static_cast<uint16_t>(read_reinstruct));
  round_total(un, round_cyl);
}

// Raises the reinstruct values but does not lower them, so repeated calls keep the largest. The
// total is recomputed from the actual blocks, not from the previous total, so rounding does not
// accumulate. Returns the blocks per cylinder, 0 without a geometry.
extern "C" uint32_t meta_adjust_geom(void* un, uint32_t write_reinstruct, uint32_t read_reinstruct,
                                     int round_cyl) {
  if (write_reinstruct > md_be16_get(un, MD_UN_WR_REINSTRUCT_OFF))
    md_be16_put(un, MD_UN_WR_REINSTRUCT_OFF, static_cast<uint16_t>(write_reinstruct));
  if (read_reinstruct > md_be16_get(un, MD_UN_RD_REINSTRUCT_OFF))
    md_be16_put(un, MD_UN_RD_REINSTRUCT_OFF, static_cast<uint16_t>(read_reinstruct));
  round_total(un, round_cyl);
  return static_cast<uint32_t>(md_be16_get(un, MD_UN_NHEAD_OFF)) * md_be16_get(un, MD_UN_NSECT_OFF);
}

// ---- stat cache ----

namespace {

struct StatEntry {
  StatEntry* next;
  char* path;
  struct stat st;
};

constexpr int kBuckets = 16;
StatEntry* stat_buckets[kBuckets];

// Bytes above 127 count as negative, so the sum can be negative and so can its remainder. Adding
// kBuckets before the second modulo keeps the index in range: a sum of -3 gives 13.
int bucket_of(const char* path) {
  int sum = 0;
  for (const char* p = path; *p != '\0'; ++p) sum += static_cast<signed char>(*p);
  return ((sum % kBuckets) + kBuckets) % kBuckets;
}

}  // namespace

// A hit makes no system call, so a changed device node shows only after a flush. Failed lookups
// and files that are not devices are not stored and are tried again each time.
extern "C" int meta_stat(const char* path, struct stat* statbuf) {
  int b = bucket_of(path);
  for (StatEntry* e = stat_buckets[b]; e != nullptr; e = e->next) {
    if (std::strcmp(e->path, path) == 0) {
      *statbuf = e->st;
      return 0;
    }
  }
  if (stat(path, statbuf) != 0) return -1;
  if (!S_ISBLK(statbuf->st_mode) && !S_ISCHR(statbuf->st_mode)) return -1;
  // Memory short: the answer stands, it is just not kept.
  auto* e = static_cast<StatEntry*>(std::malloc(sizeof(StatEntry)));
  char* copy = e != nullptr ? strdup(path) : nullptr;
  // One test covers both failed allocations, since copy stays null when e is null, and free
  // accepts null.
  if (copy == nullptr) {
    std::free(e);
    return 0;
  }
  e->path = copy;
  e->st = *statbuf;
  e->next = stat_buckets[b];
  stat_buckets[b] = e;
  return 0;
}

// head refers to the bucket slot itself, so each slot ends up null and the table can be filled
// again.
extern "C" void metaflushstatcache(void) {
  for (StatEntry*& head : stat_buckets) {
    while (head != nullptr) {
      StatEntry* next = head->next;
      std::free(head->path);
      std::free(head);
      head = next;
    }
  }
}

// ---- reports ----

extern "C" char* meta_print_time(md_timestamp_t* tvp) {
  // The returned text lives in this one buffer: the next call overwrites it, and the caller must
  // copy it to keep it and must not free it.
  static char buf[128];
  if (tvp == nullptr) {
    buf[0] = '\0';
    return buf;
  }
  const char* invalid = dgettext(TEXT_DOMAIN, "(invalid time)");
  time_t t = tvp->tv_sec;
  struct tm tm;
  // An all-zero stamp is reported as invalid instead of being printed as the epoch.
  if ((tvp->tv_sec == 0 && tvp->tv_usec == 0) || localtime_r(&t, &tm) == nullptr ||
      std::strftime(buf, sizeof buf, "%c", &tm) == 0) {
    std::snprintf(buf, sizeof buf, "%s", invalid);
  }
  return buf;
}

// The first byte of names is the number base; then each entry is a bit number, counted from 1,
// followed by its name. With base 16, 1 for BUSY and 2 for ERR, the value 3 prints 0x3<BUSY,ERR>.
// fmt is written as plain text, not interpreted.
extern "C" int meta_prbits(FILE* fp, const char* fmt, unsigned long value, const char* names) {
  if (fmt != nullptr && *fmt != '\0' && std::fputs(fmt, fp) == EOF) return -1;
  int base = static_cast<unsigned char>(*names++);
  int rc = base == 8 ? std::fprintf(fp, "0%lo", value)
                     : base == 16 ? std::fprintf(fp, "0x%lx", value) : std::fprintf(fp, "%ld", static_cast<long>(value));
  if (rc < 0) return -1;
  if (value == 0) return 0;
  bool any = false;
  int bit = 0;
  while ((bit = static_cast<unsigned char>(*names++)) != 0) {
    // The name runs to the next byte at or below the space character.
    const char* name = names;
    while (static_cast<unsigned char>(*names) > ' ') ++names;
    // The bounds keep the shift within the width of value; an entry outside them is skipped.
    if (bit > 0 && bit <= static_cast<int>(sizeof value * CHAR_BIT) && (value & (1UL << (bit - 1))) != 0) {
      if (std::fputc(any ? ',' : '<', fp) == EOF) return -1;
      if (std::fwrite(name, 1, static_cast<size_t>(names - name), fp) != static_cast<size_t>(names - name)) return -1;
      any = true;
    }
  }
  if (any && std::fputc('>', fp) == EOF) return -1;
  return 0;
}

// After the first failed write later calls do nothing, so a caller can print a whole report and
// test ok once, and the first error is the one kept.
void mdunits::ReportOut::operator()(const char* fmt, ...) {
  if (!ok) return;
  va_list ap;
  va_start(ap, fmt);
  if (std::vfprintf(fp, fmt, ap) < 0) {
    mdsyserror(ep, errno, fname);
    ok = false;
  }
  va_end(ap);
}

// On success argc and argv have moved past the unit name; on failure they are unchanged.
// CMD_NOLOCK skips the ownership check as well as the lock.
mdname_t* mdunits::init_line_unit(mdsetname_t** spp, int& argc, char**& argv, mdcmdopts_t options,
                                  const char** unamep, md_error_t* ep) {
  if (argc <= 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, nullptr, argc, argv), nullptr;
  mdname_t* np = metaname(spp, argv[0], ep);
  if (np == nullptr || metachkmeta(np, ep) != 0) return nullptr;
  *unamep = argv[0];
  if ((options & CMD_NOLOCK) == 0 && (meta_lock(*spp, 1, ep) != 0 || meta_check_ownership(*spp, ep) != 0))
    return nullptr;
  md_error_t e = mdnullerror;
  // Success of this lookup is the failure case: a unit that has a module already exists. The probe
  // uses its own error record because "not set up" is the wanted answer and must not reach ep.
  if (metagetmiscname(np, &e) != nullptr) {
    minor_t mnum = 0;
    md_error_t ignored = mdnullerror;
    if (unit_number(np, &mnum, &ignored) != 0) mdclrerror(&ignored);
    return mdmderror(ep, MDE_MD_ALREADY_SETUP, mnum, np->cname), nullptr;
  }
  if (!mdiserror(&e, MDEC_MD, MDE_MD_NOT_SETUP)) return mdstealerror(ep, &e), nullptr;
  mdclrerror(&e);
  --argc, ++argv;
  return np;
}

int mdunits::check_in_components(const char* where, mdname_t* np, md_daddr_t slblk, md_daddr_t nblks,
                                 const std::vector<mdname_t*>& comps, md_error_t* ep) {
  for (mdname_t* cnp : comps) {
    int same = meta_check_samedrive(np, cnp, ep);
    if (same < 0) return -1;
    if (same == 0) continue;
    // A component with a negative start block is checked from block 0.
    md_daddr_t start = cnp->start_blk < 0 ? 0 : cnp->start_blk;
    if (meta_check_overlap(where, np, slblk, nblks, cnp, start, -1, ep) != 0) return -1;
  }
  return 0;
}
