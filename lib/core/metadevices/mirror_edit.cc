// Mirrors: components of submirrors replaced and enabled; the options and
// pass number; clearing; the in-use check and the erred-component test.
#include <libintl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "meta_base.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

// Refreshes the mirror's and its submirrors' records (and with them the
// components' name records) from the driver.
int reread(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  // The name is invalidated first because meta_get_mirror hands back a cached record when there is
  // one, and then the driver would not be asked again.
  meta_invalidate_name(np);
  md_mirror_t* mirrorp = meta_get_mirror(sp, np, ep);
  if (mirrorp == nullptr) return -1;
  // Empty slots and submirrors that are plain devices have no unit record to refresh, so they are
  // passed over. One metadevice that cannot be read fails the whole reread, since the callers then
  // rely on the device numbers it brings in.
  for (int i = 0; i < MD_NSUBMIRRORS; ++i) {
    mdname_t* snp = mirrorp->submirrors[i].sub_name;
    if (snp == nullptr || !metaismeta(snp)) continue;
    meta_invalidate_name(snp);
    if (meta_get_unit(sp, snp, ep) == nullptr) return -1;
  }
  return 0;
}

// Drops the cached records of the mirror and its submirrors after the driver has changed them, so
// that the next reader fetches them anew. The order matters: the submirror names are reached
// through the mirror's record, which goes when the mirror itself is invalidated. Errors are
// discarded because the change is already made; if the mirror cannot be read, just its own name is
// invalidated.
void invalidate_all(mdsetname_t* sp, mdname_t* np) {
  md_error_t e = mdnullerror;
  md_mirror_t* mirrorp = meta_get_mirror(sp, np, &e);
  if (mirrorp != nullptr)
    for (int i = 0; i < MD_NSUBMIRRORS; ++i)
      if (mirrorp->submirrors[i].sub_name != nullptr) meta_invalidate_name(mirrorp->submirrors[i].sub_name);
  mdclrerror(&e);
  meta_invalidate_name(np);
}

// Checks a new or enabled component and measures it: the size, start and
// label of what the replace request carries.
struct Measured {
  // The metaget* calls return negative values on failure, so after a successful check_and_measure
  // all three are zero or more. Of label, send_replace uses just whether it is above zero.
  md_daddr_t size = 0, start = 0, label = 0;
};
// Returns 0 with m filled, or -1 with ep filled. It sends nothing to the driver and registers no
// name, so a caller may simply return when it fails.
int check_and_measure(mdsetname_t* sp, mdname_t* oldnp, mdname_t* newnp, dev_md_t newdev, Measured& m,
                      md_error_t* ep) {
  if (meta_check_component(sp, newnp, 0, ep) != 0) {
    // The component itself, enabled again or come back under a new number,
    // is in use by its own submirror: that second use is no other user.
    (void)newdev;
    // Two conditions must hold before the error is forgiven: both names have the same bname, and
    // the complaint is exactly MDE_USE_REPEATED. Another kind of use error still fails, and a
    // missing bname counts as a different device.
    bool itself = oldnp->bname != nullptr && newnp->bname != nullptr && std::strcmp(oldnp->bname, newnp->bname) == 0;
    if (!(itself && mdiserror(ep, MDEC_USE, MDE_USE_REPEATED))) return -1;
    mdclrerror(ep);
  }
  // The chain stops at the first negative result, leaving ep with the error of that call.
  if ((m.size = metagetsize(newnp, ep)) < 0 || (m.label = metagetlabel(newnp, ep)) < 0 ||
      (m.start = metagetstart(sp, newnp, ep)) < 0)
    return -1;
  // At least one block must remain after the start. With size 16 and start 16 nothing is left and
  // ENOSPC results; with size 17 and start 16 one block is enough.
  if (m.size - m.start < 1) return mdsyserror(ep, ENOSPC, newnp->cname);
  return 0;
}

// Builds the one request that serves both replacing and enabling; cmd tells them apart. The caller
// must have measured the component and, for a replacement, must have registered newnp with
// add_key_name, because the request carries its key.
int send_replace(mdname_t* np, minor_t mnum, uint32_t cmd, dev_md_t olddev, mdname_t* newnp, const Measured& m,
                 md_error_t* ep) {
  md_replace_params_t req;
  init_request(req, MD_MIRROR, MD_MIN2SET(mnum));
  req.cmd = cmd;
  req.mnum = mnum;
  req.old_dev = olddev;
  req.new_dev = newnp->dev;
  // Enabling introduces no new name, so it sends key 0 instead of the component's key.
  req.new_key = cmd == MD_ENABLE_COMP ? 0 : newnp->key;
  req.start_blk = static_cast<int32_t>(m.start);
  req.has_label = m.label > 0 ? 1 : 0;
  req.number_blks = static_cast<int32_t>(m.size);
  // The driver reports failure inside the request, which is a local variable, so its error is
  // moved to ep before returning. The comma makes the result -1.
  if (metaioctl(MD_IOC_REPLACE_COMP, &req, &req.mde, np->cname) != 0) return mdstealerror(ep, &req.mde), -1;
  return 0;
}

}  // namespace

// Replaces one component in a fixed order: reread the driver's records, check and measure the new
// device, register its name, send the request, then drop the cached records. Up to the
// registration a failure has nothing to undo; after it, the name must be taken out again.
extern "C" int meta_mirror_replace(mdsetname_t* sp, mdname_t* np, mdname_t* oldnp, mdname_t* newnp,
                                   mdcmdopts_t options, md_error_t* ep) {
  minor_t mnum = 0;
  if (metachkmeta(np, ep) != 0 || unit_number(np, &mnum, ep) != 0) return -1;
  // The caller's device number and block range are saved before reread, which can refresh the name
  // records of components, and newnp may be one of them.
  dev_md_t newdev = newnp->dev;
  md_daddr_t newstart = newnp->start_blk, newend = newnp->end_blk;
  if (reread(sp, np, ep) != 0) return -1;
  // Without a device number the old component cannot be identified to the driver, so the request
  // is refused here with ENODEV.
  if (oldnp->dev == MD_NODEV) return mdsyserror(ep, ENODEV, oldnp->cname);
  // Equal bnames mean that the same path is being replaced by itself, as happens when
  // meta_mirror_enable passes one name for both.
  bool same_path = oldnp->bname != nullptr && newnp->bname != nullptr && std::strcmp(oldnp->bname, newnp->bname) == 0;
  if (same_path && oldnp->dev != newdev) {
    // The disk moved: the new name record keeps what was asked for.
    newnp->dev = newdev;
    newnp->start_blk = newstart;
    newnp->end_blk = newend;
  }
  Measured m;
  if (check_and_measure(sp, oldnp, newnp, newdev, m, ep) != 0) return -1;
  // Registration has to precede the request, which carries the key of the new name.
  if (add_key_name(sp, newnp, nullptr, ep) != 0) return -1;
  if (send_replace(np, mnum, MD_REPLACE_COMP, oldnp->dev, newnp, m, ep) != 0) {
    // The clean-up uses its own error variable, so a failure to remove the name cannot overwrite
    // the driver's error in ep.
    md_error_t e = mdnullerror;
    del_key_name(sp, newnp, &e);
    mdclrerror(&e);
    return -1;
  }
  meta_invalidate_name(oldnp);
  meta_invalidate_name(newnp);
  invalidate_all(sp, np);
  if ((options & CMD_PRINT) != 0) {
    std::printf(T("%s: device %s is replaced with %s\n"), np->cname, oldnp->cname, newnp->cname);
    std::fflush(stdout);
  }
  return 0;
}

// Enables a component in place, or turns the job into a replacement when the reread shows a device
// number other than the caller's. Unlike a replacement it registers no name, so a failed request
// leaves nothing to take back.
extern "C" int meta_mirror_enable(mdsetname_t* sp, mdname_t* np, mdname_t* compnp, mdcmdopts_t options,
                                  md_error_t* ep) {
  minor_t mnum = 0;
  if (metachkmeta(np, ep) != 0 || unit_number(np, &mnum, ep) != 0) return -1;
  // Taken before reread, which may change compnp->dev; the later comparison depends on having the
  // value from before it.
  dev_md_t remembered = compnp->dev;
  if (remembered == MD_NODEV) return mdsyserror(ep, ENODEV, compnp->cname);
  if (reread(sp, np, ep) != 0) return -1;
  // Tested a second time because reread may have changed the number since the first test.
  if (compnp->dev == MD_NODEV) return mdsyserror(ep, ENODEV, compnp->cname);
  if (compnp->dev != remembered) {
    // The disk came back under another number: replace it by itself.
    compnp->dev = remembered;
    // The block range is set to -1 before the call because meta_mirror_replace saves the range it
    // finds in the name and puts it back after its own reread.
    compnp->start_blk = -1;
    compnp->end_blk = -1;
    return meta_mirror_replace(sp, np, compnp, compnp, options, ep);
  }
  Measured m;
  if (check_and_measure(sp, compnp, compnp, remembered, m, ep) != 0) return -1;
  if (send_replace(np, mnum, MD_ENABLE_COMP, compnp->dev, compnp, m, ep) != 0) return -1;
  meta_invalidate_name(compnp);
  invalidate_all(sp, np);
  if ((options & CMD_PRINT) != 0) {
    std::printf(T("%s: device %s is enabled\n"), np->cname, compnp->cname);
    std::fflush(stdout);
  }
  return 0;
}

// Answers from the mirror's record, which may be a cached one. The structure is cleared first, so
// the change flags come back as zero and a caller can set just those it needs before handing it to
// meta_mirror_set_params.
extern "C" int meta_mirror_get_params(mdsetname_t* sp, mdname_t* np, mm_params_t* paramsp, md_error_t* ep) {
  md_mirror_t* mirrorp = meta_get_mirror(sp, np, ep);
  if (mirrorp == nullptr) return -1;
  *paramsp = mm_params_t{};
  paramsp->read_option = mirrorp->read_option;
  paramsp->write_option = mirrorp->write_option;
  paramsp->pass_num = mirrorp->pass_num;
  return 0;
}

// Sends each value together with its change flag in a single request. The values are copied
// whatever the flags say, so a caller should start from a filled structure, such as the one
// meta_mirror_get_params gives.
extern "C" int meta_mirror_set_params(mdsetname_t*, mdname_t* np, mm_params_t* paramsp, md_error_t* ep) {
  minor_t mnum = 0;
  if (metachkmeta(np, ep) != 0 || unit_number(np, &mnum, ep) != 0) return -1;
  md_mirror_params_t req;
  init_request(req, MD_MIRROR, MD_MIN2SET(mnum));
  req.mnum = mnum;
  req.change_read_option = paramsp->change_read_option;
  req.read_option = static_cast<uint32_t>(paramsp->read_option);
  req.change_write_option = paramsp->change_write_option;
  req.write_option = static_cast<uint32_t>(paramsp->write_option);
  req.change_pass_num = paramsp->change_pass_num;
  req.pass_num = paramsp->pass_num;
  int rc = metaioctl(MD_IOC_SET_PARAMS, &req, &req.mde, np->cname);
  if (rc != 0) mdstealerror(ep, &req.mde);
  // Done after failure as well as success, so the next reader takes the options from the driver.
  // The driver's error is already in ep by then.
  meta_invalidate_name(np);
  return rc != 0 ? -1 : 0;
}

// Clears one mirror, or with a null np each mirror of the set in turn, stopping at the first that
// fails. With CMD_RECURSE the submirrors that are metadevices are cleared after the mirror itself.
// A set without mirrors gives 0.
extern "C" int meta_mirror_reset(mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, md_error_t* ep) {
  if (np == nullptr) {
    mdnamelist_t* nlp = nullptr;
    if (meta_get_mirror_names(sp, &nlp, 0, ep) < 0) return -1;
    int rc = 0;
    for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) rc = meta_mirror_reset(sp, p->namep, options, ep);
    metafreenamelist(nlp);
    return rc;
  }
  if (metachkmeta(np, ep) != 0) return -1;
  md_mirror_t* mirrorp = meta_get_mirror(sp, np, ep);
  if (mirrorp == nullptr) return -1;
  // A mirror that is part of another metadevice is refused. In a run over the whole set this also
  // ends the run.
  if (mirrorp->common.parent != MD_NO_PARENT) {
    minor_t mnum = 0;
    if (unit_number(np, &mnum, ep) != 0) return -1;
    return mdmderror(ep, MDE_MD_IN_USE, mnum, np->cname);
  }
  // The names outlive the record, which invalidation frees.
  mdnamelist_t* subs = nullptr;
  for (int i = 0; i < MD_NSUBMIRRORS; ++i)
    if (mirrorp->submirrors[i].sub_name != nullptr) metanamelist_append(&subs, mirrorp->submirrors[i].sub_name);
  // The submirrors' cached records name this mirror as their parent, so they are dropped before
  // the mirror is cleared.
  for (mdnamelist_t* p = subs; p != nullptr; p = p->next) meta_invalidate_name(p->namep);
  int rc = meta_reset(sp, np, options, ep);
  if (rc == 0) {
    if ((options & CMD_PRINT) != 0) {
      std::printf(T("%s: Mirror is cleared\n"), np->cname);
      std::fflush(stdout);
    }
    // Submirrors are cleared just when the mirror is gone, since until then they are in use by it.
    // Plain devices are skipped because they have no unit to clear.
    if ((options & CMD_RECURSE) != 0) {
      md_error_t scratch = mdnullerror;
      for (mdnamelist_t* p = subs; p != nullptr; p = p->next) {
        if (!metaismeta(p->namep)) continue;
        // One failure does not stop the others. While rc is still 0 an error goes to ep, later
        // ones go to scratch, so the caller sees the first.
        if (meta_reset_by_name(sp, p->namep, options, rc == 0 ? ep : &scratch) != 0) rc = -1;
      }
      mdclrerror(&scratch);
    }
  }
  meta_invalidate_name(np);
  metafreenamelist(subs);
  return rc;
}

// Tells whether the given blocks of a plain device collide with a mirror built directly on plain
// devices. It returns 0 when they are free and -1 with ep filled on a conflict or a failed read;
// both end the search.
extern "C" int meta_check_inmirror(mdsetname_t* sp, mdname_t* np, md_daddr_t slblk, md_daddr_t nblks,
                                   md_error_t* ep) {
  if (metaismeta(np)) return 0;
  mdnamelist_t* nlp = nullptr;
  if (meta_get_mirror_names(sp, &nlp, 0, ep) < 0) return -1;
  int rc = 0;
  for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) {
    md_mirror_t* mirrorp = meta_get_mirror(sp, p->namep, ep);
    if (mirrorp == nullptr) {
      rc = -1;
      break;
    }
    for (int i = 0; i < MD_NSUBMIRRORS && rc == 0; ++i) {
      mdname_t* snp = mirrorp->submirrors[i].sub_name;
      // Submirrors that are themselves metadevices are not examined here; the comparison is only
      // with devices used directly.
      if (snp == nullptr || metaismeta(snp)) continue;
      if (meta_check_overlap(p->namep->cname, np, slblk, nblks, snp, 0, -1, ep) != 0) rc = -1;
    }
  }
  metafreenamelist(nlp);
  return rc;
}

// Returns 1 or 0 and has no error argument, so a mirror that cannot be read counts as erred. The
// search ends at the first mirror that gives 1, and an empty list gives 0.
extern "C" int meta_mirror_anycomp_is_err(mdsetname_t* sp, mdnamelist_t* nlp) {
  md_error_t e = mdnullerror;
  int any = 0;
  for (mdnamelist_t* p = nlp; p != nullptr && !any; p = p->next) {
    md_mirror_t* mirrorp = meta_get_mirror(sp, p->namep, &e);
    if (mirrorp == nullptr) {
      any = 1;
      break;
    }
    // Empty slots do no harm: the reader leaves their state at 0, which matches no bit of the
    // mask. sm_state_to_name tests the same mask for "Needs maintenance".
    for (int i = 0; i < MD_NSUBMIRRORS; ++i)
      if ((mirrorp->submirrors[i].state & 0x2aU) != 0) any = 1;
  }
  mdclrerror(&e);
  return any;
}
