// Mirrors: submirrors taken offline and back, attached and detached.
//
// Submirror states are the driver's: it refuses what would leave the
// mirror without a readable submirror, and the library reports its error.
#include <libintl.h>

#include <cstdio>

#include "meta_base.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

// fmt is passed untranslated and looked up here, so a translation must keep its two %s in the same
// order: mirror, then submirror. Without CMD_PRINT nothing is written.
void confirm(mdcmdopts_t options, const char* fmt, const char* a, const char* b) {
  if ((options & CMD_PRINT) == 0) return;
  std::printf(T(fmt), a, b);
  std::fflush(stdout);
}

// One request on a submirror (online, offline, detach).
int sub_request(unsigned long cmd, mdname_t* np, mdname_t* submirnp, mdcmdopts_t options, bool force_word,
                md_error_t* ep) {
  // Identifies the mirror by its minor number and the submirror by its device number. A failure
  // returns before any cached record is touched.
  minor_t mnum = 0;
  if (metachkmeta(np, ep) != 0 || unit_number(np, &mnum, ep) != 0) return -1;
  md_i_sub_t req;
  init_request(req, MD_MIRROR, MD_MIN2SET(mnum));
  req.mnum = mnum;
  req.submirror = submirnp->dev;
  // Written only for requests that honour CMD_FORCE; for the others the field is left as
  // init_request set it.
  if (force_word) req.force = (options & CMD_FORCE) != 0 ? 1 : 0;
  if (metaioctl(cmd, &req, &req.mde, np->cname) != 0) return mdstealerror(ep, &req.mde), -1;
  // Both names are invalidated because the mirror's record holds the submirror's state and the
  // submirror's record its parent.
  meta_invalidate_name(np);
  meta_invalidate_name(submirnp);
  return 0;
}

}  // namespace

// CMD_FORCE has no effect here, since false is passed for force_word; offline and detach pass
// true.
extern "C" int meta_mirror_online(mdsetname_t*, mdname_t* np, mdname_t* submirnp, mdcmdopts_t options,
                                  md_error_t* ep) {
  if (sub_request(MD_IOC_ONLINE_SUB, np, submirnp, options, false, ep) != 0) return -1;
  confirm(options, "%s: submirror %s is onlined\n", np->cname, submirnp->cname);
  return 0;
}

extern "C" int meta_mirror_offline(mdsetname_t*, mdname_t* np, mdname_t* submirnp, mdcmdopts_t options,
                                   md_error_t* ep) {
  if (sub_request(MD_IOC_OFFLINE_SUB, np, submirnp, options, true, ep) != 0) return -1;
  confirm(options, "%s: submirror %s is offlined\n", np->cname, submirnp->cname);
  return 0;
}

// The submirror's unit is not cleared: only its tie to the mirror is cut, and its registered name
// is not removed here.
extern "C" int meta_mirror_detach(mdsetname_t*, mdname_t* np, mdname_t* submirnp, mdcmdopts_t options,
                                  md_error_t* ep) {
  if (sub_request(MD_IOC_DETACH_SUB, np, submirnp, options, true, ep) != 0) return -1;
  confirm(options, "%s: submirror %s is detached\n", np->cname, submirnp->cname);
  return 0;
}

// Attaches a submirror by checking it, registering its name and then sending the request. It does
// not use sub_request, because this request also carries a key, and a failure after the
// registration has to be undone.
extern "C" int meta_mirror_attach(mdsetname_t* sp, mdname_t* np, mdname_t* submirnp, mdcmdopts_t options,
                                  md_error_t* ep) {
  if (metachkmeta(np, ep) != 0) return -1;
  // Without a submirror there is nothing to attach, and the mirror is handed to
  // meta_concat_generic, whose result is returned as it is.
  if (submirnp == nullptr) return meta_concat_generic(sp, np, ep);
  minor_t mnum = 0;
  // The check comes before the registration, so a rejected submirror leaves no name behind.
  if (unit_number(np, &mnum, ep) != 0 || meta_check_submirror(sp, submirnp, 0, ep) != 0) return -1;
  if (add_key_name(sp, submirnp, nullptr, ep) != 0) return -1;
  md_i_attach_sub_t req;
  init_request(req, MD_MIRROR, MD_MIN2SET(mnum));
  req.mnum = mnum;
  req.key = submirnp->key;
  req.submirror = submirnp->dev;
  if (metaioctl(MD_IOC_ATTACH_SUB, &req, &req.mde, np->cname) != 0) {
    // The name is removed under a separate error variable, and the driver's error is moved to ep
    // afterwards, so the caller learns why the attach failed and not how the clean-up went.
    md_error_t e = mdnullerror;
    del_key_name(sp, submirnp, &e);
    mdclrerror(&e);
    return mdstealerror(ep, &req.mde), -1;
  }
  meta_invalidate_name(np);
  meta_invalidate_name(submirnp);
  confirm(options, "%s: submirror %s is attached\n", np->cname, submirnp->cname);
  return 0;
}

