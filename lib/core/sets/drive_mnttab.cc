// The mount table, opened once per process and rewound for every walk, and
// the mount point of the file system on a device.
//
// A line of "/etc/mnttab" holds the special device, the mount point, the
// file-system type, the options and the mount time, separated by blanks or
// tabs; the walk reads the first three.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "meta_base.h"
#include "meta_sets.h"

namespace {

constexpr const char* kMnttab = "/etc/mnttab";

FILE* mnttab = nullptr;

bool skipped_type(const char* fstype) {
  static const char* const kSkip[] = {"nfs", "autofs", "proc", "tmpfs", "cachefs", "lofs", "rfs", "fd"};
  for (const char* s : kSkip)
    if (std::strcmp(fstype, s) == 0) return true;
  return false;
}

// The next entry's first three fields; false at the end of the table. A
// line too long for the buffer is read to its end and skipped.
bool next_entry(FILE* fp, std::string& special, std::string& mountp, std::string& fstype) {
  char line[4096];
  while (std::fgets(line, sizeof line, fp) != nullptr) {
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] != '\n' && !std::feof(fp)) {
      int c;
      while ((c = std::fgetc(fp)) != EOF && c != '\n') {
      }
      continue;
    }
    char* save = nullptr;
    const char* f[3] = {nullptr, nullptr, nullptr};
    char* tok = strtok_r(line, " \t\n", &save);
    for (int i = 0; i < 3 && tok != nullptr; ++i, tok = strtok_r(nullptr, " \t\n", &save)) f[i] = tok;
    special = f[0] != nullptr ? f[0] : "";
    mountp = f[1] != nullptr ? f[1] : "";
    fstype = f[2] != nullptr ? f[2] : "";
    return true;
  }
  return false;
}

// The table is replaced whole when mounts change (written beside it and
// renamed over it), so a kept stream may hold a table that is gone.
bool replaced(FILE* fp) {
  struct stat now, held;
  if (stat(kMnttab, &now) != 0 || fstat(fileno(fp), &held) != 0) return true;
  return now.st_dev != held.st_dev || now.st_ino != held.st_ino;
}

}  // namespace

extern "C" FILE* open_mnttab(void) {
  if (mnttab != nullptr && replaced(mnttab)) close_mnttab();
  if (mnttab == nullptr) return mnttab = std::fopen(kMnttab, "r");
  if (std::fseek(mnttab, 0L, SEEK_SET) != 0) {
    std::fclose(mnttab);
    mnttab = nullptr;
    return nullptr;
  }
  clearerr(mnttab);
  return mnttab;
}

extern "C" int close_mnttab(void) {
  if (mnttab == nullptr) return 0;
  int rc = std::fclose(mnttab);
  mnttab = nullptr;
  return rc;
}

extern "C" char* meta_get_mountp(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  mdclrerror(ep);
  FILE* fp = open_mnttab();
  if (fp == nullptr) {
    mdsyserror(ep, errno, kMnttab);
    return nullptr;
  }
  std::string special, mountp, fstype;
  while (next_entry(fp, special, mountp, fstype)) {
    if (special.empty() || mountp.empty() || mountp[0] != '/' || skipped_type(fstype.c_str())) continue;
    mdsetname_t* tsp = sp;
    md_error_t e = mdnullerror;
    mdname_t* mp = metaname(&tsp, special.c_str(), &e);
    if (mp == nullptr) {
      mdclrerror(&e);
      continue;
    }
    if (mp->dev == np->dev) return Strdup(mountp.c_str());
  }
  return nullptr;
}
