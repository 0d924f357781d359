// The set's drives: each drive record re-keyed to the drive's did name,
// the replicas moved onto it when this host owns the set, the host slots
// stored as node ids and the mediators given by name registered again
// (globalize_mediators.cc).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "globalize.h"
#include "meta_replicas.h"
#include "meta_sets.h"
#include "plxkx_binding.h"

namespace globalize {

std::string did_name(mddrivename_t *dnp) {
  std::string did;
  if (names_did_path(dnp->rname) || !convert_drive_path(dnp->cname, did)) {
    note(tr("      %s already converted\n"), dnp->cname);
    return {};
  }
  return did;
}

void commit_set(mdsetname_t *sp) {
  md_error_t status = mdnullerror;
  md_set_record *sr = metad_getsetbynum(sp->setno, &status);
  if (sr != nullptr) commitset(sr, 1, &status);
  if (!mdisok(&status)) std::printf(tr("Failed to commit %s\n"), sp->setname);
  mdclrerror(&status);
}

namespace {

// The set's drive record with id selfid in the current cache, or none.
md_drive_record *drive_record(set_t setno, mddb_recid_t selfid, md_set_record **srp) {
  md_error_t status = mdnullerror;
  md_set_record *sr = metad_getsetbynum(setno, &status);
  mdclrerror(&status);
  if (srp != nullptr) *srp = sr;
  for (md_drive_record *dr = sr != nullptr ? sr->sr_drivechain : nullptr; dr != nullptr; dr = dr->dr_next)
    if (dr->dr_selfid == selfid) return dr;
  return nullptr;
}

// Enters the did drive's side names in the local set's name space under
// one new key; MD_NOKEY when that failed (reported).
mdkey_t enter_side_names(mdsetname_t *sp, const std::string &did) {
  md_error_t status = mdnullerror;
  mdsetname_t *nsp = sp;
  mddrivename_t *dnp = metadrivename(&nsp, did.c_str(), &status);
  if (dnp == nullptr) {
    mdclrerror(&status);
    std::printf(tr("Can't get mddrivename_t for %s\n"), did.c_str());
    return MD_NOKEY;
  }
  if (meta_make_sidenmlist(sp, dnp, &status) != 0) {
    mdclrerror(&status);
    std::printf(tr("Failed to get side list items for %s\n"), did.c_str());
    return MD_NOKEY;
  }
  mdsetname_t *local = metasetnosetname(0, &status);
  // Every side in one change: each change of the local set writes its replicas.
  std::vector<md_side_name_t> names;
  for (mdsidenames_t *sn = dnp->side_names; sn != nullptr; sn = sn->next)
    names.push_back({static_cast<side_t>(sn->sideno + 1), sn->dname, sn->mnum, sn->cname});
  mdkey_t key = MD_NOKEY;
  if (local != nullptr && !names.empty() && names.size() <= MD_MAX_SIDES)
    key = add_names(local, 0, names.data(), static_cast<int>(names.size()), &status);
  if (local == nullptr || key == MD_NOKEY || key == 0) {
    mdclrerror(&status);
    std::printf(tr("Failed to add side name stuff for %s\n"), dnp->rname);
    return MD_NOKEY;
  }
  dnp->side_names_key = key;
  return key;
}

void convert_drive_key(mdsetname_t *sp, side_t side, mddb_recid_t selfid, mddrivename_t *dnp) {
  std::string old = dnp->cname;
  std::string did = did_name(dnp);
  if (!did.empty() && (dnp->rname == nullptr || did != dnp->rname) && side != MD_SIDEWILD) {
    mdkey_t key = enter_side_names(sp, did);
    md_set_record *sr = nullptr;
    md_drive_record *dr = key != MD_NOKEY ? drive_record(sp->setno, selfid, &sr) : nullptr;
    if (dr != nullptr) {
      note(tr("      %s --> %s (key %d)\n"), old.c_str(), did.c_str(), static_cast<int>(key));
      dr->dr_key = key;
      md_error_t status = mdnullerror;
      commitset(sr, 1, &status);
      if (!mdisok(&status)) print_error(&status, "");
    }
  }
  refresh_set_daemon();
}

}  // namespace

void convert_drives(mdsetname_t *sp) {
  md_error_t status = mdnullerror;
  md_set_record *sr = metad_getsetbynum(sp->setno, &status);
  if (sr == nullptr) {
    mdclrerror(&status);
    return;
  }
  side_t side = getmyside(sp, &status);
  mdclrerror(&status);
  if (side == MD_SIDEWILD) {
    std::printf(tr("No side number for set %s\n"), sp->setname);
    return;
  }
  bool owned = s_ownset(sp->setno, &status) == MD_SETOWNER_YES;
  mdclrerror(&status);

  // Moving replicas refreshes the cached records: walk the ids, not the chain.
  struct Drive {
    mddb_recid_t selfid, nextrec;
    mdkey_t key;
  };
  std::vector<Drive> drives;
  for (md_drive_record *dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next)
    drives.push_back({dr->dr_selfid, dr->dr_nextrec, dr->dr_key});
  for (const Drive &d : drives) {
    note(tr("... DriveRec %d, dr_key %d, dr_nextrec %d\n"), static_cast<int>(d.selfid), static_cast<int>(d.key),
         static_cast<int>(d.nextrec));
    mddrivename_t *dnp = metadrivename_withdrkey(sp, side, d.key, 0, &status);
    mdclrerror(&status);
    if (dnp == nullptr) {
      std::printf(tr("No drivename for key 0x%x\n"), static_cast<unsigned>(d.key));
      continue;
    }
    convert_drive_key(sp, side, d.selfid, dnp);
    if (owned) move_replica(sp, dnp);
  }
  if (!owned) {
    note("%s", tr("    Releasing set as needed\n"));
    (void)halt_set(sp, &status);
    mdclrerror(&status);
  }
  if ((sr = metad_getsetbynum(sp->setno, &status)) != nullptr) {
    for (side_t i = 0; i < MD_MAX_SIDES; ++i)
      if (sr->sr_nodes[i][0] != '\0') plxkx_cm_nm2nid(sr->sr_nodes[i]);
    commitset(sr, 1, &status);
    if (!mdisok(&status)) print_error(&status, "");
  }
  mdclrerror(&status);
  if (owned) update_mediators(sp);
}

}  // namespace globalize
