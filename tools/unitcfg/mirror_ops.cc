// unitcfg's mirror verbs.
#include "mirror_ops.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "meta_base.h"

namespace unitcfg {
namespace {

int usage() {
  std::fprintf(stderr,
               "usage: unitcfg [-s set] online mirror submirror\n"
               "       unitcfg [-s set] offline [-f] mirror submirror\n"
               "       unitcfg [-s set] detach [-f] mirror submirror\n"
               "       unitcfg [-s set] params mirror [-r read-option] [-w write-option] [-p pass]\n");
  return 2;
}

// Prints the error and then clears it, so the caller just passes the returned 1 on and must not
// report ep again.
int fail(md_error_t* ep) {
  mde_perror(ep, "");
  mdclrerror(ep);
  return 1;
}

// argv[0] is the mirror's name here, because mirror_verb drops the verb: "params d10 -r first"
// arrives as d10, -r, first, and getopt starts at -r.
int params(mdsetname_t* sp, mdname_t* np, int argc, char** argv, md_error_t* ep) {
  mm_params_t p{};
  int c;
  // getopt keeps its position in a global that main's own parse has already moved.
  optind = 1;
  while ((c = getopt(argc, argv, "+r:w:p:")) != -1) {
    int rc = 0;
    if (c == 'r') rc = name_to_rd_opt(np->cname, optarg, &p.read_option, ep), p.change_read_option = 1;
    else if (c == 'w') rc = name_to_wr_opt(np->cname, optarg, &p.write_option, ep), p.change_write_option = 1;
    else if (c == 'p') rc = name_to_pass_num(np->cname, optarg, &p.pass_num, ep), p.change_pass_num = 1;
    else return usage();
    if (rc != 0) return fail(ep);
  }
  if (optind != argc) return usage();
  // The flags are tested, not the values, since a value that was given may equal the zero p starts
  // with.
  if (!p.change_read_option && !p.change_write_option && !p.change_pass_num) {
    // Nothing to change: show what there is.
    if (meta_mirror_get_params(sp, np, &p, ep) != 0) return fail(ep);
    std::printf("%s:\n", np->cname);
    if (meta_print_mirror_options(p.read_option, p.write_option, p.pass_num, "stdout", stdout, ep) != 0) return fail(ep);
    return 0;
  }
  return meta_mirror_set_params(sp, np, &p, ep) != 0 ? fail(ep) : 0;
}

}  // namespace

// A failed lookup goes to a local error and counts as not a mirror, so the caller's own error
// stays untouched; attach, replace and enable in unitcfg.cc then take the stripe branch.
bool is_mirror(mdname_t* np) {
  if (!metaismeta(np)) return false;
  md_error_t e = mdnullerror;
  const char* misc = metagetmiscname(np, &e);
  mdclrerror(&e);
  return misc != nullptr && std::strcmp(misc, MD_MIRROR) == 0;
}

bool is_mirror_verb(const char* verb) {
  for (const char* v : {"online", "offline", "detach", "params"})
    if (std::strcmp(verb, v) == 0) return true;
  return false;
}

int mirror_verb(mdsetname_t* sp, int argc, char** argv, md_error_t* ep) {
  std::string verb = argv[0];
  // params is split off first because its options follow the mirror's name, where the leading "+"
  // in the option string below would make getopt stop.
  if (verb == "params") {
    if (argc < 2) return usage();
    if (meta_lock(sp, 1, ep) != 0) return fail(ep);
    mdsetname_t* tsp = sp;
    mdname_t* np = metaname(&tsp, argv[1], ep);
    if (np == nullptr) return fail(ep);
    return params(tsp, np, argc - 1, argv + 1, ep);
  }
  mdcmdopts_t options = CMD_PRINT;
  int c;
  optind = 1;
  while ((c = getopt(argc, argv, "+f")) != -1) {
    if (c != 'f' || verb == "online") return usage();
    options |= CMD_FORCE;
  }
  // For "offline -f d10 d11" optind is 2, so two arguments remain and argv[0] is the mirror.
  argc -= optind, argv += optind;
  if (argc != 2) return usage();
  if (meta_lock(sp, 1, ep) != 0) return fail(ep);
  mdsetname_t* tsp = sp;
  mdname_t* np = metaname(&tsp, argv[0], ep);
  mdname_t* subnp = np != nullptr ? metaname(&tsp, argv[1], ep) : nullptr;
  if (subnp == nullptr) return fail(ep);
  int rc = verb == "online"    ? meta_mirror_online(tsp, np, subnp, options, ep)
           : verb == "offline" ? meta_mirror_offline(tsp, np, subnp, options, ep)
                               : meta_mirror_detach(tsp, np, subnp, options, ep);
  return rc != 0 ? fail(ep) : 0;
}

// Works in list order and stops at the first failure without undoing earlier attachments; ep is
// left for the caller to report.
int mirror_attach(mdsetname_t* sp, mdname_t* np, mdnamelist_t* nlp, md_error_t* ep) {
  for (mdnamelist_t* p = nlp; p != nullptr; p = p->next)
    if (meta_mirror_attach(sp, np, p->namep, CMD_PRINT, ep) != 0) return -1;
  return 0;
}

}  // namespace unitcfg
