// Taking hosts out of a shared set that has drives: a transaction across
// every host. Every check that can refuse runs first; then the leaving
// hosts forget the set, the staying hosts forget the leaving ones and the
// names those gave the drives. A failure, or a signal meanwhile, undoes
// exactly the steps done, so that every host keeps the set as before: the
// same hosts on the same sides, the same drives with every side's names.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_sets.h"
#include "set_ops_internal.h"

namespace {

using mdsets::hosts_of;

// The levels of the roll-back, in the order the steps are taken.
enum Level { kNothing = 0, kLeavingRecords = 1, kHostLists = 2, kSideNames = 3 };

bool among(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

std::vector<char*> c_names(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  return out;
}

int check_leaving(mdsetname_t* sp, md_set_desc* sd, const std::vector<std::string>& leaving, md_error_t* ep) {
  std::vector<char*> names = c_names(leaving);
  if (nodesuniq(sp, static_cast<int>(names.size()), names.data(), ep) != 0) return -1;
  for (const auto& h : leaving)
    if (getnodeside(h.c_str(), sd->sd_nodes) == MD_SIDEWILD)
      return mddserror(ep, MDE_DS_HOST_NOT_IN_SET, sp->setno, h.c_str(), nullptr, sp->setname);
  // This host owns the set and holds its drives: it goes last, with them.
  if (among(leaving, mynode())) {
    if (leaving.size() == hosts_of(sd).size())
      return mddserror(ep, MDE_DS_SET_HAS_DRIVES, sp->setno, mynode(), nullptr, sp->setname);
    return mddserror(ep, MDE_DS_ADMIN_HOST_DELETE, sp->setno, mynode(), nullptr, sp->setname);
  }
  // The staying hosts must hold the set as this host does.
  for (const auto& h : hosts_of(sd)) {
    if (h == mynode() || among(leaving, h)) continue;
    int has = nodehasset(sp, h.c_str(), 0x8, ep);
    if (has < 0) return -1;
    if (has == 0) return mddserror(ep, MDE_DS_HOST_NO_SET, sp->setno, h.c_str(), nullptr, sp->setname);
  }
  return 0;
}

// Puts the leaving hosts back into host's list on the sides they had. The
// daemon gives an added host the lowest free side, so a free side below one
// of theirs is held by a stand-in name (no host name starts with '#')
// while they go in, and given up again.
int restore_sides(const std::string& host, mdsetname_t* sp, const md_node_nm_arr_t nodes,
                  const std::vector<std::string>& leaving, md_error_t* ep) {
  int last = -1;
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    if (nodes[i][0] != '\0' && among(leaving, nodes[i])) last = i;
  std::vector<std::string> add, fillers;
  for (int i = 0; i <= last; ++i) {
    if (nodes[i][0] != '\0' && !among(leaving, nodes[i])) continue;  // still there
    if (nodes[i][0] != '\0') {
      add.emplace_back(nodes[i]);
    } else {
      fillers.push_back("#side" + std::to_string(i));
      add.push_back(fillers.back());
    }
  }
  std::vector<char*> a = c_names(add), f = c_names(fillers);
  if (clnt_addhosts(host.c_str(), sp, static_cast<int>(a.size()), a.data(), ep) != 0) return -1;
  if (!f.empty() && clnt_delhosts(host.c_str(), sp, static_cast<int>(f.size()), f.data(), ep) != 0) return -1;
  return 0;
}

}  // namespace

extern "C" int meta_set_deletehosts(mdsetname_t* sp, int node_c, char** node_v, md_error_t* ep) {
  mdclrerror(ep);
  md_set_desc* sd = metaget_setdesc(sp, ep);
  if (sd == nullptr || meta_check_ownership(sp, ep) != 0) return -1;
  sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return -1;
  std::vector<std::string> leaving(node_v, node_v + node_c);
  if (check_leaving(sp, sd, leaving, ep) != 0) return -1;
  // The drives with every side's names, for the hosts that get them back.
  md_drive_desc* cached = metaget_drivedesc(sp, 0, ep);
  if (cached == nullptr && !mdisok(ep)) return -1;
  md_drive_desc* drives = mdsets::copy_drivedesc(cached);
  md_set_desc before = *sd;
  before.sd_drives = drives;
  mhd_mhiargs_t mhiargs;
  if (clnt_gtimeout(mynode(), sp, &mhiargs, ep) != 0) {
    metafreedrivedesc(&drives);
    return -1;
  }
  const std::vector<std::string> hosts = hosts_of(sd);
  std::vector<std::string> staying;
  for (const auto& h : hosts)
    if (!among(leaving, h)) staying.push_back(h);
  std::vector<char*> gone = c_names(leaving);

  md_rb_sig_handling_on();
  if (mdsets::lock_all(sp, hosts, ep) != 0) {
    metafreedrivedesc(&drives);
    md_rb_sig_handling_off(md_got_sig(), md_which_sig());
    return -1;
  }
  Level level = kNothing;
  size_t forgot = 0, relisted = 0, renamed = 0;  // hosts done in each step
  bool failed = md_got_sig() != 0;
  if (!failed) level = kLeavingRecords;
  for (; !failed && forgot < leaving.size(); ++forgot)
    if (clnt_delset(leaving[forgot].c_str(), sp, ep) != 0 || md_got_sig()) failed = true;
  if (!failed) level = kHostLists;
  for (; !failed && relisted < staying.size(); ++relisted)
    if (clnt_delhosts(staying[relisted].c_str(), sp, node_c, gone.data(), ep) != 0 || md_got_sig()) failed = true;
  if (!failed) level = kSideNames;
  for (; !failed && renamed < staying.size(); ++renamed)
    if (clnt_del_drv_sidenms(staying[renamed].c_str(), sp, ep) != 0 || md_got_sig()) failed = true;

  md_set_desc after = before;
  after.sd_drives = nullptr;
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    if (among(leaving, after.sd_nodes[i])) after.sd_nodes[i][0] = '\0';
  if (!failed) {
    mdsets::even_generations(sp, &after);
    md_error_t e = mdnullerror;
    (void)mdsets::unlock_all(sp, hosts, &e);
    mdclrerror(&e);
    metafreedrivedesc(&drives);
    metaflushsetname(sp);
    md_rb_sig_handling_off(md_got_sig(), md_which_sig());
    return 0;
  }
  // A signal seen at a check point is the reason when no call failed.
  if (mdisok(ep)) mdsyserror(ep, EINTR, sp->setname);

  sigset_t old_mask;
  md_error_t e = mdnullerror;
  (void)procsigs(1, &old_mask, &e);
  mdclrerror(&e);
  // A step that failed on a host may have been done there all the same:
  // every host the step reached is undone. The host lists go back first,
  // since only a host of the set can have names of its own again.
  if (level >= kHostLists) {
    for (size_t i = 0; i < relisted && i < staying.size(); ++i) {
      (void)restore_sides(staying[i], sp, before.sd_nodes, leaving, &e);
      mdclrerror(&e);
    }
  }
  if (level >= kSideNames) {
    for (size_t i = 0; i < renamed && i < staying.size(); ++i) {
      (void)clnt_add_drv_sidenms(staying[i].c_str(), mynode(), sp, &before, node_c, gone.data(), &e);
      mdclrerror(&e);
    }
  }
  if (level >= kLeavingRecords) {
    for (size_t i = 0; i < forgot && i < leaving.size(); ++i) {
      const char* h = leaving[i].c_str();
      // Still there when its daemon refused: nothing to make again.
      if (nodehasset(sp, h, 0x1, &e) == 1) continue;
      mdclrerror(&e);
      if (clnt_createset(h, sp, before.sd_nodes, before.sd_ctime, before.sd_genid, &e) == 0 &&
          (drives == nullptr || clnt_adddrvs(h, sp, drives, before.sd_ctime, before.sd_genid, &e) == 0)) {
        (void)clnt_stimeout(h, sp, &mhiargs, &e);
        mdclrerror(&e);
        if (before.sd_med.n_cnt > 0) (void)clnt_updmeds(h, sp, &before.sd_med, &e);
      }
      mdclrerror(&e);
    }
  }
  md_set_desc all = before;
  all.sd_drives = nullptr;
  mdsets::even_generations(sp, &all);
  (void)mdsets::unlock_all(sp, hosts, &e);
  mdclrerror(&e);
  (void)procsigs(0, &old_mask, &e);
  mdclrerror(&e);
  metafreedrivedesc(&drives);
  metaflushsetname(sp);
  md_rb_sig_handling_off(md_got_sig(), md_which_sig());
  return -1;
}
