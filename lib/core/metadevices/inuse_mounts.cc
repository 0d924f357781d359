// Whether a slice, or any slice of a drive, is in use by the system: a
// mounted file system (the node's mount table) or a swap area (the system's
// swap list). Entries whose device cannot be named are no local disk and are
// passed over.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <swap_table.h>

#include "meta_base.h"
#include "meta_sets.h"
#include "meta_units.h"

namespace {

// A file system type whose special device is no local disk.
bool remote_or_virtual(const char* fstype) {
  static const char* const kSkip[] = {"nfs", "autofs", "proc", "tmpfs", "cachefs", "lofs", "rfs", "fd"};
  for (const char* s : kSkip)
    if (std::strcmp(fstype, s) == 0) return true;
  return false;
}

// The next line of fp without its newline; a line longer than the buffer
// is read to its end and skipped, so a piece of it is never taken for an
// entry. False at the end.
bool next_line(FILE* fp, char* line, size_t cap) {
  while (std::fgets(line, static_cast<int>(cap), fp) != nullptr) {
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] != '\n' && !std::feof(fp)) {
      int c;
      while ((c = std::fgetc(fp)) != EOF && c != '\n') {
      }
      continue;
    }
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    return true;
  }
  return false;
}

// The name record of a device path in a copy of the caller's set; null
// (the failure cleared) when the path names nothing this library knows.
mdname_t* name_quietly(mdsetname_t* sp, const char* path) {
  mdsetname_t* tsp = sp;
  md_error_t e = mdnullerror;
  mdname_t* np = metaname(&tsp, path, &e);
  mdclrerror(&e);
  return np;
}

// Walks the mount table until hit(np) holds for an entry's device: 1 with
// the mount point, 0 when none, -1 with ep filled when the table cannot be
// read. No table means nothing is mounted.
template <typename Hit>
int scan_mounts(mdsetname_t* sp, Hit&& hit, std::string* mountp, md_error_t* ep) {
  FILE* fp = open_mnttab();
  if (fp == nullptr) return errno == ENOENT ? 0 : mdsyserror(ep, errno, "/etc/mnttab");
  char line[4096];
  errno = 0;
  while (next_line(fp, line, sizeof line)) {
    char special[1024], mountpt[1024], fstype[64];
    if (std::sscanf(line, "%1023s %1023s %63s", special, mountpt, fstype) != 3) continue;
    if (mountpt[0] != '/' || remote_or_virtual(fstype)) continue;
    mdname_t* np = name_quietly(sp, special);
    if (np != nullptr && hit(np)) {
      *mountp = mountpt;
      return 1;
    }
  }
  if (std::ferror(fp)) return mdsyserror(ep, errno != 0 ? errno : EIO, "/etc/mnttab");
  return 0;
}

// Walks the system's swap areas until hit(np) holds for one: 1, 0, or -1
// with ep filled.
template <typename Hit>
int scan_swaps(mdsetname_t* sp, Hit&& hit, md_error_t* ep) {
  int n = swap_count();
  if (n < 0) return mdsyserror(ep, errno, "swapctl(SC_GETNSWP)");
  if (n == 0) return 0;
  std::vector<swap_area_t> areas(static_cast<size_t>(n));
  n = swap_list(areas.data(), n);
  if (n < 0) return mdsyserror(ep, errno, "swapctl(SC_LIST)");
  for (int i = 0; i < n; ++i) {
    mdname_t* np = name_quietly(sp, areas[static_cast<size_t>(i)].sw_path);
    if (np != nullptr && hit(np)) return 1;
  }
  return 0;
}

// The device itself, or another slice sharing blocks with it (the whole-
// disk slice over a mounted slice is no less in use).
bool same_blocks(mdname_t* used, mdname_t* np) {
  if (used->dev == np->dev) return true;
  md_error_t e = mdnullerror;
  int rc = meta_check_overlap("", np, 0, -1, used, 0, -1, &e);
  mdclrerror(&e);
  return rc != 0;
}

bool on_drive(const mdname_t* np, const mddrivename_t* dnp) {
  return np->drivenamep != nullptr && np->drivenamep->cname != nullptr && dnp->cname != nullptr &&
         std::strcmp(np->drivenamep->cname, dnp->cname) == 0;
}

}  // namespace

extern "C" int meta_check_mounted(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  std::string where;
  int found = scan_mounts(sp, [np](mdname_t* m) { return same_blocks(m, np); }, &where, ep);
  if (found < 0) return -1;
  if (found) return mduseerror(ep, MDE_USE_MOUNTED, np->dev, where.c_str(), np->cname);
  return 0;
}

extern "C" int meta_check_drivemounted(mdsetname_t* sp, mddrivename_t* dnp, md_error_t* ep) {
  std::string where;
  int found = scan_mounts(sp, [dnp](mdname_t* m) { return on_drive(m, dnp); }, &where, ep);
  if (found < 0) return -1;
  if (found) return mduseerror(ep, MDE_USE_MOUNTED, MD_NODEV, where.c_str(), dnp->cname);
  return 0;
}

extern "C" int meta_check_swapped(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  int found = scan_swaps(sp, [np](mdname_t* m) { return same_blocks(m, np); }, ep);
  if (found < 0) return -1;
  if (found) return mddeverror(ep, MDE_DEV_SWAPPED, np->dev, np->cname);
  return 0;
}

extern "C" int meta_check_driveswapped(mdsetname_t* sp, mddrivename_t* dnp, md_error_t* ep) {
  int found = scan_swaps(sp, [dnp](mdname_t* m) { return on_drive(m, dnp); }, ep);
  if (found < 0) return -1;
  if (found) return mddeverror(ep, MDE_DEV_SWAPPED, MD_NODEV, dnp->cname);
  return 0;
}
