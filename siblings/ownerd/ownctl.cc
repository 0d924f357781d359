// ownctl: takes, releases and shows this node's reservations through the
// library's ownership client, for tests and the demo.
//
//   ownctl take SET DRIVE...      reserve the drives (c1t0d0 or a raw name)
//   ownctl release SET DRIVE...   give them up
//   ownctl status SET DRIVE...    one line per drive: its name and "ok" or the error
//   ownctl list [ROOT]            one line per drive the daemon knows: name, serial, flags
//   ownctl free                   the drives the daemon knows that are in no set
//
// The failfast mode comes from MD_DEBUG ("FAILFAST=PANIC", ...), the
// time-outs are the defaults. Exit status 0, 1 when the library fails, 2
// for a malformed command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "meta_base.h"
#include "meta_sets.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ownctl take|release|status SET DRIVE...\n"
               "       ownctl list [ROOT]\n"
               "       ownctl free\n");
  return 2;
}

int failed(md_error_t *ep) {
  mde_perror(ep, "");
  mdclrerror(ep);
  return 1;
}

int list(const char *root, md_error_t *ep) {
  mhd_drive_info_list_t l;
  std::memset(&l, 0, sizeof l);
  int n = meta_list_drives(nullptr, root, MHD_DID_SERIAL | MHD_DID_CINFO, &l, ep);
  if (n < 0) return failed(ep);
  for (u_int i = 0; i < l.mhd_drive_info_list_t_len; ++i) {
    const mhd_drive_info_t &d = l.mhd_drive_info_list_t_val[i];
    std::string serial(d.dif_id.did_serial, strnlen(d.dif_id.did_serial, sizeof d.dif_id.did_serial));
    std::printf("%s %s 0x%x\n", d.dif_name, serial.empty() ? "-" : serial.c_str(), d.dif_id.did_flags);
  }
  meta_free_drive_info_list(&l);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  md_error_t status = mdnullerror;
  if (md_init(argc, argv, 0, 0, 1, &status) != 0) return failed(&status);
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "free") {
    if (argc != 2) return usage();
    mdsetname_t *local = metasetname("", &status);
    mddrivenamelist_t *free_drives = nullptr;
    if (local == nullptr || meta_get_drive_names(local, &free_drives, 0, &status) < 0) return failed(&status);
    for (mddrivenamelist_t *p = free_drives; p != nullptr; p = p->next) std::printf("%s\n", p->drivenamep->cname);
    metafreedrivenamelist(free_drives);
    return 0;
  }
  if (cmd == "list") {
    if (argc > 3) return usage();
    return list(argc == 3 ? argv[2] : nullptr, &status);
  }
  if (argc < 4 || (cmd != "take" && cmd != "release" && cmd != "status")) return usage();
  const char *set = argv[2];
  mdsetname_t *sp = metasetname("", &status);
  if (sp == nullptr) return failed(&status);
  mddrivenamelist_t *dnlp = nullptr;
  if (metadrivenamelist(&sp, &dnlp, argc - 3, argv + 3, &status) < 0) return failed(&status);
  int rc = 0;
  if (cmd == "take") {
    rc = meta_take_own(set, dnlp, &defmhiargs, 1, &status) == 0 ? 0 : failed(&status);
  } else if (cmd == "release") {
    rc = meta_rel_own(set, dnlp, 1, &status) == 0 ? 0 : failed(&status);
  } else {
    md_disk_status_list_t *dsl = meta_drive_to_disk_status_list(dnlp);
    if (meta_status_own(set, dsl, 1, &status) != 0) {
      rc = failed(&status);
    } else {
      for (md_disk_status_list_t *p = dsl; p != nullptr; p = p->next)
        std::printf("%s %s\n", p->drivenamep->cname, mdisok(&p->status) ? "ok" : mde_sperror(&p->status, "%s", "status"));
    }
    meta_free_disk_status_list(dsl);
  }
  metafreedrivenamelist(dnlp);
  return rc;
}
