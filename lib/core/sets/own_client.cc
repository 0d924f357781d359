// Client of the ownership daemon on this node: taking, releasing and
// querying the reservations of a set's drives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "meta_base.h"
#include "meta_own.h"
#include "own_rpc.h"

using mdcore::kOwnerd;
using mdcore::no_mh_ioctls;
using mdcore::zero;

// Turns drive lists into requests to the node's ownership daemon and the daemon's replies into
// md_error_t errors. DriveSet flattens a list into borrowed name pointers, options and timeouts
// are added, and own_call opens a handle, makes one call and closes it. Reply structures are
// zeroed before the call and released through XDR afterwards, on failure as well as success. The
// entry points that take drive descriptors build a temporary name list and go through those that
// take names. The environment switches are read again on each call, so nothing is cached between
// requests.
bool mdcore::no_mh_ioctls() {
  if (std::getenv("MD_NOMHIOCTL") == nullptr) return false;
  std::fputs("NOT doing MH ioctls\n", stderr);
  return true;
}

namespace {

bool env_has(const char *var, const char *word) {
  const char *v = std::getenv(var);
  return v != nullptr && std::strstr(v, word) != nullptr;
}

// Any bit other than MD_OWN_PREEMPT asks for a partial set: 0 gives no option, MD_OWN_PREEMPT
// alone gives just MHD_PREEMPT, and both kinds together give both options.
mhd_opts_t options_of(int flag) {
  mhd_opts_t o = (flag & ~MD_OWN_PREEMPT) != 0 ? MHD_PARTIAL_SET : 0;
  if (flag & MD_OWN_PREEMPT) o |= MHD_PREEMPT;
  if (env_has("MD_DEBUG", "NOTHREAD")) o |= MHD_SERIAL;
  return o;
}

mhd_ff_mode_t failfast_mode() {
  const char *v = std::getenv("MD_DEBUG");
  const char *p = v != nullptr ? std::strstr(v, "FAILFAST=") : nullptr;
  if (p == nullptr) return MHD_FF_DRIVER;
  p += std::strlen("FAILFAST=");
  static const char *const kModes[] = {"NONE", "DRIVER", "DEBUG", "HALT", "PANIC"};
  // The index becomes the enum value, so kModes must stay in the order of mhd_ff_mode_t:
  // "FAILFAST=HALT" yields 3. The comparison runs to the end of the variable, and text that
  // matches no name falls back to MHD_FF_DRIVER.
  for (int i = 0; i < 5; ++i)
    if (std::strcmp(p, kModes[i]) == 0) return static_cast<mhd_ff_mode_t>(i);
  return MHD_FF_DRIVER;
}

// The set and its drives' raw names, borrowed from the callers' records.
struct DriveSet {
  std::vector<char *> names;
  mhd_set_t set{};

  template <typename Next>
  DriveSet(const char *setname, Next each) {
    // The names are collected before data() is taken, because a growing vector may move its buffer
    // and leave setdrives_val dangling.
    each(names);
    set.setname = const_cast<char *>(setname);
    set.setdrives.setdrives_len = static_cast<u_int>(names.size());
    set.setdrives.setdrives_val = names.data();
  }
  // A copied set would still point into the other object's vector. of_list can return one by value
  // because the object is built directly in the caller's variable.
  DriveSet(const DriveSet &) = delete;
  DriveSet &operator=(const DriveSet &) = delete;
};

DriveSet of_list(const char *setname, mddrivenamelist_t *dnlp) {
  return DriveSet(setname, [dnlp](std::vector<char *> &v) {
    for (mddrivenamelist_t *p = dnlp; p != nullptr; p = p->next) v.push_back(p->drivenamep->rname);
  });
}

// The result covers the transport alone: 0 means that a reply was decoded, and the daemon's own
// verdict is still inside resp for the caller to check.
template <typename Arg, typename Res>
int own_call(const char *context, enum clnt_stat (*stub)(Arg *, Res *, CLIENT *), Arg *argp, Res *resp,
             md_error_t *ep) {
  CLIENT *clntp = mdcore::sibling_open(kOwnerd, mynode(), ep);
  if (clntp == nullptr) return -1;
  int rval = mdcore::sibling_call(clntp, mynode(), context, stub, argp, resp, ep);
  mdcore::sibling_close(clntp);
  return rval;
}

// A daemon error number as ep, naming what it concerns; 0 is none.
int own_error(md_error_t *ep, int errnum, const char *name) {
  switch (errnum) {
    case 0:
      return 0;
    case MHD_E_OTHER_RESERVED:
      return mderror(ep, MDE_OTHER_HOST_RESERVED, name);
    case MHD_E_RESERVE_FAILED:
      return mderror(ep, MDE_RESERVE_FAILED, name);
    // Any other number is taken as a system error number.
    default:
      return mdsyserror(ep, errnum, name);
  }
}

// What a reply that failed part-way decoded.
void free_error(mhd_error_t &res) {
  // This walks the pointers in res, so res must have been zeroed before the call for members that
  // were never decoded to be skipped.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mhd_error_t), reinterpret_cast<char *>(&res));
}

mddrivenamelist_t *list_of_dd(md_drive_desc *ddlp) {
  mddrivenamelist_t *dnlp = nullptr;
  for (md_drive_desc *dd = ddlp; dd != nullptr; dd = dd->dd_next) (void)metadrivenamelist_append(&dnlp, dd->dd_drive);
  return dnlp;
}

}  // namespace

extern "C" {

mhd_mhiargs_t defmhiargs = MD_DEF_MHIARGS;

// Consumes the error in mhep. The name is used before it is freed, and the zeroing lets a caller
// free the enclosing reply afterwards without freeing the name twice, as meta_status_own and
// meta_list_drives do.
int mhdstealerror(md_error_t *ep, mhd_error_t *mhep) {
  int rval = own_error(ep, mhep->errnum, mhep->name);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mhd_error_t), reinterpret_cast<char *>(mhep));
  zero(*mhep);
  return rval;
}

int meta_take_own(const char *sname, mddrivenamelist_t *dnlp, mhd_mhiargs_t *mhiargsp, int partial_set,
                  md_error_t *ep) {
  mdclrerror(ep);
  // Both cases count as success with ep clear, so a return of 0 does not prove that a reservation
  // was made. MD_NOMHIOCTL is not consulted here.
  if (!do_owner_ioctls() || dnlp == nullptr) return 0;
  DriveSet ds = of_list(sname, dnlp);
  mhd_tkown_args_t args;
  zero(args);
  args.set = ds.set;
  args.timeouts = mhiargsp != nullptr ? *mhiargsp : defmhiargs;
  args.ff_mode = failfast_mode();
  args.options = options_of(partial_set);
  mhd_error_t res;
  zero(res);
  if (own_call("ownerd tkown", mhd_tkown_1, &args, &res, ep) == 0) return mhdstealerror(ep, &res);
  free_error(res);
  return -1;
}

int meta_rel_own(const char *sname, mddrivenamelist_t *dnlp, int partial_set, md_error_t *ep) {
  mdclrerror(ep);
  if (!do_owner_ioctls() || no_mh_ioctls() || dnlp == nullptr) return 0;
  DriveSet ds = of_list(sname, dnlp);
  mhd_relown_args_t args;
  zero(args);
  args.set = ds.set;
  args.options = options_of(partial_set);
  mhd_error_t res;
  zero(res);
  if (own_call("ownerd relown", mhd_relown_1, &args, &res, ep) == 0) return mhdstealerror(ep, &res);
  free_error(res);
  return -1;
}

// The temporary list has to outlive the call, since the request borrows names through it. An empty
// ddlp gives a null list, which meta_take_own answers with 0.
int tk_own_bydd(mdsetname_t *sp, md_drive_desc *ddlp, mhd_mhiargs_t *mhiargsp, int partial_set, md_error_t *ep) {
  mddrivenamelist_t *dnlp = list_of_dd(ddlp);
  int rval = meta_take_own(sp->setname, dnlp, mhiargsp, partial_set, ep);
  metafreedrivenamelist(dnlp);
  return rval;
}

int rel_own_bydd(mdsetname_t *sp, md_drive_desc *ddlp, int partial_set, md_error_t *ep) {
  mddrivenamelist_t *dnlp = list_of_dd(ddlp);
  int rval = meta_rel_own(sp->setname, dnlp, partial_set, ep);
  metafreedrivenamelist(dnlp);
  return rval;
}

md_disk_status_list_t *meta_drive_to_disk_status_list(mddrivenamelist_t *dnlp) {
  md_disk_status_list_t *head = nullptr;
  // tail addresses the link to fill next, which keeps the input order without a special case for
  // the first entry. meta_status_own depends on that order.
  md_disk_status_list_t **tail = &head;
  for (mddrivenamelist_t *p = dnlp; p != nullptr; p = p->next) {
    auto *r = static_cast<md_disk_status_list_t *>(Zalloc(sizeof(md_disk_status_list_t)));
    r->drivenamep = p->drivenamep;
    *tail = r;
    tail = &r->next;
  }
  return head;
}

void meta_free_disk_status_list(md_disk_status_list_t *dslp) {
  while (dslp != nullptr) {
    // The link is read before its entry is freed.
    md_disk_status_list_t *next = dslp->next;
    mdclrerror(&dslp->status);
    Free(dslp);
    dslp = next;
  }
}

// A return of 0 means that the query worked, not that the drives are free: each drive's own result
// is left in its status, which callers must inspect.
int meta_status_own(const char *sname, md_disk_status_list_t *dslp, int partial_set, md_error_t *ep) {
  mdclrerror(ep);
  if (no_mh_ioctls() || dslp == nullptr) return 0;
  DriveSet ds(sname, [dslp](std::vector<char *> &v) {
    for (md_disk_status_list_t *p = dslp; p != nullptr; p = p->next) v.push_back(p->drivenamep->rname);
  });
  mhd_status_args_t args;
  zero(args);
  args.set = ds.set;
  args.options = options_of(partial_set);
  mhd_status_res_t res;
  zero(res);
  int rval = own_call("ownerd status", mhd_status_1, &args, &res, ep);
  if (rval == 0 && res.status.errnum != 0) rval = mhdstealerror(ep, &res.status);
  if (rval == 0) {
    // The daemon answers drive by drive, in the order asked.
    md_disk_status_list_t *p = dslp;
    // Bounded by both lengths, as the reply may hold more or fewer results than the list has
    // drives. With error numbers 0, MHD_E_OTHER_RESERVED, 0, only the second drive's status is
    // set.
    for (u_int i = 0; i < res.results.results_len && p != nullptr; ++i, p = p->next) {
      mhd_drive_status_t &r = res.results.results_val[i];
      if (r.errnum == 0) continue;
      mdclrerror(&p->status);
      (void)own_error(&p->status, r.errnum, p->drivenamep->rname);
    }
  }
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mhd_status_res_t), reinterpret_cast<char *>(&res));
  return rval;
}

}  // extern "C"
