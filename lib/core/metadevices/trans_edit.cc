// Trans devices after creation: a log attached and detached (a forced
// detach write-locks the mounted file system for the time of the request),
// the master or log replaced, the unit cleared, and the in-use scan of trans
// units.
//
// A forced detach never leaves the file system locked: every path after a
// successful lock runs the unlock.
#include <fcntl.h>
#include <libintl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "meta_base.h"
#include "trans_internal.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

const char kLockfs[] = "/usr/sbin/lockfs";
const char kLockComment[] = "Quarvane detach lock";

const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

void confirm(const char* fmt, const char* a, const char* b) {
  std::printf(T(fmt), a, b);
  std::fflush(stdout);
}

// Runs lockfs with mode ("-w" or "-u") on mountp and waits for it. 0 when
// it ran and succeeded; 1 when it could not be started (nothing done: no
// process, or no utility to run); 2 when it could not be waited for (its
// effect unknown); 3 when it ran and failed.
int run_lockfs(const char* mode, const std::string& mountp) {
  const char* argv[] = {"lockfs", mode, "-c", kLockComment, mountp.c_str(), nullptr};
  std::fflush(nullptr);
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attr) != 0) return 1;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return 1;
  }
  // The utility gets standard output and error, nothing else of ours, and
  // default signals.
  int err = 0;
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) err = posix_spawn_file_actions_adddup2(&actions, devnull, STDIN_FILENO);
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  if (!err) err = posix_spawnattr_setsigdefault(&attr, &all);
  if (!err) err = posix_spawnattr_setsigmask(&attr, &none);
  if (!err) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // The spawn reports an utility that cannot be executed as its own failure.
  if (!err) err = posix_spawn(&pid, kLockfs, &actions, &attr, const_cast<char* const*>(argv), environ);
  if (devnull >= 0) close(devnull);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return 1;
  int status = 0;
  pid_t w;
  do w = waitpid(pid, &status, 0);
  while (w < 0 && errno == EINTR);
  if (w != pid) return 2;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3;
}

// The write lock of the file system on a trans unit for a forced detach.
struct FsLock {
  std::string mountp;
  bool locked = false;

  // 0 when nothing needs a lock or the lock is held; -1 otherwise (locked
  // says whether an unlock is still due).
  int lock(mdname_t* np) {
    md_error_t e = mdnullerror;
    if (trans_mount_point(np, &mountp, &e) != 0) {
      mdclrerror(&e);
      return 0;  // no table: nothing is mounted
    }
    if (mountp.empty()) return 0;
    switch (run_lockfs("-w", mountp)) {
      case 0: locked = true; return 0;
      case 1:
        std::printf("%s", T("failed to fork lockfs\n"));
        std::fflush(stdout);
        return -1;
      case 2: locked = true; return -1;
      default: return -1;  // it ran and refused: nothing is locked
    }
  }
  void unlock() {
    if (!locked) return;
    locked = false;
    run_lockfs("-u", mountp);
  }
};

}  // namespace

extern "C" int meta_trans_attach(mdsetname_t* sp, mdname_t* np, mdname_t* lognp, mdcmdopts_t options,
                                 md_error_t* ep) {
  if (metachkmeta(np, ep) != 0) return -1;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  if (meta_get_trans(sp, np, ep) == nullptr) return -1;
  void* rec = meta_get_mdunit(sp, np, ep);
  if (rec == nullptr) return -1;
  if (!record_has(rec, 0, MD_TRANS_REC_SIZE)) {
    Free(rec);
    return bad_record(ep, MDE_MD_BAD_TRANS, mnum, np);
  }
  auto* bytes = static_cast<uint8_t*>(rec);
  if ((md_be32_get(rec, MD_TRANS_FLAGS_OFF) & TRANS_DETACHED) == 0) {
    Free(rec);
    return mdmderror(ep, MDE_MD_HAS_LOG, mnum, np->cname);
  }
  mdnamelist_t* keynlp = nullptr;
  int rc = meta_check_log(sp, lognp, ep);
  if (rc == 0) rc = trans_fill_log(sp, bytes, lognp, true, &keynlp, ep);
  if (rc == 0) {
    md_i_create_unit_t req;
    init_request(req, MD_TRANS, MD_MIN2SET(mnum));
    req.mnum = mnum;
    req.mdp = reinterpret_cast<uintptr_t>(rec);
    req.size = record_size(rec);
    if (metaioctl(MD_IOC_TRANS_ATTACH, &req, &req.mde, np->cname) != 0) rc = (mdstealerror(ep, &req.mde), -1);
  }
  Free(rec);
  if (rc != 0) {
    md_error_t e = mdnullerror;
    del_key_names(sp, keynlp, &e);
    mdclrerror(&e);
  }
  metafreenamelist(keynlp);
  if (rc != 0) return -1;
  meta_invalidate_name(lognp);
  meta_invalidate_name(np);
  if ((options & CMD_PRINT) != 0) confirm("%s: logging device %s is attached\n", np->cname, lognp->cname);
  return 0;
}

extern "C" int meta_trans_detach(mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, int* delayedp,
                                 md_error_t* ep) {
  if (metachkmeta(np, ep) != 0) return -1;
  minor_t mnum = 0;
  if (unit_number(np, &mnum, ep) != 0) return -1;
  md_trans_t* tp = meta_get_trans(sp, np, ep);
  if (tp == nullptr) return -1;
  if (tp->log_name == nullptr) return mdmderror(ep, MDE_MD_LOG_DETACHED, mnum, np->cname);
  // The names outlive the invalidation below; the cached unit does not.
  mdname_t* lognp = tp->log_name;
  bool force = (options & CMD_FORCE) != 0;
  FsLock fs;
  if (force && fs.lock(np) != 0) {
    fs.unlock();
    return mdmderror(ep, MDE_MD_IN_USE, mnum, np->cname);
  }
  int delayed = 0;
  md_i_trans_detach_t req;
  init_request(req, MD_TRANS, MD_MIN2SET(mnum));
  req.mnum = mnum;
  req.force = force ? 1 : 0;
  if (metaioctl(MD_IOC_TRANS_DETACH, &req, &req.mde, np->cname) != 0) {
    if (force && mdiserror(&req.mde, MDEC_SYS, EBUSY)) {
      delayed = 1;
      mdclrerror(&req.mde);
    } else {
      fs.unlock();
      return mdstealerror(ep, &req.mde), -1;
    }
  }
  fs.unlock();
  if (delayedp != nullptr) *delayedp = delayed;
  meta_invalidate_name(lognp);
  meta_invalidate_name(np);
  if ((options & CMD_PRINT) != 0)
    confirm(delayed ? "%s: logging device %s will be detached at unmount or reboot\n"
                    : "%s: logging device %s is detached\n",
            np->cname, lognp->cname);
  return 0;
}

extern "C" int meta_trans_replace(mdsetname_t* sp, mdname_t* np, mdname_t* oldnp, mdname_t* newnp,
                                  mdcmdopts_t options, md_error_t* ep) {
  minor_t mnum = 0;
  if (metachkmeta(np, ep) != 0 || unit_number(np, &mnum, ep) != 0) return -1;
  // A renamed device (same path, new number) keeps what was known of it.
  dev_md_t new_dev = newnp->dev;
  md_daddr_t new_start = newnp->start_blk, new_end = newnp->end_blk;
  meta_invalidate_name(np);
  if (oldnp->dev == MD_NODEV) return mdsyserror(ep, ENODEV, oldnp->cname);
  if (oldnp->bname != nullptr && newnp->bname != nullptr && std::strcmp(oldnp->bname, newnp->bname) == 0 &&
      oldnp->dev != new_dev) {
    newnp->dev = new_dev;
    newnp->start_blk = new_start;
    newnp->end_blk = new_end;
  }
  if (add_key_name(sp, newnp, nullptr, ep) != 0) return -1;
  md_replace_params_t req;
  init_request(req, MD_TRANS, MD_MIN2SET(mnum));
  req.cmd = MD_REPLACE_COMP;
  req.mnum = mnum;
  req.old_dev = oldnp->dev;
  req.new_dev = newnp->dev;
  req.new_key = newnp->key;
  if (metaioctl(MD_IOC_REPLACE_COMP, &req, &req.mde, np->cname) != 0) {
    md_error_t e = mdnullerror;
    del_key_name(sp, newnp, &e);
    mdclrerror(&e);
    return mdstealerror(ep, &req.mde), -1;
  }
  meta_invalidate_name(oldnp);
  meta_invalidate_name(newnp);
  meta_invalidate_name(np);
  if ((options & CMD_PRINT) != 0) {
    std::printf(T("%s: device %s is replaced with %s\n"), np->cname, oldnp->cname, newnp->cname);
    std::fflush(stdout);
  }
  return 0;
}

extern "C" int meta_trans_reset(mdsetname_t* sp, mdname_t* np, mdcmdopts_t options, md_error_t* ep) {
  if (np == nullptr) {
    mdnamelist_t* nlp = nullptr;
    if (meta_get_trans_names(sp, &nlp, 0, ep) < 0) return -1;
    int rc = 0;
    for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) rc = meta_trans_reset(sp, p->namep, options, ep);
    metafreenamelist(nlp);
    return rc;
  }
  md_trans_t* tp = meta_get_trans(sp, np, ep);
  if (tp == nullptr) return -1;
  if (tp->common.parent != MD_NO_PARENT) return mdmderror(ep, MDE_MD_IN_USE, mnum_of(np), np->cname);
  mdname_t* master = tp->master_name;
  meta_invalidate_name(master);
  if (tp->log_name != nullptr) meta_invalidate_name(tp->log_name);
  // tp went with the invalidations of names on its drive; only np is used.
  int rc = meta_reset(sp, np, options, ep);
  if (rc == 0) {
    if ((options & CMD_PRINT) != 0) {
      std::printf(T("%s: Trans is cleared\n"), np->cname);
      std::fflush(stdout);
    }
    if ((options & CMD_RECURSE) != 0 && metaismeta(master) && meta_reset_by_name(sp, master, options, ep) != 0)
      rc = -1;
  }
  meta_invalidate_name(np);
  return rc;
}

extern "C" int meta_check_intrans(mdsetname_t* sp, mdname_t* np, mdcmdopts_t inuse_flags, md_daddr_t slblk,
                                  md_daddr_t nblks, md_error_t* ep) {
  mdnamelist_t* nlp = nullptr;
  if (meta_get_trans_names(sp, &nlp, 0, ep) < 0) return -1;
  int rc = 0;
  for (mdnamelist_t* p = nlp; p != nullptr && rc == 0; p = p->next) {
    md_trans_t* tp = meta_get_trans(sp, p->namep, ep);
    if (tp == nullptr) {
      rc = -1;
      break;
    }
    mdname_t* master = tp->master_name;
    mdname_t* log = tp->log_name;
    if (!metaismeta(master) && meta_check_overlap(p->namep->cname, np, slblk, nblks, master, 0, -1, ep) != 0) {
      rc = -1;
      break;
    }
    if (log == nullptr || metaismeta(log) || (inuse_flags & 0x4) != 0) continue;
    int same = meta_check_samedrive(np, log, ep);
    if (same < 0) rc = -1;
    else if (same > 0 && meta_check_overlap(p->namep->cname, np, slblk, nblks, log, log->start_blk, -1, ep) != 0)
      rc = -1;
  }
  metafreenamelist(nlp);
  return rc;
}
