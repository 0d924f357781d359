// Hot-spare pools changed: spares added, deleted, replaced and re-enabled,
// pools created from a record or a configuration line and cleared, and the
// checks a spare and a pool pass first.
//
// Every spare is checked before the driver hears of it; a name entered in
// the name space for a spare the driver then refuses is removed again.
// Adding several spares is not atomic: those accepted before a refusal stay.
#include <libintl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "meta_base.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

// The format passed to say() is looked up here before printing, so a translated message must keep
// the same number and order of %s fields.
const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

// Always hands printf three strings; a format that uses fewer leaves the rest unread, so the null
// defaults do no harm as long as the format has no more %s fields than the caller gave arguments.
// The flush makes each message appear at once even when stdout is a pipe or a file.
void say(const char* fmt, const char* a, const char* b = nullptr, const char* c = nullptr) {
  std::printf(T(fmt), a, b, c);
  std::fflush(stdout);
}

// One request to the driver. The constructor fills what every request has in common; the caller
// then sets the device, key and extent fields its command needs before calling send(). A fresh
// object is built for each request, so no field carries over from one spare to the next.
struct HsRequest {
  md_set_hs_params_t req;
  HsRequest(mdsetname_t* sp, uint32_t cmd, hsp_t hsp_id, uint32_t scope) {
    init_request(req, MD_HOTSPARES, sp->setno);
    req.cmd = cmd;
    req.hsp_id = hsp_id;
    req.scope = scope;
  }
  int send(const char* name, md_error_t* ep) {
    // The driver reports its refusal in req.mde, so that error is moved to ep. The comma makes the
    // result -1 whatever mdstealerror returns.
    if (metaioctl(MD_IOC_HS_SET, &req, &req.mde, name) != 0) return mdstealerror(ep, &req.mde), -1;
    return 0;
  }
};

// Size, label blocks and start block of a slice about to become a spare.
struct Extent {
  md_daddr_t size = 0, label = 0, start = 0;
};
// Only a negative value counts as a failure here. A size of 0 comes back as success, so each
// caller has to make its own check for room before it sends the extent to the driver.
int extent_of(mdsetname_t* sp, mdname_t* np, Extent& x, md_error_t* ep) {
  if ((x.size = metagetsize(np, ep)) < 0) return -1;
  if ((x.label = metagetlabel(np, ep)) < 0) return -1;
  if ((x.start = metagetstart(sp, np, ep)) < 0) return -1;
  return 0;
}

void fill(md_set_hs_params_t& r, const Extent& x) {
  r.start_blk = x.start;
  // The driver is told only whether there is a label, not its length: 16 label blocks and 1 label
  // block both give 1.
  r.has_label = x.label > 0 ? 1 : 0;
  r.number_blks = x.size;
}

// The device number the device has now (a replaced disk has another).
int reread_dev(mdname_t* np, dev_md_t* devp, md_error_t* ep) {
  // st_rdev is the device that the node stands for, not the one holding the node. Its major and
  // minor numbers are repacked because dev_md_t has its own layout. On failure *devp keeps its
  // value.
  struct stat st;
  if (np->rname == nullptr || stat(np->rname, &st) != 0) return mdsyserror(ep, errno, np->cname);
  *devp = MD_MAKEDEV(major(st.st_rdev), minor(st.st_rdev));
  return 0;
}

}  // namespace

// The checks run from left to right and stop at the first failure, so ep holds the error of that
// check alone.
extern "C" int meta_check_hotspare(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  if (metachkcomp(np, ep) != 0 || meta_check_mounted(sp, np, ep) != 0 || meta_check_swapped(sp, np, ep) != 0 ||
      meta_check_inset(sp, np, ep) != 0 || meta_check_inmeta(sp, np, 0x2, 0, -1, ep) != 0)
    return -1;
  return 0;
}

extern "C" int meta_check_hsp(mdsetname_t* sp, md_hsp_t* hspp, mdcmdopts_t options, md_error_t* ep) {
  (void)options;
  const char* pool = hspp->hsp_name->hspname;
  for (u_int i = 0; i < hspp->hotspares.hotspares_len; ++i) {
    mdname_t* np = hspp->hotspares.hotspares_val[i].hs_name;
    if (meta_check_hotspare(sp, np, ep) != 0) return -1;
    md_daddr_t size = metagetsize(np, ep);
    if (size < 0) return -1;
    if (size == 0) return mdsyserror(ep, ENOSPC, pool);
    // Compares each spare with those before it, so each pair is tested once: with three spares the
    // pairs are (1,0), (2,0) and (2,1). A slice listed twice is caught here, before any request is
    // sent.
    for (u_int j = 0; j < i; ++j)
      if (meta_check_overlap(pool, np, 0, -1, hspp->hotspares.hotspares_val[j].hs_name, 0, -1, ep) != 0) return -1;
  }
  return 0;
}

// Returns 0 when the given range of np overlaps no spare in the set's pools. An overlap and a pool
// that can't be read both give a nonzero result, and ep tells them apart.
extern "C" int meta_check_inhsp(mdsetname_t* sp, mdname_t* np, md_daddr_t slblk, md_daddr_t nblks, md_error_t* ep) {
  mdhspnamelist_t* hsplp = nullptr;
  if (meta_get_hsp_names(sp, &hsplp, 0, ep) < 0) return -1;
  int rc = 0;
  for (mdhspnamelist_t* p = hsplp; p != nullptr && rc == 0; p = p->next) {
    md_hsp_t* hspp = meta_get_hsp(sp, p->hspnamep, ep);
    if (hspp == nullptr) {
      // Leaves by break rather than return, so that the list of pool names is still freed below.
      rc = -1;
      break;
    }
    for (u_int i = 0; i < hspp->hotspares.hotspares_len && rc == 0; ++i) {
      mdname_t* hs = hspp->hotspares.hotspares_val[i].hs_name;
      if (metaismeta(hs)) continue;
      rc = meta_check_overlap(p->hspnamep->hspname, np, slblk, nblks, hs, 0, -1, ep);
    }
  }
  metafreehspnamelist(hsplp);
  return rc;
}

// A null list sets up the pool itself, without spares. Otherwise one request is sent per spare,
// each carrying the pool's id, and no separate request is made for the pool.
extern "C" int meta_hs_add(mdsetname_t* sp, mdhspname_t* hspnp, mdnamelist_t* hsnlp, mdcmdopts_t options,
                           md_error_t* ep) {
  meta_invalidate_hsp(hspnp);
  int n = 0;
  if (hsnlp == nullptr) {
    HsRequest r(sp, MD_HS_ADD, hspnp->hsp, MD_HS_SCOPE_POOL);
    if (r.send(hspnp->hspname, ep) != 0) return -1;
  }
  for (mdnamelist_t* p = hsnlp; p != nullptr; p = p->next, ++n) {
    mdname_t* np = p->namep;
    Extent x;
    if (meta_check_hotspare(sp, np, ep) != 0 || extent_of(sp, np, x, ep) != 0) return -1;
    if (x.size == 0) return mdsyserror(ep, ENOSPC, np->cname);
    // The name must be entered before the request is built, because the request carries the
    // resulting key.
    if (add_key_name(sp, np, nullptr, ep) != 0) return -1;
    HsRequest r(sp, MD_HS_ADD, hspnp->hsp, MD_HS_SCOPE_SPARE);
    r.req.dev = np->dev;
    r.req.key = np->key;
    fill(r.req, x);
    if (r.send(np->cname, ep) != 0) {
      // The clean-up uses an error of its own, so that ep still holds the driver's reason for the
      // refusal even if removing the name fails too.
      md_error_t e = mdnullerror;
      del_key_name(sp, np, &e);
      mdclrerror(&e);
      meta_invalidate_hsp(hspnp);
      return -1;
    }
  }
  meta_invalidate_hsp(hspnp);
  if ((options & CMD_PRINT) != 0) {
    // meta_create_hsp passes CMD_INIT, so a new pool made with spares gets the same message as an
    // empty one; adding to an existing pool gets the singular or plural text, chosen by n.
    if ((options & CMD_INIT) != 0 || hsnlp == nullptr)
      say("%s: Hotspare pool is setup\n", hspnp->hspname);
    else
      say(n > 1 ? "%s: Hotspares are added\n" : "%s: Hotspare is added\n", hspnp->hspname);
  }
  return 0;
}

// A null list clears the pool itself; otherwise the listed spares are deleted one at a time. As
// with adding, spares deleted before a refusal stay deleted.
extern "C" int meta_hs_delete(mdsetname_t* sp, mdhspname_t* hspnp, mdnamelist_t* hsnlp, mdcmdopts_t options,
                              md_error_t* ep) {
  meta_invalidate_hsp(hspnp);
  int n = 0;
  if (hsnlp == nullptr) {
    HsRequest r(sp, MD_HS_DELETE, hspnp->hsp, MD_HS_SCOPE_POOL);
    if (r.send(hspnp->hspname, ep) != 0) return -1;
  }
  for (mdnamelist_t* p = hsnlp; p != nullptr; p = p->next, ++n) {
    HsRequest r(sp, MD_HS_DELETE, hspnp->hsp, MD_HS_SCOPE_SPARE);
    // The device number is copied into the request before the name record is invalidated, so the
    // request doesn't depend on what the record holds afterwards.
    r.req.dev = p->namep->dev;
    meta_invalidate_name(p->namep);
    if (r.send(p->namep->cname, ep) != 0) return -1;
  }
  if ((options & CMD_PRINT) != 0) {
    if (hsnlp == nullptr)
      say("%s: Hotspare pool is cleared\n", hspnp->hspname);
    else
      say(n > 1 ? "%s: Hotspares are deleted\n" : "%s: Hotspare is deleted\n", hspnp->hspname);
  }
  return 0;
}

extern "C" int meta_hs_replace(mdsetname_t* sp, mdhspname_t* hspnp, mdname_t* oldnp, mdname_t* newnp,
                               mdcmdopts_t options, md_error_t* ep) {
  // Reading the pool renames its spares from the name space, which may
  // change the device number of a name record shared with a spare.
  dev_md_t new_dev = newnp->dev;
  // The extent is saved along with the device number, before meta_get_hsp below can change the
  // record, and is put back if the slice proves to have been reidentified.
  md_daddr_t new_start = newnp->start_blk, new_end = newnp->end_blk;
  meta_invalidate_hsp(hspnp);
  if (meta_get_hsp(sp, hspnp, ep) == nullptr) return -1;
  if (oldnp->dev == MD_NODEV) return mdsyserror(ep, ENODEV, oldnp->cname);
  // True when old and new have the same raw path but the new device number differs from the one
  // the name space gives: the same slice name now leads to another device. This must be tested
  // after the pool is read, since that reading may set oldnp->dev.
  bool reidentified = oldnp->rname != nullptr && newnp->rname != nullptr && std::strcmp(oldnp->rname, newnp->rname) == 0 &&
                      new_dev != oldnp->dev;
  if (reidentified) {
    newnp->dev = new_dev;
    newnp->start_blk = new_start;
    newnp->end_blk = new_end;
  }
  if (meta_check_hotspare(sp, newnp, ep) != 0) {
    // Only for a reidentified slice is the "repeated use" error cleared and the replacement
    // continued. Any other error, or the same error in a plain replacement, ends the call.
    if (!(reidentified && mdiserror(ep, MDEC_USE, MDE_USE_REPEATED))) return -1;
    mdclrerror(ep);
  }
  Extent x;
  if (extent_of(sp, newnp, x, ep) != 0) return -1;
  // The slice must extend past its start block: size 5000 with start 16 passes, size 16 with start
  // 16 is refused.
  if (x.size <= x.start) return mdsyserror(ep, ENOSPC, newnp->cname);
  if (add_key_name(sp, newnp, nullptr, ep) != 0) return -1;
  HsRequest r(sp, MD_HS_REPLACE, hspnp->hsp, MD_HS_SCOPE_SPARE);
  r.req.dev = oldnp->dev;
  r.req.new_dev = new_dev;
  r.req.new_key = newnp->key;
  fill(r.req, x);
  if (r.send(hspnp->hspname, ep) != 0) {
    md_error_t e = mdnullerror;
    del_key_name(sp, newnp, &e);
    mdclrerror(&e);
    return -1;
  }
  meta_invalidate_name(oldnp);
  meta_invalidate_name(newnp);
  meta_invalidate_hsp(hspnp);
  if ((options & CMD_PRINT) != 0) say("%s: Hotspare %s is replaced with %s\n", hspnp->hspname, oldnp->cname, newnp->cname);
  return 0;
}

// For each slice, looks through the set's pools for a spare that overlaps it. Where one is found
// and the device number has changed, the slice goes through meta_hs_replace for that pool; if no
// pool needed that, a single enable request is sent. The first failure ends the work, and slices
// handled earlier keep their new state.
extern "C" int meta_hs_enable(mdsetname_t* sp, mdnamelist_t* hsnlp, mdcmdopts_t options, md_error_t* ep) {
  mdhspnamelist_t* hsplp = nullptr;
  if (meta_get_hsp_names(sp, &hsplp, 0, ep) < 0) return -1;
  int rc = 0;
  for (mdnamelist_t* p = hsnlp; p != nullptr && rc == 0; p = p->next) {
    mdname_t* np = p->namep;
    dev_md_t now = MD_NODEV;
    if (reread_dev(np, &now, ep) != 0) {
      rc = -1;
      break;
    }
    bool updated = false;
    for (mdhspnamelist_t* h = hsplp; h != nullptr && rc == 0; h = h->next) {
      meta_invalidate_hsp(h->hspnamep);
      md_hsp_t* hspp = meta_get_hsp(sp, h->hspnamep, ep);
      if (hspp == nullptr) {
        rc = -1;
        break;
      }
      bool there = false;
      for (u_int i = 0; i < hspp->hotspares.hotspares_len && !there; ++i) {
        mdname_t* hs = hspp->hotspares.hotspares_val[i].hs_name;
        if (metaismeta(hs)) continue;
        md_error_t e = mdnullerror;
        // The overlap check serves as a search: its failure means the pool holds this slice. A
        // system error EINVAL is not taken as a match. The error is local and cleared, because
        // finding the spare is no failure for the caller.
        there = meta_check_overlap(h->hspnamep->hspname, np, 0, -1, hs, 0, -1, &e) != 0 &&
                !mdiserror(&e, MDEC_SYS, EINVAL);
        mdclrerror(&e);
      }
      // The disk under the spare was replaced: the pool gets it back.
      if (there && np->dev != now) {
        np->dev = now;
        // The stored extent was that of the former device, so it is reset together with the device
        // number.
        np->start_blk = -1;
        np->end_blk = -1;
        // CMD_PRINT is masked out, so the replacement prints no message of its own.
        rc = meta_hs_replace(sp, h->hspnamep, np, np, options & ~CMD_PRINT, ep);
        updated = true;
      }
    }
    // After a replacement the enable request and its message are skipped. With rc set, the loop
    // condition ends the loop.
    if (rc != 0 || updated) continue;
    Extent x;
    if (meta_check_hotspare(sp, np, ep) != 0 || extent_of(sp, np, x, ep) != 0) {
      rc = -1;
      break;
    }
    if (x.size <= x.start) {
      rc = mdsyserror(ep, ENOSPC, np->cname);
      break;
    }
    // The pool id is 0 because this request names the spare by its device alone.
    HsRequest r(sp, MD_HS_ENABLE, 0, MD_HS_SCOPE_SPARE);
    r.req.dev = np->dev;
    r.req.new_dev = np->dev;
    fill(r.req, x);
    if (r.send(np->cname, ep) != 0) {
      rc = -1;
      break;
    }
    meta_invalidate_name(np);
    if ((options & CMD_PRINT) != 0) say("hotspare %s is enabled\n", np->cname);
  }
  // Reached on failure as well, since the loops above leave by break: every pool read here is
  // dropped from the cache and the list is freed.
  for (mdhspnamelist_t* h = hsplp; h != nullptr; h = h->next) meta_invalidate_hsp(h->hspnamep);
  metafreehspnamelist(hsplp);
  return rc;
}

// A null pool name clears all pools of the set by calling itself for each one. It stops at the
// first failure, and pools cleared by then stay cleared.
extern "C" int meta_hsp_reset(mdsetname_t* sp, mdhspname_t* hspnp, mdcmdopts_t options, md_error_t* ep) {
  if (hspnp == nullptr) {
    mdhspnamelist_t* hsplp = nullptr;
    if (meta_get_hsp_names(sp, &hsplp, 0, ep) < 0) return -1;
    int rc = 0;
    for (mdhspnamelist_t* p = hsplp; p != nullptr && rc == 0; p = p->next) rc = meta_hsp_reset(sp, p->hspnamep, options, ep);
    metafreehspnamelist(hsplp);
    return rc;
  }
  md_hsp_t* hspp = meta_get_hsp(sp, hspnp, ep);
  if (hspp == nullptr) return -1;
  // A pool still referred to is refused before any of its spares is touched.
  if (hspp->refcount > 0) {
    meta_invalidate_hsp(hspnp);
    return mdhsperror(ep, MDE_HSP_IN_USE, hspnp->hsp, hspnp->hspname);
  }
  // The spares are collected first, so that the loop below doesn't walk the pool record while it
  // invalidates names.
  std::vector<mdname_t*> spares;
  for (u_int i = 0; i < hspp->hotspares.hotspares_len; ++i) spares.push_back(hspp->hotspares.hotspares_val[i].hs_name);
  for (mdname_t* np : spares) {
    HsRequest r(sp, MD_HS_DELETE, hspnp->hsp, MD_HS_SCOPE_CLEARING);
    r.req.dev = np->dev;
    meta_invalidate_name(np);
    if (r.send(np->cname, ep) != 0) {
      meta_invalidate_hsp(hspnp);
      return -1;
    }
  }
  // The pool goes last, after its spares. If a spare was refused above, the pool remains with the
  // spares not yet deleted.
  HsRequest r(sp, MD_HS_DELETE, hspnp->hsp, MD_HS_SCOPE_POOL);
  int rc = r.send(hspnp->hspname, ep);
  meta_invalidate_hsp(hspnp);
  if (rc == 0 && (options & CMD_PRINT) != 0) say("%s: Hotspare pool is cleared\n", hspnp->hspname);
  return rc;
}

extern "C" int meta_create_hsp(mdsetname_t* sp, md_hsp_t* hspp, mdcmdopts_t options, md_error_t* ep) {
  if (meta_check_hsp(sp, hspp, options, ep) != 0) return -1;
  // Without CMD_DOIT the call is a trial: the checks have run and nothing is changed.
  if ((options & CMD_DOIT) == 0) return 0;
  mdnamelist_t* nlp = nullptr;
  for (u_int i = 0; i < hspp->hotspares.hotspares_len; ++i) metanamelist_append(&nlp, hspp->hotspares.hotspares_val[i].hs_name);
  // A pool without spares leaves nlp null, which meta_hs_add takes as the request to set up an
  // empty pool.
  int rc = meta_hs_add(sp, hspp->hsp_name, nlp, options | CMD_INIT, ep);
  metafreenamelist(nlp);
  return rc;
}

extern "C" int meta_init_hsp(mdsetname_t** spp, int argc, char* argv[], mdcmdopts_t options, md_error_t* ep) {
  if (argc <= 0) return meta_cook_syntax(ep, MDE_SYNTAX_ERR, nullptr, argc, argv);
  mdhspname_t* hspnp = metahspname(spp, argv[0], ep);
  if (hspnp == nullptr) return -1;
  // Unless the caller passed CMD_NOLOCK, the lock is taken before looking whether the pool exists,
  // so that the answer still holds when the pool is created.
  if ((options & CMD_NOLOCK) == 0 && (meta_lock(*spp, 1, ep) != 0 || meta_check_ownership(*spp, ep) != 0)) return -1;
  md_error_t e = mdnullerror;
  meta_invalidate_hsp(hspnp);
  // Here the lookup is expected to fail. Success means the pool exists already, MDE_HSP_BAD means
  // it is free to be created, and any other error is passed on to the caller.
  if (meta_get_hsp(*spp, hspnp, &e) != nullptr) {
    meta_invalidate_hsp(hspnp);
    return mdhsperror(ep, MDE_HSP_ALREADY_SETUP, hspnp->hsp, hspnp->hspname);
  }
  if (!mdiserror(&e, MDEC_HSP, MDE_HSP_BAD)) return mdstealerror(ep, &e), -1;
  mdclrerror(&e);
  // The spares are plain names: anything that looks like an option is refused.
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-' && argv[i][1] != '\0') return meta_cook_syntax(ep, MDE_BAD_OPTION, argv[0], argc - i, argv + i);
  auto* hspp = static_cast<md_hsp_t*>(Zalloc(sizeof(md_hsp_t)));
  hspp->hsp_name = hspnp;
  hspp->hotspares.hotspares_len = static_cast<u_int>(argc - 1);
  // Room for argc entries, one more than used, so the size is never 0 even for a pool without
  // spares. With a pool and two spares argc is 3, the length is 2, and entries 0 and 1 are filled
  // from argv[1] and argv[2].
  hspp->hotspares.hotspares_val = static_cast<md_hs_t*>(Zalloc(static_cast<size_t>(argc) * sizeof(md_hs_t)));
  int rc = 0;
  for (int i = 1; i < argc && rc == 0; ++i) {
    hspp->hotspares.hotspares_val[i - 1].hs_name = metaname(spp, argv[i], ep);
    if (hspp->hotspares.hotspares_val[i - 1].hs_name == nullptr) rc = -1;
  }
  if (rc == 0) rc = meta_create_hsp(*spp, hspp, options, ep);
  // Also runs when a name was refused, with the remaining entries as Zalloc left them.
  meta_free_hsp(hspp);
  return rc;
}
