// Set names and set descriptors: the set name cache (one record per set per
// process, in order of creation, living until the whole cache is flushed),
// the lookups from name to number and back through this node's set daemon,
// the descriptors and drive lists built from set records, and the search
// for the set that holds a drive.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cluster_framework.h>
#include "meta_base.h"
#include "meta_sets.h"

namespace {

// Resolves disk sets to cached records and answers questions about them: the descriptor, drives,
// ownership, this node's side and the set holding a drive. Lookups search this list first and
// append a record on a miss; a descriptor hangs off its record and a drive list off the
// descriptor, each built on first use. Returned pointers therefore belong to the cache and become
// invalid when metaflushsetname or metaflushsetnames frees them.
mdsetnamelist_t *setlistp = nullptr;

// Does not look for an existing record, so callers search the list first. The name is copied,
// which lets them free the set record it came from.
mdsetname_t *append_setname(set_t setno, const char *sname) {
  auto *sp = static_cast<mdsetname_t *>(Zalloc(sizeof(mdsetname_t)));
  sp->setname = sname != nullptr ? Strdup(sname) : nullptr;
  sp->setno = setno;
  sp->setdesc = nullptr;
  sp->lockfd = -2;
  auto *elem = static_cast<mdsetnamelist_t *>(Zalloc(sizeof(mdsetnamelist_t)));
  elem->sp = sp;
  mdsetnamelist_t **tail = &setlistp;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = elem;
  return sp;
}

// Records without a name are passed over; sname itself must not be null.
mdsetname_t *find_by_name(const char *sname) {
  for (mdsetnamelist_t *p = setlistp; p != nullptr; p = p->next)
    if (p->sp->setname != nullptr && std::strcmp(p->sp->setname, sname) == 0) return p->sp;
  return nullptr;
}

mdsetname_t *find_by_number(set_t setno) {
  for (mdsetnamelist_t *p = setlistp; p != nullptr; p = p->next)
    if (p->sp->setno == setno) return p->sp;
  return nullptr;
}

int no_such_setname(const char *sname, md_error_t *ep) {
  std::string name = std::string("setname \"") + sname + "\"";
  return mderror(ep, MDE_NO_SET, name.c_str());
}

int no_such_setno(set_t setno, md_error_t *ep) {
  std::string name = "setno " + std::to_string(static_cast<unsigned long>(setno));
  return mderror(ep, MDE_NO_SET, name.c_str());
}

// The number of the set named sname, from this node's set daemon. A daemon
// whose program is not registered knows no set.
int setno_of_name(const char *sname, set_t *setnop, md_error_t *ep) {
  // The empty name is the local set, number 0, and is answered without the daemon.
  if (*sname == '\0') {
    *setnop = 0;
    return 0;
  }
  md_set_record *sr = getsetbyname(sname, ep);
  if (sr == nullptr) {
    // Both errors are replaced by MDE_NO_SET carrying the name, so callers skipping absent sets
    // need to test for one code only.
    if (mdiserror(ep, MDEC_VOID, MDE_NO_SET) || mdiserror(ep, MDEC_RPC, RPC_PROGNOTREGISTERED))
      return no_such_setname(sname, ep);
    return -1;
  }
  *setnop = sr->sr_setno;
  free_sr(sr);
  return 0;
}

// Cuts a long name and always terminates it: with size 4, "abcdef" becomes "abc". A size of 0
// would wrap around in size - 1, so the buffer must hold at least one byte.
void copy_name(char *to, const char *from, size_t size) {
  std::strncpy(to, from, size - 1);
  to[size - 1] = '\0';
}

// The drive list of a set, one element per drive record in chain order,
// each drive named as host sideno names it. With flags 0x2 the set record
// comes from the local replicas and the side from this node's place in it.
md_drive_desc *build_drivedesc(mdsetname_t *sp, side_t sideno, int flags, md_error_t *ep) {
  bool local = (flags & 0x2) != 0;
  md_set_record *sr = local ? metad_getsetbynum(sp->setno, ep) : getsetbyname(sp->setname, ep);
  if (sr == nullptr) return nullptr;
  if (local) {
    // The caller's side is replaced here, which is why meta_is_drive_in_thisset can pass
    // MD_SIDEWILD.
    sideno = getnodeside(mynode(), sr->sr_nodes);
    sp = metafakesetname(sr->sr_setno, sr->sr_setname);
  }
  md_drive_desc *list = nullptr;
  for (md_drive_record *dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next) {
    mddrivename_t *dnp = metadrivename_withdrkey(sp, sideno, dr->dr_key, flags, ep);
    if (dnp == nullptr) {
      // One drive that cannot be named fails the whole list, so a caller gets every drive or none.
      metafreedrivedesc(&list);
      // Only a record obtained through getsetbyname is released; the one from metad_getsetbynum is
      // left alone.
      if (!local) free_sr(sr);
      return nullptr;
    }
    md_timeval32_t ctime = dr->dr_ctime;
    metadrivedesc_append(&list, dnp, dr->dr_dbcnt, dr->dr_dbsize, &ctime, dr->dr_genid, dr->dr_flags);
  }
  if (!local) free_sr(sr);
  // Null here means a set without drives. Callers tell it from a failure by looking at ep.
  return list;
}

// The set name record of a set the local replicas hold, made without asking
// the daemon; none with MDE_NO_SET for a number they do not hold, so that no
// nameless record is left in the cache for it.
mdsetname_t *set_from_local_records(set_t setno, md_error_t *ep) {
  md_set_record *sr = metad_getsetbynum(setno, ep);
  return sr != nullptr ? metafakesetname(setno, sr->sr_setname) : nullptr;
}

// This node's numeric id in a cluster, or -1 outside one.
long this_node_id() {
  int id = 0;
  if (_cladm(KX_CLADM_CONFIG, KX_CLADM_NODEID, &id) != 0) return -1;
  return id;
}

}  // namespace

extern "C" {

md_set_record *getsetbyname(const char *setname, md_error_t *ep) {
  md_set_record *sr = nullptr;
  // The set is asked for by name, with -1 in place of a number; getsetbynum does the reverse with
  // a null name. A successful call that yields no record is turned into MDE_NO_SET. The caller
  // releases the result with free_sr.
  if (clnt_getset(mynode(), setname, static_cast<set_t>(-1), &sr, ep) != 0) return nullptr;
  if (sr == nullptr) no_such_setname(setname != nullptr ? setname : "", ep);
  return sr;
}

md_set_record *getsetbynum(set_t setno, md_error_t *ep) {
  md_set_record *sr = nullptr;
  if (clnt_getset(mynode(), nullptr, setno, &sr, ep) != 0) return nullptr;
  if (sr == nullptr) no_such_setno(setno, ep);
  return sr;
}

// The cluster plug-in asks for a set's name record without an error record.
mdsetname_t *metasetname(const char *sname, md_error_t *given) {
  md_error_or_scratch record(given);
  md_error_t *ep = record.get();
  mdclrerror(ep);
  if (sname == nullptr) {
    mderror(ep, MDE_NO_SET, nullptr);
    return nullptr;
  }
  // A cached name is answered without the daemon, so changes to the set's number go unnoticed
  // until the cache is flushed.
  if (mdsetname_t *sp = find_by_name(sname)) return sp;
  set_t setno = 0;
  if (setno_of_name(sname, &setno, ep) != 0) return nullptr;
  return append_setname(setno, sname);
}

mdsetname_t *metasetnosetname(set_t setno, md_error_t *ep) {
  mdclrerror(ep);
  if (mdsetname_t *sp = find_by_number(setno)) return sp;
  // Going through the empty name gives the local set a named record, which metaislocalset depends
  // on, and needs no daemon.
  if (setno == 0) return metasetname("", ep);
  md_set_record *sr = getsetbynum(setno, ep);
  if (sr == nullptr) return nullptr;
  // The record supplies only the name; metasetname then searches the cache by it and, on a miss,
  // asks the daemon again. The record must outlive that call because the name points into it.
  mdsetname_t *sp = metasetname(sr->sr_setname, ep);
  free_sr(sr);
  return sp;
}

// Takes the caller's word for the number and name and asks no daemon. A cached record gains the
// name only if it had none; an existing name is never replaced.
mdsetname_t *metafakesetname(set_t setno, const char *sname) {
  if (mdsetname_t *sp = find_by_number(setno)) {
    if (sp->setname == nullptr && sname != nullptr) sp->setname = Strdup(sname);
    return sp;
  }
  return append_setname(setno, sname);
}

md_set_desc *metaget_setdesc(mdsetname_t *sp, md_error_t *ep) {
  mdclrerror(ep);
  if (sp->setdesc != nullptr) return sp->setdesc;
  md_set_record *sr = nullptr;
  // The name is tried first and the number only if that yields nothing. Number 0 is not looked up
  // by number.
  if (sp->setname != nullptr) sr = getsetbyname(sp->setname, ep);
  if (sr == nullptr && sp->setno != 0) sr = getsetbynum(sp->setno, ep);
  if (sr == nullptr) return nullptr;
  // Zeroed memory leaves sd_drives null, which metaget_drivedesc_sideno reads as a list not built
  // yet.
  auto *sd = static_cast<md_set_desc *>(Zalloc(sizeof(md_set_desc)));
  sd->sd_ctime = sr->sr_ctime;
  sd->sd_genid = sr->sr_genid;
  sd->sd_setno = sr->sr_setno;
  sd->sd_flags = sr->sr_flags;
  for (int i = 0; i < MD_MAX_SIDES; ++i) copy_name(sd->sd_nodes[i], sr->sr_nodes[i], sizeof sd->sd_nodes[i]);
  sd->sd_med = sr->sr_med;
  sp->setdesc = sd;
  free_sr(sr);
  return sd;
}

// Drops the descriptor and its drive list but keeps the name record, so the next metaget_setdesc
// reads the set afresh. The list goes first because its only pointer is inside the descriptor.
mdsetname_t *metaflushsetname(mdsetname_t *sp) {
  if (sp == nullptr || sp->setdesc == nullptr) return sp;
  metafreedrivedesc(&sp->setdesc->sd_drives);
  Free(sp->setdesc);
  sp->setdesc = nullptr;
  return sp;
}

void metaflushsetnames(void) {
  while (setlistp != nullptr) {
    mdsetnamelist_t *p = setlistp;
    // The head is unlinked before its memory is freed, since next is read from the element itself.
    setlistp = p->next;
    metaflushsetname(p->sp);
    Free(p->sp->setname);
    Free(p->sp);
    Free(p);
  }
}

// The name decides, not the number: a nameless record with number 0 does not count as local.
int metaislocalset(mdsetname_t *sp) { return sp != nullptr && sp->setname != nullptr && sp->setname[0] == '\0'; }

// Null equals only null. When both records have names, the names alone decide and the numbers are
// not compared.
int metaissameset(mdsetname_t *sp1, mdsetname_t *sp2) {
  if (sp1 == nullptr || sp2 == nullptr) return sp1 == sp2;
  // A record made without a name is told apart by its number.
  if (sp1->setname == nullptr || sp2->setname == nullptr) return sp1->setno == sp2->setno;
  return std::strcmp(sp1->setname, sp2->setname) == 0;
}

mdsetname_t *metagetset(mdname_t *np, int bypass_daemon, md_error_t *ep) {
  mdclrerror(ep);
  // A metadevice carries its set number in its minor number, so no drive search is needed.
  if (metaismeta(np)) return metasetnosetname(MD_MIN2SET(MD_DEV_MINOR(np->dev)), ep);
  mdsetname_t *sp = nullptr;
  if (meta_is_drive_in_anyset(np->drivenamep, &sp, bypass_daemon, ep) != 0) return nullptr;
  if (sp != nullptr) return sp;
  // A drive found in no other set is taken to belong to the local set.
  return metasetnosetname(0, ep);
}

// Returns 1 when the drive is in the set, 0 when not and -1 on error. Drives are matched by cname,
// and a null cname matches nothing.
int meta_is_drive_in_thisset(mdsetname_t *sp, mddrivename_t *dnp, int bypass_daemon, md_error_t *ep) {
  mdclrerror(ep);
  // Without the daemon the list is built from the local replicas, uncached.
  md_drive_desc *list = bypass_daemon ? build_drivedesc(sp, MD_SIDEWILD, 0x3, ep) : metaget_drivedesc(sp, 1, ep);
  // An empty set also gives a null list, so only an error in ep makes this a failure.
  if (list == nullptr && !mdisok(ep)) return -1;
  int found = 0;
  for (md_drive_desc *dd = list; dd != nullptr && !found; dd = dd->dd_next) {
    const char *cname = dd->dd_drive->cname;
    found = cname != nullptr && dnp->cname != nullptr && std::strcmp(cname, dnp->cname) == 0;
  }
  // The list built from the replicas belongs to this call; the other one stays cached in the
  // descriptor and must not be freed here.
  if (bypass_daemon) metafreedrivedesc(&list);
  return found;
}

// Returns 0 whether or not a set holds the drive; *spp tells which, staying null when none does.
int meta_is_drive_in_anyset(mddrivename_t *dnp, mdsetname_t **spp, int bypass_daemon, md_error_t *ep) {
  mdclrerror(ep);
  *spp = nullptr;
  set_t max_sets = get_max_sets(ep);
  if (max_sets == 0) return -1;
  // Set 0, the local one, is left out and the limit is exclusive: with max_sets 4, sets 1, 2 and 3
  // are searched.
  for (set_t setno = 1; setno < max_sets; ++setno) {
    mdsetname_t *sp = bypass_daemon ? set_from_local_records(setno, ep) : metasetnosetname(setno, ep);
    if (sp == nullptr) {
      if (mdiserror(ep, MDEC_MDDB, MDE_DB_NONE)) break;  // no replicas here: no set either
      if (!mdiserror(ep, MDEC_VOID, MDE_NO_SET)) return -1;
      mdclrerror(ep);
      continue;
    }
    int in = meta_is_drive_in_thisset(sp, dnp, bypass_daemon, ep);
    // A set can be known by name yet have no record by the time its drives are read; it is skipped
    // like an absent one.
    if (in < 0 && mdiserror(ep, MDEC_VOID, MDE_NO_SET)) {
      mdclrerror(ep);
      continue;
    }
    if (in < 0) return -1;
    if (in == 1) {
      *spp = sp;
      return 0;
    }
  }
  // Clears the MDE_DB_NONE left by the break above, as having no replicas is not an error here.
  mdclrerror(ep);
  return 0;
}

md_drive_desc *metaget_drivedesc_sideno(mdsetname_t *sp, side_t sideno, int flags, md_error_t *ep) {
  md_set_desc *sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return nullptr;
  // A cached list is returned whatever sideno and flags ask for. A null list is not remembered, so
  // a set without drives is read again on each call.
  if (sd->sd_drives != nullptr) return sd->sd_drives;
  sd->sd_drives = build_drivedesc(sp, sideno, flags, ep);
  return sd->sd_drives;
}

md_drive_desc *metaget_drivedesc(mdsetname_t *sp, int flags, md_error_t *ep) {
  side_t side = getmyside(sp, ep);
  if (side == MD_SIDEWILD) return nullptr;
  return metaget_drivedesc_sideno(sp, side, flags, ep);
}

// The list is not stored in the descriptor, so the caller frees it. Replica count and size are 0,
// and time and generation come from the set.
md_drive_desc *metaget_drivedesc_fromnamelist(mdsetname_t *sp, mdnamelist_t *nlp, md_error_t *ep) {
  md_set_desc *sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return nullptr;
  md_drive_desc *list = nullptr;
  for (mdnamelist_t *p = nlp; p != nullptr; p = p->next)
    metadrivedesc_append(&list, p->namep->drivenamep, 0, 0, &sd->sd_ctime, sd->sd_genid, DR_STATE_ADDING);
  return list;
}

// Frees the list elements but not the drive names they point to, and nulls the caller's pointer.
void metafreedrivedesc(md_drive_desc **ddpp) {
  md_drive_desc *dd = *ddpp;
  while (dd != nullptr) {
    md_drive_desc *next = dd->dd_next;
    Free(dd);
    dd = next;
  }
  *ddpp = nullptr;
}

int metaget_setownership(mdsetname_t *sp, md_error_t *ep) {
  md_set_desc *sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return -1;
  // Cleared before asking, so a failed query leaves no earlier ownership behind.
  for (int &owned : sd->sd_owned) owned = 0;
  int own = 0;
  if (clnt_ownset(mynode(), sp, &own, ep) != 0) return -1;
  if (own) {
    // Failing to find this node's side goes to a private error record: the call still succeeds,
    // with no side marked as owned.
    md_error_t e = mdnullerror;
    side_t side = getmyside(sp, &e);
    mdclrerror(&e);
    if (side < MD_MAX_SIDES) sd->sd_owned[side] = 1;
  }
  return 0;
}

int strinlst(const char *str, int cnt, char *const *lst) {
  for (int i = 0; i < cnt; ++i)
    if (lst[i] != nullptr && std::strcmp(lst[i], str) == 0) return 1;
  return 0;
}

// Compares all slots with the node's name first, and only then with its cluster id, for sets whose
// slots hold ids instead of names.
side_t getnodeside(const char *node, const md_node_nm_arr_t hostnames) {
  for (side_t i = 0; i < MD_MAX_SIDES; ++i)
    if (hostnames[i][0] != '\0' && std::strcmp(hostnames[i], node) == 0) return i;
  long id = this_node_id();
  if (id < 0) return MD_SIDEWILD;
  for (side_t i = 0; i < MD_MAX_SIDES; ++i) {
    const char *slot = hostnames[i];
    // strtol would accept leading blanks and signs, so the slot must start with a digit. With id
    // 3, "3" matches while "-3", "3a" and an empty slot do not.
    if (*slot < '0' || *slot > '9') continue;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(slot, &end, 10);
    if (errno == 0 && *end == '\0' && v == id) return i;
  }
  return MD_SIDEWILD;
}

side_t getmyside(mdsetname_t *sp, md_error_t *ep) {
  mdclrerror(ep);
  // The local set has one side, 0, and needs no descriptor.
  if (sp->setno == 0) return 0;
  md_set_desc *sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return MD_SIDEWILD;
  side_t side = getnodeside(mynode(), sd->sd_nodes);
  if (side == MD_SIDEWILD) mddserror(ep, MDE_DS_NO_SIDE, sp->setno, mynode(), nullptr, mynode());
  return side;
}

// The driver is asked until it gives a non-zero answer, which is then kept for the life of the
// process. 0 means failure, and a failure is not remembered.
set_t get_max_sets(md_error_t *ep) {
  static set_t max_sets = 0;
  if (max_sets == 0) {
    md_i_max_sets_t n = 0;
    if (metaioctl(MD_IOC_MAX_SETS, &n, ep, ADMSPECIAL) != 0) return 0;
    max_sets = n;
  }
  return max_sets;
}

// Works like get_max_sets: 0 reports failure and leaves the next call to ask again.
int get_max_meds(md_error_t *ep) {
  static int max_meds = 0;
  if (max_meds == 0) {
    md_i_max_meds_t n = 0;
    if (metaioctl(MD_IOC_MAX_MEDS, &n, ep, ADMSPECIAL) != 0) return 0;
    max_meds = static_cast<int>(n);
  }
  return max_meds;
}

}  // extern "C"
