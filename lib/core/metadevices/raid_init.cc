// RAID devices: a configuration line ("-r", the columns, then the pool,
// interlace, -k, original column count and slot count options) parsed into
// an in-core RAID and created.
#include <libintl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "meta_base.h"
#include "raid_internal.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

// A number read as "%u" or "%d" reads it: leading decimal digits; -1 when
// there are none or the value is negative or too large.
long read_count(const char* s) {
  // strtol would accept a sign, so it is refused before the call.
  if (s == nullptr || *s == '-' || *s == '+') return -1;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  // No digits leave end at s. Text after the digits is allowed: "12x" gives 12, "x12" gives -1.
  if (end == s || errno == ERANGE || v < 0 || v > INT_MAX) return -1;
  return v;
}

// The options after the columns, into raidp.
int parse_options(mdsetname_t** spp, const char* uname, md_raid_t* raidp, int argc, char** argv, md_error_t* ep) {
  minor_t mnum = mnum_of(raidp->common.name);
  // A lone "-" is not an option: it ends the loop and is then reported as a syntax error.
  while (argc > 0 && argv[0][0] == '-' && argv[0][1] != '\0') {
    const char* opt = argv[0];
    // The one option without a value, so it moves on by a single argument. RUS_OKAY makes the
    // columns keep their data.
    if (std::strcmp(opt, "-k") == 0) {
      raidp->state = RUS_OKAY;
      --argc, ++argv;
      continue;
    }
    bool known = std::strcmp(opt, "-h") == 0 || std::strcmp(opt, "-i") == 0 || std::strcmp(opt, "-o") == 0 ||
                 std::strcmp(opt, "-w") == 0;
    // Each remaining option needs a value, so one at the end of the line is refused like an
    // unknown one.
    if (!known || argc < 2) return meta_cook_syntax(ep, MDE_BAD_OPTION, uname, argc, argv);
    const char* val = argv[1];
    // The names were compared in full above, so the second letter is enough to tell them apart.
    if (opt[1] == 'h') {
      raidp->hsp_name = metahspname(spp, val, ep);
      if (raidp->hsp_name == nullptr) return -1;
    } else if (opt[1] == 'i') {
      if (parse_interlace(uname, val, &raidp->interlace, ep) != 0) return -1;
      if (meta_raid_check_interlace(raidp->interlace, uname, ep) != 0) return -1;
    } else if (opt[1] == 'o') {
      long n = read_count(val);
      // One argument further on, so the report points at the value and not at the option.
      if (n < 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc - 1, argv + 1);
      // With five columns, 3 to 5 are accepted. The columns beyond that number are the
      // concatenated ones.
      if (n <= 2 || static_cast<u_int>(n) > raidp->cols.cols_len) return mderror(ep, MDE_BAD_COLUMNS, uname);
      raidp->orig_ncol = static_cast<uint32_t>(n);
    } else {
      long n = read_count(val);
      if (n < 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc - 1, argv + 1);
      // Checked here as well as in meta_create_raid, so a bad count stops the line before any
      // device is examined for the layout.
      if (n < MD_RAID_MIN_PW || n > MD_RAID_MAX_PW) return mderror(ep, MDE_BAD_WRITES, uname);
      raidp->prewrite_count = static_cast<int>(n);
    }
    argc -= 2, argv += 2;
  }
  (void)mnum;
  if (argc > 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
  return 0;
}

}  // namespace

// Reads one line into a zeroed md_raid_t and passes it to meta_create_raid. Once that structure is
// allocated, every path runs through rc to the single release at the end.
extern "C" int meta_init_raid(mdsetname_t** spp, int argc, char* argv[], mdcmdopts_t options, md_error_t* ep) {
  const char* uname = nullptr;
  mdname_t* np = init_line_unit(spp, argc, argv, options, &uname, ep);
  if (np == nullptr) return -1;
  if (argc <= 0 || std::strcmp(argv[0], "-r") != 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, uname, argc, argv);
  --argc, ++argv;
  // At least the first argument after "-r" must be a column if there is one.
  if (argc > 0 && argv[0][0] == '-') return meta_cook_syntax(ep, MDE_BAD_OPTION, uname, argc, argv);
  auto* raidp = static_cast<md_raid_t*>(Zalloc(sizeof(md_raid_t)));
  raidp->common.name = np;
  raidp->common.type = MD_TYPE_RAID;
  raidp->state = RUS_INIT;
  // Columns run up to the first argument that begins with "-".
  int ncol = 0;
  while (ncol < argc && argv[ncol][0] != '-') ++ncol;
  raidp->cols.cols_len = static_cast<u_int>(ncol);
  // Never a request for zero bytes. A line without columns is left for meta_check_raid to refuse.
  raidp->cols.cols_val = static_cast<md_raidcol_t*>(Zalloc((ncol > 0 ? ncol : 1) * sizeof(md_raidcol_t)));
  int rc = 0;
  for (int c = 0; rc == 0 && c < ncol; ++c) {
    mdname_t* cnp = metaname(spp, argv[c], ep);
    if (cnp == nullptr || (!is_sp(cnp) && metachkcomp(cnp, ep) != 0)) rc = -1;
    else raidp->cols.cols_val[c].col_name = cnp;
  }
  if (rc == 0) rc = parse_options(spp, uname, raidp, argc - ncol, argv + ncol, ep);
  // After the options, so that a count given with -o is kept; otherwise all columns are original
  // ones.
  if (rc == 0 && raidp->orig_ncol == 0) raidp->orig_ncol = static_cast<uint32_t>(ncol);
  if (rc == 0) rc = meta_create_raid(*spp, raidp, options, ep);
  if (rc == 0 && (options & CMD_PRINT) != 0) {
    std::printf(dgettext(TEXT_DOMAIN, "%s: RAID is setup\n"), np->cname);
    std::fflush(stdout);
  }
  // Frees the structure after success and failure alike; the message above uses np, not raidp.
  meta_free_raid(raidp);
  return rc;
}
