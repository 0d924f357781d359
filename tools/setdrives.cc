// setdrives: puts drives into a shared set through this host's set daemon,
// every host of the set naming them as this host does, for the tests and
// the demo (the set operations that do this for real come with their own
// commands).
//   setdrives SET DRIVE...
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_sets.h"

int main(int argc, char** argv) {
  md_error_t e = mdnullerror;
  if (argc < 3) {
    std::fprintf(stderr, "usage: setdrives SET DRIVE...\n");
    return 2;
  }
  mdsetname_t* sp = metasetname(argv[1], &e);
  md_set_record* sr = sp != nullptr ? getsetbyname(argv[1], &e) : nullptr;
  if (sr == nullptr) return mde_perror(&e, "%s", argv[1]), 1;
  for (int i = 2; i < argc; ++i) {
    std::string path = std::string("/dev/dsk/") + argv[i] + "s7";
    std::string raw = std::string("/dev/rdsk/") + argv[i] + "s7";
    mdsetname_t* lsp = nullptr;
    mdname_t* np = metaname(&lsp, raw.c_str(), &e);
    mdcinfo_t* ci = np != nullptr ? metagetcinfo(np, &e) : nullptr;
    if (ci == nullptr) return mde_perror(&e, "%s", argv[i]), 1;
    // One side name per host of the set, as this host names the drive.
    std::vector<mdsidenames_t> sides;
    for (side_t s = 0; s < MD_MAX_SIDES; ++s)
      if (sr->sr_nodes[s][0] != '\0')
        sides.push_back({nullptr, s, MD_DEV_MINOR(np->dev), ci->dname, const_cast<char*>(path.c_str())});
    for (size_t s = 0; s + 1 < sides.size(); ++s) sides[s].next = &sides[s + 1];
    mddrivename_t dn;
    std::memset(&dn, 0, sizeof dn);
    dn.cname = argv[i];
    dn.side_names = sides.empty() ? nullptr : &sides[0];
    dn.side_names_key = MD_NOKEY;
    md_drive_desc dd;
    std::memset(&dd, 0, sizeof dd);
    dd.dd_drive = &dn;
    dd.dd_flags = DR_STATE_OK;
    if (clnt_lock_set(mynode(), sp, &e) != 0 || clnt_adddrvs(mynode(), sp, &dd, {1, 0}, 5, &e) != 0)
      return mde_perror(&e, "%s", argv[i]), 1;
    if (clnt_unlock_set(mynode(), cl_get_setkey(sp->setno, sp->setname), &e) != 0) return mde_perror(&e, "unlock"), 1;
    cl_set_setkey(nullptr);
  }
  free_sr(sr);
  metaflushnames(0);
  return 0;
}
