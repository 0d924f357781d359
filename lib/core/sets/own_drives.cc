// The drives the ownership daemon knows: listing them in controller order,
// and picking those that are in no set.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "meta_base.h"
#include "meta_own.h"
#include "meta_units.h"
#include "own_rpc.h"

using mdcore::kOwnerd;
using mdcore::zero;

namespace {

// Asks the daemon on a host for its drives, sorts the answer by the numbers in the drive names,
// and filters it down to drives that can be added to a set. meta_get_drive_names first primes the
// daemon with the configured paths, then takes one full listing through meta_list_drives and
// checks each entry. Sorting goes through meta_drive_name_cmp, which parses names into Ctd values.
// A listing handed to a caller is XDR memory and goes back through meta_free_drive_info_list.
struct Ctd {
  unsigned c = 0, t = 0, d = 0, s = 0;
};

// Parses the whole text as one of the controller forms; missing numbers are 0.
bool parse_ctd(const char *p, Ctd &out) {
  Ctd v;
  int n = 0;
  size_t len = std::strlen(p);
  auto whole = [&](int got, int want) { return got == want && static_cast<size_t>(n) == len; };
  // The %n is stored only if the scan gets that far and is not counted in the result of sscanf, so
  // -1 marks a form that stopped early. "c1t2d3" matches three numbers of the first form but not
  // its "s", fails the second at "t", and is accepted by the third with n at 6, its full length.
  n = -1;
  if (whole(std::sscanf(p, "c%ut%ud%us%u%n", &v.c, &v.t, &v.d, &v.s, &n), 4)) return out = v, true;
  v = Ctd{};
  n = -1;
  if (whole(std::sscanf(p, "c%ud%us%u%n", &v.c, &v.d, &v.s, &n), 3)) return out = v, true;
  v = Ctd{};
  n = -1;
  if (whole(std::sscanf(p, "c%ut%ud%u%n", &v.c, &v.t, &v.d, &n), 3)) return out = v, true;
  v = Ctd{};
  n = -1;
  if (whole(std::sscanf(p, "c%ud%u%n", &v.c, &v.d, &n), 2)) return out = v, true;
  return false;
}

// The part after the last "/", one more character skipped when it does not
// start with "c" (a did name's leading letter).
const char *sort_key(const char *name) {
  const char *p = std::strrchr(name, '/');
  p = p != nullptr ? p + 1 : name;
  if (*p != 'c' && *p != '\0') ++p;
  return p;
}

const char *drive_root(const char *path) {
  // Only a null path falls back to the environment; an empty path yields null without looking
  // there.
  if (path == nullptr) path = std::getenv("MD_DRIVE_ROOT");
  return path != nullptr && path[0] != '\0' ? path : nullptr;
}

// Lists the drives under each path of the device path file, so that the
// daemon knows them before the listing that counts; results and errors go.
void prime_from_devpath() {
  FILE *fp = std::fopen(META_DEVPATH_FILE, "r");
  if (fp == nullptr) return;
  char *line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, fp) >= 0) {
    if (line[0] == '#') continue;
    line[std::strcspn(line, "\n")] = '\0';
    std::string rest = line;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string path = rest.substr(0, colon);
      // Only the last path of a line asks for serial numbers: "/a:/b" lists "/a" with no flags and
      // "/b" with MHD_DID_SERIAL.
      bool last = colon == std::string::npos;
      rest = last ? std::string() : rest.substr(colon + 1);
      if (path.empty()) continue;
      mhd_drive_info_list_t list;
      zero(list);
      md_error_t e = mdnullerror;
      (void)meta_list_drives(mynode(), path.c_str(), last ? MHD_DID_SERIAL : 0, &list, &e);
      meta_free_drive_info_list(&list);
      mdclrerror(&e);
    }
  }
  std::free(line);
  std::fclose(fp);
}

}  // namespace

extern "C" {

// Numbers are compared as numbers, so "c2t0d0" comes before "c10t0d0", which strcmp would reverse.
// A missing target counts as 0, which puts "c1d5" before "c1t1d0". If either name does not parse,
// the full strings are compared, directories included.
int meta_drive_name_cmp(const char *a, const char *b) {
  Ctd x, y;
  if (parse_ctd(sort_key(a), x) && parse_ctd(sort_key(b), y)) {
    if (x.c != y.c) return x.c < y.c ? -1 : 1;
    if (x.t != y.t) return x.t < y.t ? -1 : 1;
    if (x.d != y.d) return x.d < y.d ? -1 : 1;
    if (x.s != y.s) return x.s < y.s ? -1 : 1;
    return 0;
  }
  return std::strcmp(a, b);
}

int meta_list_drives(const char *hostname, const char *path, mhd_did_flags_t flags, mhd_drive_info_list_t *listp,
                     md_error_t *ep) {
  mdclrerror(ep);
  // Emptied before anything can fail, so the caller may free the list whatever the result.
  if (listp != nullptr) zero(*listp);
  if (mdcore::no_mh_ioctls()) return 0;
  if (hostname == nullptr || hostname[0] == '\0') hostname = mynode();
  mhd_list_args_t args;
  zero(args);
  args.path = const_cast<char *>(drive_root(path));
  args.flags = flags;
  mhd_list_res_t res;
  zero(res);
  CLIENT *clntp = mdcore::sibling_open(kOwnerd, hostname, ep);
  if (clntp == nullptr) return -1;
  int rval = mdcore::sibling_call(clntp, hostname, "ownerd list", mhd_list_1, &args, &res, ep);
  mdcore::sibling_close(clntp);
  if (rval == 0 && res.status.errnum != 0) rval = mhdstealerror(ep, &res.status);
  // A reply may be partly decoded even when the call failed, so it is freed here too; the status
  // was already zeroed if its error was taken.
  if (rval != 0) {
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_mhd_list_res_t), reinterpret_cast<char *>(&res));
    return -1;
  }
  mhd_drive_info_t *v = res.results.mhd_drive_info_list_t_val;
  u_int n = res.results.mhd_drive_info_list_t_len;
  // Stable, so entries that compare equal keep the order in which the daemon sent them. A missing
  // name is compared as an empty one.
  std::stable_sort(v, v + n, [](const mhd_drive_info_t &a, const mhd_drive_info_t &b) {
    return meta_drive_name_cmp(a.dif_name != nullptr ? a.dif_name : "", b.dif_name != nullptr ? b.dif_name : "") <
           0;
  });
  // The list now belongs to the caller; the rest of the answer goes.
  if (listp != nullptr) {
    *listp = res.results;
    // Without this the xdr_free below would release the array just given to the caller. With a
    // null listp the array stays in res and is freed there, while the count is still returned.
    zero(res.results);
  }
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mhd_list_res_t), reinterpret_cast<char *>(&res));
  return static_cast<int>(n);
}

void meta_free_drive_info_list(mhd_drive_info_list_t *listp) {
  if (listp == nullptr) return;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mhd_drive_info_list_t), reinterpret_cast<char *>(listp));
  zero(*listp);
}

// Appends to the caller's list and returns how many drives were added, not how many were listed.
// Drives that cannot be named or that fail the set check are skipped with their errors dropped,
// whereas a missing slice 0 ends the run with -1. Drives appended before that stay on the caller's
// list.
int meta_get_drive_names(mdsetname_t *sp, mddrivenamelist_t **dnlpp, int /* options */, md_error_t *ep) {
  mdclrerror(ep);
  prime_from_devpath();
  mhd_drive_info_list_t list;
  zero(list);
  if (meta_list_drives(mynode(), nullptr, MHD_DID_SERIAL, &list, ep) < 0) return -1;
  int count = 0;
  int rval = 0;
  for (u_int i = 0; i < list.mhd_drive_info_list_t_len; ++i) {
    mhd_drive_info_t &d = list.mhd_drive_info_list_t_val[i];
    if ((d.dif_id.did_flags & MHD_DID_DUPLICATE) != 0 || d.dif_name == nullptr) continue;
    // metadrivename takes the address of the set pointer, so it gets a local copy and sp stays the
    // same for every drive.
    mdsetname_t *dsp = sp;
    md_error_t e = mdnullerror;
    mddrivename_t *dnp = metadrivename(&dsp, d.dif_name, &e);
    if (dnp == nullptr) {
      mdclrerror(&e);
      continue;
    }
    mdname_t *np = metaslicename(dnp, 0, ep);
    if (np == nullptr) {
      rval = -1;
      break;
    }
    if (meta_check_inset(sp, np, &e) != 0) {
      mdclrerror(&e);
      continue;
    }
    (void)metadrivenamelist_append(dnlpp, dnp);
    ++count;
  }
  meta_free_drive_info_list(&list);
  return rval != 0 ? -1 : count;
}

}  // extern "C"
