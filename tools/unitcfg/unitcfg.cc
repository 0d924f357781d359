// unitcfg: builds and inspects metadevices and hot-spare pools from the
// shell, for the tests and the demo.
//   unitcfg [-s set] init [-f file | line...]   create from one line, or from each line of a file
//   unitcfg [-s set] clear [-r] [-f] (-a | name...)   clear units or pools (-r the units below too)
//   unitcfg [-s set] print [-p] [-t] [-d] [name...]   long report, -p configuration lines, -t times, -d driver details
//   unitcfg [-s set] attach [-i interlace] unit comp...   concatenate a row
//   unitcfg [-s set] replace unit-or-pool old new
//   unitcfg [-s set] enable unit comp | enable spare...
//   unitcfg [-s set] logattach unit log | logdetach [-f] unit   (trans_verbs.h)
//   unitcfg [-s set] regen unit | hsp unit (pool | none)   RAID only (raid_ops.h)
//   unitcfg [-s set] online|offline|detach|params ...   mirrors (mirror_ops.h)
// Exit status 0, 1 on a failure (reported on standard error), 2 on a usage error.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config_lines.h"
#include "trans_verbs.h"
#include "raid_ops.h"
#include "mirror_ops.h"
#include "meta_base.h"
#include "meta_sp.h"
#include "meta_units.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: unitcfg [-s set] init [-f file | line...]\n"
               "       unitcfg [-s set] clear [-r] [-f] (-a | name... | -p component)\n"
               "       unitcfg [-s set] print [-p] [-t] [-d] [name...]\n"
               "       unitcfg [-s set] attach [-i interlace] unit comp...\n"
               "       unitcfg [-s set] attach softpart size\n"
               "       unitcfg [-s set] replace unit-or-pool old new\n"
               "       unitcfg [-s set] enable (unit comp | spare...)\n"
               "       unitcfg [-s set] recover [-v] [-n] component [-d | -m]\n"
               "       unitcfg [-s set] regen unit | hsp unit (pool | none)\n"

               "       unitcfg [-s set] online|offline|detach|params ... (mirrors)\n");
  return 2;
}

int fail(md_error_t* ep) {
  mde_perror(ep, "");
  mdclrerror(ep);
  return 1;
}

// A configuration file is small; a larger one is refused, not read.
constexpr std::streamoff kMaxFile = 16 << 20;

int init_words(mdsetname_t** spp, std::vector<std::string> words, md_error_t* ep) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return meta_init_name(spp, static_cast<int>(words.size()), argv.data(), CMD_DOIT | CMD_PRINT, ep);
}

int init(mdsetname_t** spp, int argc, char** argv, md_error_t* ep) {
  if (argc >= 2 && std::strcmp(argv[0], "-f") == 0) {
    if (argc != 2) return usage();
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return mdsyserror(ep, errno, argv[1]), fail(ep);
    in.seekg(0, std::ios::end);
    if (in.tellg() > kMaxFile) return mdsyserror(ep, EFBIG, argv[1]), fail(ep);
    in.seekg(0);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // In order; the first failure stops the rest.
    for (const auto& line : unitcfg::split_config(text)) {
      if (init_words(spp, line.words, ep) != 0) {
        mde_perror(ep, "%s line %d", argv[1], line.lineno);
        mdclrerror(ep);
        return 1;
      }
    }
    return 0;
  }
  if (argc == 0) return usage();
  if (init_words(spp, std::vector<std::string>(argv, argv + argc), ep) != 0) return fail(ep);
  return 0;
}

int clear(mdsetname_t* sp, int argc, char** argv, md_error_t* ep) {
  mdcmdopts_t options = CMD_PRINT;
  bool all = false, component = false;
  int c;
  optind = 1;
  while ((c = getopt(argc, argv, "+rfap")) != -1) {
    if (c == 'r') options |= CMD_RECURSE;
    else if (c == 'f') options |= CMD_FORCE;
    else if (c == 'a') all = true;
    else if (c == 'p') component = true;
    else return usage();
  }
  argc -= optind, argv += optind;
  if (all == (argc > 0) || (component && (all || argc != 1))) return usage();
  if (meta_lock(sp, 1, ep) != 0) return fail(ep);
  if (all) return meta_reset_all(sp, options, ep) != 0 ? fail(ep) : 0;
  // Every soft partition on the component.
  if (component) return meta_sp_reset_component(sp, argv[0], options, ep) != 0 ? fail(ep) : 0;
  for (int i = 0; i < argc; ++i) {
    mdsetname_t* tsp = sp;
    int rc;
    if (is_hspname(argv[i])) {
      mdhspname_t* hspnp = metahspname(&tsp, argv[i], ep);
      rc = hspnp == nullptr ? -1 : meta_hsp_reset(tsp, hspnp, options, ep);
    } else {
      mdname_t* np = metaname(&tsp, argv[i], ep);
      rc = np == nullptr ? -1 : meta_reset_by_name(tsp, np, options, ep);
    }
    if (rc != 0) return fail(ep);
  }
  return 0;
}

// The configuration form of a whole set lists pools first, so that it reads
// back in order: a stripe's line names its pool.
int print_set_short(mdsetname_t* sp, mdprtopts_t options, md_error_t* ep) {
  if (meta_hsp_print(sp, nullptr, "stdout", stdout, options, ep) != 0) return -1;
  mdnamelist_t* lognlp = nullptr;
  int rc = 0;
  if (meta_trans_print(sp, nullptr, "stdout", stdout, options, &lognlp, ep) != 0 ||
      meta_logs_print(sp, lognlp, "stdout", stdout, options, ep) != 0 ||
      meta_mirror_print(sp, nullptr, "stdout", stdout, options, ep) != 0 ||
      meta_raid_print(sp, nullptr, "stdout", stdout, options, ep) != 0 ||
      meta_stripe_print(sp, nullptr, "stdout", stdout, options, ep) != 0 ||
      meta_sp_print(sp, nullptr, "stdout", stdout, options, ep) != 0)
    rc = -1;
  metafreenamelist(lognlp);
  return rc;
}

int print(mdsetname_t* sp, int argc, char** argv, md_error_t* ep) {
  mdprtopts_t options = PRT_HEADER;
  int c;
  optind = 1;
  while ((c = getopt(argc, argv, "+ptd")) != -1) {
    if (c == 'p') options = (options & ~PRT_HEADER) | PRT_SHORT;
    else if (c == 't') options |= PRT_TIMES;
    else if (c == 'd') options |= PRT_DEBUG;
    else return usage();
  }
  argc -= optind, argv += optind;
  int rc = 0;
  if (argc == 0) {
    rc = (options & PRT_SHORT) != 0 ? print_set_short(sp, options, ep) : meta_print_all(sp, "stdout", stdout, options, ep);
  }
  for (int i = 0; i < argc && rc == 0; ++i) {
    mdsetname_t* tsp = sp;
    if (is_hspname(argv[i])) {
      mdhspname_t* hspnp = metahspname(&tsp, argv[i], ep);
      rc = hspnp == nullptr ? -1 : meta_hsp_print(tsp, hspnp, "stdout", stdout, options, ep);
    } else {
      mdname_t* np = metaname(&tsp, argv[i], ep);
      rc = np == nullptr ? -1 : meta_print_name(tsp, np, "stdout", stdout, options | PRT_SUBDEVS, nullptr, ep);
    }
  }
  if (std::fflush(stdout) != 0 && rc == 0) rc = mdsyserror(ep, errno, "stdout");
  return rc != 0 ? fail(ep) : 0;
}

int names(mdsetname_t** spp, int argc, char** argv, mdnamelist_t** nlpp, md_error_t* ep) {
  return metanamelist(spp, nlpp, argc, argv, ep);
}

int attach(mdsetname_t* sp, int argc, char** argv, md_error_t* ep) {
  int32_t interlace = 0;
  int c;
  optind = 1;
  while ((c = getopt(argc, argv, "+i:")) != -1) {
    if (c != 'i') return usage();
    if (parse_interlace(nullptr, optarg, &interlace, ep) != 0) return fail(ep);
  }
  argc -= optind, argv += optind;
  if (argc < 2) return usage();
  if (meta_lock(sp, 1, ep) != 0) return fail(ep);
  mdsetname_t* tsp = sp;
  mdname_t* np = metaname(&tsp, argv[0], ep);
  if (np == nullptr) return fail(ep);
  // A soft partition grows by a size.
  md_error_t e = mdnullerror;
  if (metaismeta(np) && meta_sp_issp(tsp, np, &e) == 0) {
    if (argc != 2 || interlace != 0) return usage();
    return meta_sp_attach(tsp, np, argv[1], CMD_PRINT, ep) != 0 ? fail(ep) : 0;
  }
  mdclrerror(&e);
  mdnamelist_t* nlp = nullptr;
  if (np == nullptr || names(&tsp, argc - 1, argv + 1, &nlp, ep) < 0) return fail(ep);
  int rc = unitcfg::unit_is_raid(np) ? meta_raid_attach(tsp, np, nlp, CMD_PRINT, ep)
           : unitcfg::is_mirror(np)  ? unitcfg::mirror_attach(tsp, np, nlp, ep)
                                     : meta_stripe_attach(tsp, np, nlp, interlace, CMD_PRINT, ep);
  metafreenamelist(nlp);
  return rc != 0 ? fail(ep) : 0;
}

int replace(mdsetname_t* sp, int argc, char** argv, md_error_t* ep) {
  if (argc != 3) return usage();
  if (meta_lock(sp, 1, ep) != 0) return fail(ep);
  mdsetname_t* tsp = sp;
  mdname_t* oldnp = metaname(&tsp, argv[1], ep);
  mdname_t* newnp = oldnp != nullptr ? metaname(&tsp, argv[2], ep) : nullptr;
  if (newnp == nullptr) return fail(ep);
  int rc;
  if (is_hspname(argv[0])) {
    mdhspname_t* hspnp = metahspname(&tsp, argv[0], ep);
    rc = hspnp == nullptr ? -1 : meta_hs_replace(tsp, hspnp, oldnp, newnp, CMD_PRINT, ep);
  } else {
    mdname_t* np = metaname(&tsp, argv[0], ep);
    rc = np == nullptr                 ? -1
         : unitcfg::is_trans_unit(np) ? meta_trans_replace(tsp, np, oldnp, newnp, CMD_PRINT, ep)
         : unitcfg::unit_is_raid(np)  ? meta_raid_replace(tsp, np, oldnp, newnp, CMD_PRINT, ep)
         : unitcfg::is_mirror(np)     ? meta_mirror_replace(tsp, np, oldnp, newnp, CMD_PRINT, ep)
                                      : meta_stripe_replace(tsp, np, oldnp, newnp, CMD_PRINT, ep);
  }
  return rc != 0 ? fail(ep) : 0;
}

int enable(mdsetname_t* sp, int argc, char** argv, md_error_t* ep) {
  if (argc == 0) return usage();
  if (meta_lock(sp, 1, ep) != 0) return fail(ep);
  mdsetname_t* tsp = sp;
  int rc;
  if (is_metaname(argv[0])) {
    if (argc != 2) return usage();
    mdname_t* np = metaname(&tsp, argv[0], ep);
    mdname_t* cnp = np != nullptr ? metaname(&tsp, argv[1], ep) : nullptr;
    rc = cnp == nullptr                ? -1
         : unitcfg::unit_is_raid(np) ? meta_raid_enable(tsp, np, cnp, CMD_PRINT, ep)
         : unitcfg::is_mirror(np)    ? meta_mirror_enable(tsp, np, cnp, CMD_PRINT, ep)
                                     : meta_stripe_enable(tsp, np, cnp, CMD_PRINT, ep);
  } else {
    mdnamelist_t* nlp = nullptr;
    rc = names(&tsp, argc, argv, &nlp, ep) < 0 ? -1 : meta_hs_enable(tsp, nlp, CMD_PRINT, ep);
    metafreenamelist(nlp);
  }
  return rc != 0 ? fail(ep) : 0;
}

// Soft partitions of a component checked against their watermarks, or
// rebuilt: -d from the disk, -m onto it. -n asks nothing and changes nothing.
int recover(mdsetname_t* sp, int argc, char** argv, md_error_t* ep) {
  mdcmdopts_t options = CMD_PRINT | CMD_DOIT;
  int c;
  optind = 1;
  while ((c = getopt(argc, argv, "+vn")) != -1) {
    if (c == 'v') options |= 0x100;
    else if (c == 'n') options &= ~CMD_DOIT;
    else return usage();
  }
  argc -= optind, argv += optind;
  if (argc < 1 || argc > 2) return usage();
  if (meta_lock(sp, 1, ep) != 0) return fail(ep);
  mdsetname_t* tsp = sp;
  mdname_t* compnp = metaname(&tsp, argv[0], ep);
  if (compnp == nullptr) return fail(ep);
  return meta_recover_sp(tsp, compnp, argc - 1, argv + 1, options, ep) != 0 ? fail(ep) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  md_error_t e = mdnullerror;
  if (md_init(argc, argv, 1, 0, 1, &e) != 0) {
    mde_perror(&e, "");
    md_exit(nullptr, 1);
  }
  const char* setname = "";
  int c;
  while ((c = getopt(argc, argv, "+s:")) != -1) {
    if (c != 's') md_exit(nullptr, usage());
    setname = optarg;
  }
  if (optind >= argc) md_exit(nullptr, usage());
  mdsetname_t* sp = metasetname(setname, &e);
  if (sp == nullptr) md_exit(nullptr, fail(&e));
  std::string verb = argv[optind];
  int sub_argc = argc - optind;  // the verb stands for argv[0] of its options
  char** sub_argv = argv + optind;
  int rc;
  if (verb == "init") rc = init(&sp, sub_argc - 1, sub_argv + 1, &e);
  else if (verb == "clear") rc = clear(sp, sub_argc, sub_argv, &e);
  else if (verb == "print") rc = print(sp, sub_argc, sub_argv, &e);
  else if (verb == "attach") rc = attach(sp, sub_argc, sub_argv, &e);
  else if (verb == "replace") rc = replace(sp, sub_argc - 1, sub_argv + 1, &e);
  else if (verb == "enable") rc = enable(sp, sub_argc - 1, sub_argv + 1, &e);
  else if (unitcfg::is_trans_verb(verb)) rc = unitcfg::trans_verb(sp, sub_argc, sub_argv, &e);
  else if (verb == "recover") rc = recover(sp, sub_argc, sub_argv, &e);
  else if (verb == "regen" || verb == "hsp") {
    rc = unitcfg::raid_verb(sp, sub_argc, sub_argv, &e);
    rc = rc == 2 ? usage() : rc != 0 ? fail(&e) : 0;
  }
  else if (unitcfg::is_mirror_verb(verb.c_str())) rc = unitcfg::mirror_verb(sp, sub_argc, sub_argv, &e);
  else rc = usage();
  md_exit(sp, rc);
}
