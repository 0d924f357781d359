// Set and drive records: their stored images, the driver's user-record
// requests, the record cache and its filling (snarfing), committing a set
// with its drives, the set daemon's start-up validation, and deleting a set.
#include <libintl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <cluster_framework.h>
#include "meta_base.h"
#include "meta_notify.h"
#include "meta_sets.h"
#include "plxkx_binding.h"

namespace {

// The cache: set records in the order read, each owning its drive records.
md_set_record *setrecords = nullptr;
// 0: nothing read; 1: reading under way; 2: cache filled; 3: cache validated. set_snarf does
// nothing unless this is 0, and the flushes put it back to 0.
int snarf_state = 0;
// Ids of live records and of records to delete, for one daemon snarf.
std::vector<mddb_recid_t> seen_ids;
// Filled during the reading but acted on only at the end of a successful snarf; snarf_abort
// empties it without deleting anything.
std::vector<mddb_recid_t> delete_ids;

// ---- Stored images ----

template <typename T>
void put(unsigned char *image, size_t off, const T &v) {
  // Copied bytewise, so an offset need not suit the alignment of T. There is no bound here: the
  // image must reach at least off + sizeof v.
  std::memcpy(image + off, &v, sizeof v);
}

// Reads a member of an image that may end before it (then it stays zero).
template <typename T>
void get(const unsigned char *image, size_t size, size_t off, T &v) {
  // A member is taken whole or not at all: a 602-byte image leaves the four-byte value at offset
  // 600 untouched.
  if (off + sizeof v <= size) std::memcpy(&v, image + off, sizeof v);
}

// A name from a stored fixed field, always terminated inside the field.
void get_name(const unsigned char *image, size_t size, size_t off, char *field, size_t len) {
  // A field the image holds only in part is skipped entirely, so the caller's zeroed field reads
  // as an empty name.
  if (off + len > size) return;
  std::memcpy(field, image + off, len);
  field[len - 1] = '\0';
}

// Offsets of the stored set record.
constexpr size_t SR_REVISION = 0, SR_FLAGS = 4, SR_SELFID = 8, SR_SETNO = 16, SR_SETNAME = 20,
                 SR_CTIME = 72, SR_GENID = 80, SR_NODES = 84, SR_DRIVEREC = 600, SR_MHIARGS = 604,
                 SR_MED = 620;
// One mediator host: a four-byte address count, then its fixed-size address names.
constexpr size_t MED_HOST_SIZE = 4 + MAX_HOST_ADDRS * MD_MAX_NODENAME;
// Offsets of the stored drive record.
constexpr size_t DR_REVISION = 0, DR_FLAGS = 4, DR_SELFID = 8, DR_CTIME = 12, DR_GENID = 20,
                 DR_NEXTREC = 28, DR_DBCNT = 32, DR_DBSIZE = 36, DR_KEY = 40;
// The mediator list is the tail of the set record; changing its size or start without the record
// size stops the build.
static_assert(SR_MED + 4 + MED_MAX_HOSTS * MED_HOST_SIZE == MD_SET_RECORD_SIZE);

// ---- Driver requests ----

mddb_userreq_t new_request(mddb_usercmd_t cmd, mddb_userrec_t subtype, mddb_recid_t recid) {
  // The defaults suit user records in set 0; get_db_rec overrides the set and type when asked for
  // others.
  mddb_userreq_t req;
  std::memset(&req, 0, sizeof req);
  req.ur_mde = mdnullerror;
  req.ur_cmd = cmd;
  req.ur_setno = 0;
  req.ur_type = MDDB_TYPE_USER;
  req.ur_type2 = subtype;
  req.ur_recid = recid;
  return req;
}

// Sends one record request; 0, or -1 with the driver's error moved to ep.
int send(mddb_userreq_t &req, md_error_t *ep) {
  if (metaioctl(MD_DB_RECORD_REQ, &req, &req.ur_mde, nullptr) != 0) return mdstealerror(ep, &req.ur_mde);
  return 0;
}

// Hands over the bytes of one record. Callers follow with commit_ids, so that records that belong
// together go into one commit.
int setdata(mddb_userrec_t subtype, mddb_recid_t recid, const void *data, u_int size, md_error_t *ep) {
  mddb_userreq_t req = new_request(DB_REC_SETDATA, subtype, recid);
  req.ur_size = size;
  req.ur_data = reinterpret_cast<uintptr_t>(data);
  return send(req, ep);
}

// The list must end in a 0 id, which is counted in the size: a set with two drives sends four ids.
int commit_ids(const std::vector<mddb_recid_t> &ids_closed, md_error_t *ep) {
  mddb_userreq_t req = new_request(DB_REC_COMMIT, MDDB_REC_ANY, 0);
  req.ur_size = static_cast<u_int>(ids_closed.size() * sizeof(mddb_recid_t));
  req.ur_data = reinterpret_cast<uintptr_t>(ids_closed.data());
  return send(req, ep);
}

int delete_record(mddb_userrec_t subtype, mddb_recid_t recid, md_error_t *ep) {
  mddb_userreq_t req = new_request(DB_REC_DELETE, subtype, recid);
  return send(req, ep);
}

// Frees the record bytes along with the request, so anything needed from either must be copied
// first.
void free_request(mddb_userreq_t *req) {
  if (req == nullptr) return;
  Free(reinterpret_cast<void *>(static_cast<uintptr_t>(req->ur_data)));
  Free(req);
}

unsigned char *request_data(const mddb_userreq_t *req) {
  return reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(req->ur_data));
}

// Brings a set record of an older, shorter revision to full size. Inside the
// daemon the record is replaced in the replicas by a full-size record under
// a new id; the old one is marked converted and deleted later.
int full_size_set_record(mddb_userreq_t *req, md_error_t *ep) {
  if (req->ur_size >= MD_SET_RECORD_SIZE) return 0;
  unsigned char *old = request_data(req);
  u_int old_size = req->ur_size;
  // Outside the daemon only the copy in memory grows; the stored record keeps its size and id.
  if (!md_in_daemon) {
    auto *grown = static_cast<unsigned char *>(Zalloc(MD_SET_RECORD_SIZE));
    std::memcpy(grown, old, old_size);
    Free(old);
    req->ur_data = reinterpret_cast<uintptr_t>(grown);
    req->ur_size = MD_SET_RECORD_SIZE;
    return 0;
  }
  u_int flags = 0;
  get(old, old_size, SR_FLAGS, flags);
  // Converted earlier and waiting to be deleted: set_snarf recognises the flag and does not cache
  // it.
  if (flags & SR_CONVERTED) return 0;
  flags |= SR_CONVERTED;
  if (old_size >= SR_FLAGS + sizeof flags) put(old, SR_FLAGS, flags);
  if (setdata(MDDB_REC_SET, req->ur_recid, old, old_size, ep) != 0) return -1;
  mddb_userreq_t create = new_request(DB_REC_CREATE, MDDB_REC_SET, 0);
  create.ur_size = MD_SET_RECORD_SIZE;
  if (send(create, ep) != 0) return -1;
  mddb_recid_t new_id = create.ur_recid;
  auto *full = static_cast<unsigned char *>(Zalloc(MD_SET_RECORD_SIZE));
  std::memcpy(full, old, old_size);
  // The mark must not travel into the new record, or set_snarf would skip it as an old one.
  flags &= ~SR_CONVERTED;
  put(full, SR_FLAGS, flags);
  // The image carries its own id, which has to follow the move to the new record.
  put(full, SR_SELFID, new_id);
  // Old and new record are committed in one request, so the mark on the one goes with the contents
  // of the other. Until then full belongs to this function and is freed here on failure.
  if (setdata(MDDB_REC_SET, new_id, full, MD_SET_RECORD_SIZE, ep) != 0 ||
      commit_ids({req->ur_recid, new_id, 0}, ep) != 0) {
    Free(full);
    return -1;
  }
  delete_ids.push_back(req->ur_recid);
  Free(old);
  req->ur_data = reinterpret_cast<uintptr_t>(full);
  req->ur_size = MD_SET_RECORD_SIZE;
  // The caller sees the new id from here on, while get_db_rec has already stored the old one as
  // the walk's position.
  req->ur_recid = new_id;
  return 0;
}

bool listed(const std::vector<mddb_recid_t> &ids, mddb_recid_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

md_set_record *cached_by_selfid(mddb_recid_t id) {
  for (md_set_record *sr = setrecords; sr != nullptr; sr = sr->sr_next)
    if (sr->sr_selfid == id) return sr;
  return nullptr;
}

void free_drives(md_drive_record *dr) {
  while (dr != nullptr) {
    // The link is read before the record holding it is freed.
    md_drive_record *next = dr->dr_next;
    Free(dr);
    dr = next;
  }
}

// The record must already be unlinked from the cache, as this does not touch the list.
void free_setrecord(md_set_record *sr) {
  free_drives(sr->sr_drivechain);
  Free(sr);
}

// Within a cluster the stored host slots hold node ids; in memory, names.
// A program that has not bound the cluster plug-in keeps them as they are.
void host_names(md_set_record *sr) {
  if (plxkx_cm_sr_nid2nm != nullptr) (void)plxkx_cm_sr_nid2nm(sr);
}

void node_ids(md_set_record *sr) {
  if (plxkx_cm_sr_nm2nid != nullptr) (void)plxkx_cm_sr_nm2nid(sr);
}

// ENOENT is how the driver reports a missing record and also the end of a walk, so the readers
// here clear it instead of failing.
bool is_enoent(const md_error_t *ep) { return mdiserror(ep, MDEC_SYS, ENOENT); }

// Reads the drive chain of a newly cached set record. 0, or -1 with ep
// filled; a link to a missing record (or one that loops back into the
// chain) is cut, and the cut chain stored.
int snarf_drives(md_set_record *sr, md_error_t *ep) {
  // Points at the stored id being followed: first the set's sr_driverec, then the dr_nextrec of
  // the last drive read. Writing 0 through it ends the chain there.
  mddb_recid_t *link = &sr->sr_driverec;
  std::vector<mddb_recid_t> chain;
  bool cut = false;
  while (*link != 0) {
    // With a chain 5, 7, 5 the second 5 is already listed, so the dr_nextrec of record 7 becomes
    // 0.
    if (listed(chain, *link)) {
      *link = 0;
      cut = true;
      break;
    }
    mddb_userreq_t *req = get_db_rec(UR_GET_BY_ID, 0, MDDB_TYPE_USER, MDDB_REC_DRIVE, link, ep);
    // When the record cannot be read, get_db_rec has already zeroed *link, which is the cut; ep
    // decides below whether it is stored.
    if (req == nullptr) break;
    // A short record reads as zero beyond its end.
    unsigned char image[MD_DRIVE_RECORD_SIZE] = {};
    // dr_from_image reads a full-size image, so a short record goes through this zeroed buffer,
    // and a longer one is clipped to it.
    std::memcpy(image, request_data(req), std::min<size_t>(req->ur_size, sizeof image));
    auto *dr = static_cast<md_drive_record *>(Zalloc(sizeof(md_drive_record)));
    dr_from_image(image, dr);
    dr->dr_next = nullptr;
    chain.push_back(req->ur_recid);
    if (md_in_daemon) seen_ids.push_back(req->ur_recid);
    free_request(req);
    dr_cache_add(sr, dr);
    link = &dr->dr_nextrec;
  }
  if (!mdisok(ep)) {
    if (!is_enoent(ep)) return -1;
    mdclrerror(ep);
    cut = true;
  }
  if (cut) {
    // Stored without a new generation: this is a repair, not a change to the set.
    commitset(sr, 0, ep);
    if (!mdisok(ep)) return -1;
  }
  return 0;
}

// Orphans: set and drive records no cached set reaches go on the delete list.
int sweep_orphans(md_error_t *ep) {
  // Starting from 0 yields the first record; get_db_rec moves the id on at each call.
  mddb_recid_t recid = 0;
  for (;;) {
    mddb_userreq_t *req = get_db_rec(UR_GET_NEXT, 0, MDDB_TYPE_USER, MDDB_REC_ANY, &recid, ep);
    if (req == nullptr) break;
    u_int subtype;
    std::memcpy(&subtype, &req->ur_type2, sizeof subtype);
    // Only set and drive records are judged; user records of other subtypes are left alone.
    // seen_ids must be complete by now, or live records would be listed here.
    if ((subtype == MDDB_REC_SET || subtype == MDDB_REC_DRIVE) && !listed(seen_ids, req->ur_recid) &&
        !listed(delete_ids, req->ur_recid))
      delete_ids.push_back(req->ur_recid);
    free_request(req);
  }
  if (!mdisok(ep)) {
    if (!is_enoent(ep)) return -1;
    mdclrerror(ep);
  }
  return 0;
}

// Puts everything back to the unread state, so that the next set_snarf starts over. The fixed -1
// lets callers return its result directly.
int snarf_abort() {
  seen_ids.clear();
  delete_ids.clear();
  sr_cache_flush(1);
  snarf_state = 0;
  return -1;
}

// This node's numeric id in a cluster, or -1 outside one.
long this_node_id() {
  int id = 0;
  if (_cladm(KX_CLADM_CONFIG, KX_CLADM_NODEID, &id) != 0) return -1;
  return id;
}

// A host slot read as a decimal node id, or -1 when it is not one.
long slot_node_id(const char *slot) {
  // strtol would accept leading blanks and a sign; only a digit may start an id.
  if (*slot < '0' || *slot > '9') return -1;
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(slot, &end, 10);
  // The whole slot must be a number: "12" gives 12, but a host name such as "3abc" gives -1.
  if (errno != 0 || *end != '\0') return -1;
  return v;
}

// The name of key on one side of the local set: 1 present, 0 missing
// (the driver answers ENOENT), -1 any other failure (ep filled).
int name_on_side(side_t side, mdkey_t key, md_error_t *ep) {
  // A key of 0 names nothing, so it counts as missing without asking the driver.
  if (key == 0) return 0;
  static char buf[MD_NM_NAMEBUF];
  mdnm_params_t p;
  std::memset(&p, 0, sizeof p);
  p.mde = mdnullerror;
  p.setno = 0;
  p.side = side;
  p.key = key;
  p.devname = reinterpret_cast<uintptr_t>(buf);
  p.devname_len = sizeof buf;
  if (metaioctl(MD_IOC_GET_NAME, &p, &p.mde, nullptr) == 0) return 1;
  mdstealerror(ep, &p.mde);
  if (is_enoent(ep)) {
    mdclrerror(ep);
    return 0;
  }
  return -1;
}

// Removes a drive record at validation: from the replicas and the cache.
void drop_drive(md_set_record *sr, md_drive_record *dr) {
  md_error_t e = mdnullerror;
  (void)s_ownset(sr->sr_setno, &e);
  mdclrerror(&e);
  delete_record(MDDB_REC_DRIVE, dr->dr_selfid, &e);
  mdclrerror(&e);
  // Unlinked even if the delete failed: once the caller commits the shortened chain, such a record
  // is an orphan for sweep_orphans to find at the next daemon snarf.
  dr_cache_del(sr, dr->dr_selfid);
}

// Settles what an interrupted operation left behind. Drives still being added go, as do drives
// that lack a name on the side of any host in the set; the rest end up as DR_STATE_OK.
void validate_drives(md_set_record *sr) {
  int changes = 0;
  md_error_t e = mdnullerror;
  for (md_drive_record *dr = sr->sr_drivechain, *next = nullptr; dr != nullptr; dr = next) {
    // Taken now because drop_drive frees dr.
    next = dr->dr_next;
    if (dr->dr_flags & DR_STATE_ADDING) {
      drop_drive(sr, dr);
      ++changes;
      continue;
    }
    bool missing = false;
    for (side_t i = 0; i < MD_MAX_SIDES && !missing; ++i) {
      if (sr->sr_nodes[i][0] == '\0') continue;
      // The names for host slot i are kept under side i + 1, so slot 0 is looked up on side 1.
      int has = name_on_side(i + 1, dr->dr_key, &e);
      if (has < 0) {
        // The name space cannot be read: leave this set as it is.
        mdclrerror(&e);
        return;
      }
      missing = has == 0;
    }
    if (missing) {
      drop_drive(sr, dr);
      ++changes;
      continue;
    }
    // A drive whose deletion never finished still has its record and all its names, so it becomes
    // a normal member again.
    if (!(dr->dr_flags & DR_STATE_OK)) {
      dr->dr_flags = DR_STATE_OK;
      ++changes;
    }
  }
  // One commit covers all the changes to the set, and the generation stays as it was.
  if (changes != 0) {
    commitset(sr, 0, &e);
    mdclrerror(&e);
  }
}

// Removes name-space entries of the drive sides that no drive record uses.
void sweep_names() {
  // Every side and key pair still needed: a set with two hosts and three drives gives six. The
  // cache has to hold all sets at this point, since a name missing from this list is removed.
  std::vector<std::pair<side_t, mdkey_t>> used;
  for (md_set_record *sr = setrecords; sr != nullptr; sr = sr->sr_next)
    for (md_drive_record *dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next)
      for (side_t i = 0; i < MD_MAX_SIDES; ++i)
        if (sr->sr_nodes[i][0] != '\0') used.emplace_back(i + 1, dr->dr_key);
  for (side_t side = 1; side <= MD_MAX_SIDES; ++side) {
    mdkey_t key = 0;
    for (;;) {
      mdnm_params_t p;
      std::memset(&p, 0, sizeof p);
      p.mde = mdnullerror;
      p.setno = 0;
      p.side = side;
      p.key = key;
      // Keys must rise strictly; an answer that does not move forward ends the side, so the walk
      // cannot go on for ever.
      if (metaioctl(MD_IOC_NEXT_KEY, &p, &p.mde, nullptr) != 0 || p.key == 0 || p.key <= key) {
        mdclrerror(&p.mde);
        break;
      }
      // The position moves on before the name is removed, so the walk continues behind a removed
      // key.
      key = p.key;
      if (std::find(used.begin(), used.end(), std::make_pair(side, key)) != used.end()) continue;
      mdnm_params_t r;
      std::memset(&r, 0, sizeof r);
      r.mde = mdnullerror;
      r.setno = 0;
      r.side = side;
      r.key = key;
      (void)metaioctl(MD_IOC_REMOVE_NAME, &r, &r.mde, nullptr);
      // A name that cannot be removed is passed over and the sweep continues.
      mdclrerror(&r.mde);
    }
  }
}

std::string setname_text(const char *name) { return std::string("setname \"") + name + "\""; }

std::string setno_text(set_t setno) { return "setno " + std::to_string(static_cast<unsigned long>(setno)); }

}  // namespace

extern "C" {

int meta_create_user_record(mddb_userrec_t subtype, u_int size, mddb_recid_t *idp, md_error_t *ep) {
  mddb_userreq_t req = new_request(DB_REC_CREATE, subtype, 0);
  req.ur_size = size;
  // On failure *idp is left as it was.
  if (send(req, ep) != 0) return -1;
  *idp = req.ur_recid;
  return 0;
}

int meta_delete_user_record(mddb_userrec_t subtype, mddb_recid_t recid, md_error_t *ep) {
  return delete_record(subtype, recid, ep);
}


void sr_to_image(const md_set_record *sr, unsigned char *image) {
  // The image must have room for MD_SET_RECORD_SIZE bytes. Zeroing it first matters because
  // commitset passes an uninitialised array and the fields do not cover every byte.
  std::memset(image, 0, MD_SET_RECORD_SIZE);
  put(image, SR_REVISION, sr->sr_revision);
  put(image, SR_FLAGS, sr->sr_flags);
  put(image, SR_SELFID, sr->sr_selfid);
  put(image, SR_SETNO, sr->sr_setno);
  std::memcpy(image + SR_SETNAME, sr->sr_setname, sizeof sr->sr_setname);
  put(image, SR_CTIME, sr->sr_ctime.tv_sec);
  put(image, SR_CTIME + 4, sr->sr_ctime.tv_usec);
  // Stored in four bytes whatever the width of the member in memory.
  put(image, SR_GENID, static_cast<uint32_t>(sr->sr_genid));
  // Copied as the slots stand: commitset has node_ids turn names into ids before it calls this.
  std::memcpy(image + SR_NODES, sr->sr_nodes, sizeof sr->sr_nodes);
  put(image, SR_DRIVEREC, sr->sr_driverec);
  put(image, SR_MHIARGS, sr->sr_mhiargs.mh_ff);
  put(image, SR_MHIARGS + 4, sr->sr_mhiargs.mh_tk.reinstate_resv_delay);
  put(image, SR_MHIARGS + 8, sr->sr_mhiargs.mh_tk.min_ownership_delay);
  put(image, SR_MHIARGS + 12, sr->sr_mhiargs.mh_tk.max_ownership_delay);
  put(image, SR_MED, sr->sr_med.n_cnt);
  for (int h = 0; h < MED_MAX_HOSTS; ++h) {
    // Host 0 has its count at 620 + 4 = 624 and its names from 628; each further host lies
    // MED_HOST_SIZE later.
    size_t off = SR_MED + 4 + h * MED_HOST_SIZE;
    put(image, off, sr->sr_med.n_lst[h].a_cnt);
    std::memcpy(image + off + 4, sr->sr_med.n_lst[h].a_nm, sizeof sr->sr_med.n_lst[h].a_nm);
  }
}

void sr_from_image(const unsigned char *image, size_t size, md_set_record *sr) {
  // Members that a shorter, older image does not reach keep this zero, and so do both list
  // pointers.
  std::memset(sr, 0, sizeof *sr);
  get(image, size, SR_REVISION, sr->sr_revision);
  get(image, size, SR_FLAGS, sr->sr_flags);
  get(image, size, SR_SELFID, sr->sr_selfid);
  get(image, size, SR_SETNO, sr->sr_setno);
  get_name(image, size, SR_SETNAME, sr->sr_setname, sizeof sr->sr_setname);
  get(image, size, SR_CTIME, sr->sr_ctime.tv_sec);
  get(image, size, SR_CTIME + 4, sr->sr_ctime.tv_usec);
  // Read through a four-byte variable, since the member may be wider than its stored form.
  uint32_t genid = 0;
  get(image, size, SR_GENID, genid);
  sr->sr_genid = genid;
  // Read slot by slot, so that each name is terminated within its own slot.
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    get_name(image, size, SR_NODES + i * MD_MAX_NODENAME, sr->sr_nodes[i], MD_MAX_NODENAME);
  get(image, size, SR_DRIVEREC, sr->sr_driverec);
  get(image, size, SR_MHIARGS, sr->sr_mhiargs.mh_ff);
  get(image, size, SR_MHIARGS + 4, sr->sr_mhiargs.mh_tk.reinstate_resv_delay);
  get(image, size, SR_MHIARGS + 8, sr->sr_mhiargs.mh_tk.min_ownership_delay);
  get(image, size, SR_MHIARGS + 12, sr->sr_mhiargs.mh_tk.max_ownership_delay);
  get(image, size, SR_MED, sr->sr_med.n_cnt);
  for (int h = 0; h < MED_MAX_HOSTS; ++h) {
    size_t off = SR_MED + 4 + h * MED_HOST_SIZE;
    get(image, size, off, sr->sr_med.n_lst[h].a_cnt);
    for (int a = 0; a < MAX_HOST_ADDRS; ++a)
      get_name(image, size, off + 4 + a * MD_MAX_NODENAME, sr->sr_med.n_lst[h].a_nm[a], MD_MAX_NODENAME);
  }
}

void dr_to_image(const md_drive_record *dr, unsigned char *image) {
  // As with the set record, the bytes between and after the fields are stored as zero.
  std::memset(image, 0, MD_DRIVE_RECORD_SIZE);
  put(image, DR_REVISION, dr->dr_revision);
  put(image, DR_FLAGS, dr->dr_flags);
  put(image, DR_SELFID, dr->dr_selfid);
  put(image, DR_CTIME, dr->dr_ctime.tv_sec);
  put(image, DR_CTIME + 4, dr->dr_ctime.tv_usec);
  put(image, DR_GENID, static_cast<uint32_t>(dr->dr_genid));
  put(image, DR_NEXTREC, dr->dr_nextrec);
  put(image, DR_DBCNT, dr->dr_dbcnt);
  put(image, DR_DBSIZE, dr->dr_dbsize);
  put(image, DR_KEY, dr->dr_key);
}

void dr_from_image(const unsigned char *image, md_drive_record *dr) {
  std::memset(dr, 0, sizeof *dr);
  // There is no size parameter: the image must be a full MD_DRIVE_RECORD_SIZE bytes, and
  // snarf_drives pads it to that.
  const size_t size = MD_DRIVE_RECORD_SIZE;
  get(image, size, DR_REVISION, dr->dr_revision);
  get(image, size, DR_FLAGS, dr->dr_flags);
  get(image, size, DR_SELFID, dr->dr_selfid);
  get(image, size, DR_CTIME, dr->dr_ctime.tv_sec);
  get(image, size, DR_CTIME + 4, dr->dr_ctime.tv_usec);
  uint32_t genid = 0;
  get(image, size, DR_GENID, genid);
  dr->dr_genid = genid;
  get(image, size, DR_NEXTREC, dr->dr_nextrec);
  get(image, size, DR_DBCNT, dr->dr_dbcnt);
  get(image, size, DR_DBSIZE, dr->dr_dbsize);
  get(image, size, DR_KEY, dr->dr_key);
}

mddb_userreq_t *get_db_rec(md_ur_get_cmd_t how, set_t setno, mddb_type_t type, mddb_userrec_t subtype,
                           mddb_recid_t *recidp, md_error_t *ep) {
  // Null with a clean ep means there was no record to read; null with ep filled is a failure. A
  // request returned belongs to the caller, who releases it with free_request.
  mdclrerror(ep);
  auto *req = static_cast<mddb_userreq_t *>(Zalloc(sizeof(mddb_userreq_t)));
  *req = new_request(DB_REC_NEXT, subtype, 0);
  req->ur_setno = setno;
  req->ur_type = type;
  if (how == UR_GET_NEXT) {
    // The driver replaces the id with that of the following record. If it refuses, *recidp keeps
    // its old value.
    req->ur_recid = *recidp;
    if (send(*req, ep) != 0) {
      Free(req);
      return nullptr;
    }
    *recidp = req->ur_recid;
  } else {
    req->ur_recid = *recidp;
  }
  // An id of 0 or less stands for no record, so ep stays clean.
  if (req->ur_recid <= 0) {
    Free(req);
    return nullptr;
  }
  // The data of the record: its size, then the bytes.
  req->ur_cmd = DB_REC_GETSIZE;
  if (send(*req, ep) == 0 && req->ur_size > 0) {
    req->ur_data = reinterpret_cast<uintptr_t>(Zalloc(req->ur_size));
    req->ur_cmd = DB_REC_GETDATA;
    if (send(*req, ep) == 0) {
      // This looks at the subtype asked for, not the one found: the MDDB_REC_ANY walk of
      // sweep_orphans converts nothing.
      if (type == MDDB_TYPE_USER && subtype == MDDB_REC_SET && full_size_set_record(req, ep) != 0) {
        free_request(req);
        return nullptr;
      }
      return req;
    }
  } else if (mdisok(ep)) {
    mdsyserror(ep, EIO, nullptr);  // a record without data
  }
  // The id is zeroed after this as well; snarf_drives depends on that to cut a link to a record
  // that is gone.
  free_request(req);
  *recidp = 0;
  return nullptr;
}

void *get_ur_rec(md_ur_get_cmd_t how, mddb_userrec_t subtype, mddb_recid_t *recidp, md_error_t *ep) {
  mddb_userreq_t *req = get_db_rec(how, 0, MDDB_TYPE_USER, subtype, recidp, ep);
  if (req == nullptr) return nullptr;
  void *data = request_data(req);
  // Only the request goes: the bytes pass to the caller, who has to free them. Their size is not
  // handed on.
  Free(req);
  return data;
}

int sr_snarf_state(void) { return snarf_state; }

int set_snarf(md_error_t *ep) {
  mdclrerror(ep);
  // True also in state 1, so a nested call made during the reading returns at once instead of
  // starting a second walk.
  if (snarf_state != 0) return 0;
  if (meta_setup_db_locations(ep) != 0) {
    // Stale replicas can still be read from, so this one error does not stop the snarf.
    if (!mdiserror(ep, MDEC_MDDB, MDE_DB_STALE)) return -1;
    mdclrerror(ep);
  }
  snarf_state = 1;
  mddb_recid_t recid = 0;
  for (;;) {
    mddb_userreq_t *req = get_db_rec(UR_GET_NEXT, 0, MDDB_TYPE_USER, MDDB_REC_SET, &recid, ep);
    if (req == nullptr) break;
    auto *sr = static_cast<md_set_record *>(Zalloc(sizeof(md_set_record)));
    sr_from_image(request_data(req), req->ur_size, sr);
    // For a record converted just now this is the new id, the one that must count as seen.
    mddb_recid_t id = req->ur_recid;
    free_request(req);
    sr->sr_next = nullptr;
    sr->sr_drivechain = nullptr;
    host_names(sr);
    if (sr->sr_flags & SR_CONVERTED) {
      // The old half of a conversion is never cached. The daemon lists it for deletion unless the
      // conversion in this same walk already did.
      if (md_in_daemon && !listed(delete_ids, id)) delete_ids.push_back(id);
      Free(sr);
      continue;
    }
    if (md_in_daemon) seen_ids.push_back(id);
    // The set is known already, from an earlier snarf or because the walk has reached a record it
    // created itself by conversion. The cached copy wins.
    if (md_set_record *cached = cached_by_selfid(sr->sr_selfid)) {
      // The drives of a cached set are not read again, so their ids are noted here; otherwise
      // sweep_orphans would take them for orphans.
      if (md_in_daemon)
        for (md_drive_record *dr = cached->sr_drivechain; dr != nullptr; dr = dr->dr_next)
          seen_ids.push_back(dr->dr_selfid);
      Free(sr);
      continue;
    }
    sr->sr_flags |= SR_CHECK_PENDING;
    // Cached before its drives are read, so that snarf_abort frees it with the others if the chain
    // fails.
    sr_cache_add(sr);
    if (snarf_drives(sr, ep) != 0) return snarf_abort();
  }
  if (!mdisok(ep)) {
    if (!is_enoent(ep)) return snarf_abort();
    mdclrerror(ep);
  }
  if (md_in_daemon) {
    if (sweep_orphans(ep) != 0) return snarf_abort();
    // Each deletion has its own error, so one refusal neither stops the others nor fails the
    // snarf.
    for (mddb_recid_t id : delete_ids) {
      md_error_t e = mdnullerror;
      s_delrec(id, &e);
      mdclrerror(&e);
    }
  }
  seen_ids.clear();
  delete_ids.clear();
  snarf_state = 2;
  return 0;
}

// Names are tried first. Slots may still hold node ids where the cluster plug-in is not bound, so
// a second pass compares numbers: slot "2" matches node 2.
int sr_has_this_node(const md_node_nm_arr_t nodes) {
  const char *me = mynode();
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    if (nodes[i][0] != '\0' && std::strcmp(nodes[i], me) == 0) return 1;
  long id = this_node_id();
  // Leaving here outside a cluster matters: slot_node_id also answers -1 for an ordinary host
  // name, and the two would match.
  if (id < 0) return 0;
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    if (nodes[i][0] != '\0' && slot_node_id(nodes[i]) == id) return 1;
  return 0;
}

void sr_validate(void) {
  if (snarf_state == 3) return;
  md_error_t e = mdnullerror;
  for (md_set_record *sr = setrecords, *next = nullptr; sr != nullptr; sr = next) {
    // s_delset may free sr, so the successor is saved first.
    next = sr->sr_next;
    // Only sets read by a snarf and not yet examined carry this flag; the others were settled
    // before.
    if (!(sr->sr_flags & SR_CHECK_PENDING)) continue;
    // The set was never finished being added, so it is removed rather than repaired.
    if (sr->sr_flags & SR_STATE_ADDING) {
      s_delset(sr->sr_setname, &e);
      mdclrerror(&e);
      continue;
    }
    if (!sr_has_this_node(sr->sr_nodes)) {
      syslog(LOG_ERR, dgettext(TEXT_DOMAIN, "Removing set %s from database\n"), sr->sr_setname);
      s_delset(sr->sr_setname, &e);
      mdclrerror(&e);
      continue;
    }
    sr->sr_flags &= ~SR_CHECK_PENDING;
    if (!(sr->sr_flags & SR_STATE_OK)) {
      // Every state bit is cleared before OK is set, so no half-done state stays beside it; flags
      // outside the mask survive.
      sr->sr_flags = (sr->sr_flags & ~SR_STATE_MASK) | SR_STATE_OK;
      commitset(sr, 0, &e);
      mdclrerror(&e);
    }
    validate_drives(sr);
  }
  // Runs after the drives have been judged, so names of drives dropped above are no longer in use
  // and go as well.
  sweep_names();
  snarf_state = 3;
}

void sr_cache_add(md_set_record *sr) {
  // The cache takes over the record. It goes to the tail, which keeps the order read.
  sr->sr_next = nullptr;
  md_set_record **tail = &setrecords;
  while (*tail != nullptr) tail = &(*tail)->sr_next;
  *tail = sr;
}

void sr_cache_del(mddb_recid_t recid) {
  for (md_set_record **pp = &setrecords; *pp != nullptr; pp = &(*pp)->sr_next) {
    if ((*pp)->sr_selfid != recid) continue;
    md_set_record *sr = *pp;
    *pp = sr->sr_next;
    free_setrecord(sr);
    break;
  }
  // An emptied cache counts as unread, so the next set_snarf reads the replicas again.
  if (setrecords == nullptr) snarf_state = 0;
}

void dr_cache_add(md_set_record *sr, md_drive_record *dr) {
  // Two chains are kept in step: the pointers in memory and the stored ids. Only memory changes
  // here; a commitset makes the new links last.
  dr->dr_next = nullptr;
  if (sr->sr_drivechain == nullptr) {
    sr->sr_drivechain = dr;
    sr->sr_driverec = dr->dr_selfid;
    return;
  }
  md_drive_record *last = sr->sr_drivechain;
  while (last->dr_next != nullptr) last = last->dr_next;
  last->dr_next = dr;
  last->dr_nextrec = dr->dr_selfid;
}

void dr_cache_del(md_set_record *sr, mddb_recid_t recid) {
  // Mirrors dr_cache_add: taking 7 out of 5, 7, 9 makes record 5 point to 9 in both chains. The
  // record is freed, but nothing is stored.
  md_drive_record *prev = nullptr;
  for (md_drive_record *dr = sr->sr_drivechain; dr != nullptr; prev = dr, dr = dr->dr_next) {
    if (dr->dr_selfid != recid) continue;
    if (prev == nullptr) {
      sr->sr_drivechain = dr->dr_next;
      sr->sr_driverec = dr->dr_nextrec;
    } else {
      prev->dr_next = dr->dr_next;
      prev->dr_nextrec = dr->dr_nextrec;
    }
    Free(dr);
    return;
  }
}

md_set_record *metad_getsetbyname(const char *name, md_error_t *ep) {
  // Searches the cache as it stands and never fills it, unlike the lookup by number. The record
  // returned still belongs to the cache.
  mdclrerror(ep);
  for (md_set_record *sr = setrecords; sr != nullptr; sr = sr->sr_next)
    if (name != nullptr && std::strcmp(sr->sr_setname, name) == 0) return sr;
  mderror(ep, MDE_NO_SET, setname_text(name != nullptr ? name : "").c_str());
  return nullptr;
}

md_set_record *metad_getsetbynum(set_t setno, md_error_t *ep) {
  mdclrerror(ep);
  // Outside the daemon the cache is filled on demand; inside it the lookup takes what is there.
  if (!md_in_daemon && set_snarf(ep) != 0) return nullptr;
  for (md_set_record *sr = setrecords; sr != nullptr; sr = sr->sr_next)
    if (sr->sr_setno == setno) return sr;
  mderror(ep, MDE_NO_SET, setno_text(setno).c_str());
  return nullptr;
}

void commitset(md_set_record *sr, int bump_genid, md_error_t *ep) {
  mdclrerror(ep);
  // The slots hold node ids only while the images are made. host_names at the end turns them back,
  // so every path has to run to the last line.
  node_ids(sr);
  if (bump_genid) ++sr->sr_genid;
  std::vector<mddb_recid_t> ids{sr->sr_selfid};
  unsigned char image[MD_SET_RECORD_SIZE];
  sr_to_image(sr, image);
  if (setdata(MDDB_REC_SET, sr->sr_selfid, image, MD_SET_RECORD_SIZE, ep) == 0) {
    for (md_drive_record *dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next) {
      // Set and drives move up together, each from its own generation.
      if (bump_genid) ++dr->dr_genid;
      unsigned char drimage[MD_DRIVE_RECORD_SIZE];
      dr_to_image(dr, drimage);
      // A refused drive leaves ep filled, and then nothing is committed: the set record and its
      // drives are stored together or not at all. ep is the only result callers get.
      if (setdata(MDDB_REC_DRIVE, dr->dr_selfid, drimage, MD_DRIVE_RECORD_SIZE, ep) != 0) break;
      ids.push_back(dr->dr_selfid);
    }
    if (mdisok(ep)) {
      ids.push_back(0);
      commit_ids(ids, ep);
    }
  }
  host_names(sr);
}

// The copy is detached in memory, but its dr_nextrec still holds the stored id of the successor.
// Null in gives null out, as does a lack of memory.
md_drive_record *drdup(const md_drive_record *dr) {
  if (dr == nullptr) return nullptr;
  auto *copy = static_cast<md_drive_record *>(std::malloc(sizeof(md_drive_record)));
  if (copy == nullptr) return nullptr;
  *copy = *dr;
  copy->dr_next = nullptr;
  return copy;
}

// A deep copy with its own drive chain, so it stays valid when the cache is flushed.
md_set_record *setdup(const md_set_record *sr) {
  if (sr == nullptr) return nullptr;
  auto *copy = static_cast<md_set_record *>(std::malloc(sizeof(md_set_record)));
  if (copy == nullptr) return nullptr;
  *copy = *sr;
  copy->sr_next = nullptr;
  copy->sr_drivechain = nullptr;
  md_drive_record **tail = &copy->sr_drivechain;
  for (const md_drive_record *dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next) {
    // On failure the null just stored ends the partial chain, so exactly the drives copied so far
    // are freed.
    if ((*tail = drdup(dr)) == nullptr) {
      free_drives(copy->sr_drivechain);
      std::free(copy);
      return nullptr;
    }
    tail = &(*tail)->dr_next;
  }
  return copy;
}

void sr_cache_flush(int names_too) {
  while (setrecords != nullptr) {
    md_set_record *sr = setrecords;
    setrecords = sr->sr_next;
    free_setrecord(sr);
  }
  // Names are flushed only on request, but the state always returns to unread.
  snarf_state = 0;
  if (names_too) metaflushnames(0);
}

void sr_cache_flush_setno(set_t setno) {
  for (md_set_record **pp = &setrecords; *pp != nullptr; pp = &(*pp)->sr_next) {
    if ((*pp)->sr_setno != setno) continue;
    md_set_record *sr = *pp;
    *pp = sr->sr_next;
    free_setrecord(sr);
    break;
  }
  // The other sets stay cached although the state says unread: the next set_snarf keeps those,
  // recognising them by their own ids, and adds only what is missing.
  snarf_state = 0;
  metaflushnames(0);
}

int s_ownset(set_t setno, md_error_t *ep) {
  mddb_owner_t q;
  q.setno = setno;
  q.owner = MD_SETOWNER_NONE;
  // A failed query returns 0 with ep filled, so ep has to be looked at before the answer is
  // trusted.
  if (metaioctl(MD_DB_QUERY_OWNER, &q, ep, nullptr) != 0) return 0;
  return static_cast<int>(q.owner);
}

void s_delrec(mddb_recid_t recid, md_error_t *ep) {
  mdclrerror(ep);
  delete_record(MDDB_REC_SET, recid, ep);
}

// Slice 7 of the drive with key as host slot names it, or MD_NODEV.
static dev_md_t slice7_dev(mdsetname_t *sp, int slot, mdkey_t key) {
  // A host not in the set has slot -1 and a set may have no name entry; both end as MD_NODEV,
  // which is good enough for an announcement.
  if (sp == nullptr || slot < 0) return MD_NODEV;
  md_error_t e = mdnullerror;
  dev_md_t dev = MD_NODEV;
  if (mddrivename_t *dnp = metadrivename_withdrkey(sp, static_cast<side_t>(slot), key, 0x1 | 0x2, &e))
    if (mdname_t *np = metaslicename(dnp, 7, &e)) dev = np->dev;
  mdclrerror(&e);
  return dev;
}

// The deletion is announced on the driver's event queues as it goes; the
// announcements are best-effort and never stop it.
void s_delset(const char *setname, md_error_t *ep) {
  mdclrerror(ep);
  md_set_record *sr = getsetbyname(setname, ep);
  if (sr == nullptr) return;
  set_t setno = sr->sr_setno;
  md_error_t e = mdnullerror;
  // May be null; slice7_dev copes with that, so a failed lookup costs only the device number in
  // the events.
  mdsetname_t *sp = metasetnosetname(setno, &e);
  mdclrerror(&e);

  std::string devdir = std::string("/dev/md/") + sr->sr_setname;
  (void)unlink(devdir.c_str());
  if (char *lockname = meta_lock_name(setno)) {
    (void)unlink(lockname);
    std::free(lockname);
  }

  int myslot = -1;
  for (int i = 0; i < MD_MAX_SIDES; ++i) {
    if (sr->sr_nodes[i][0] == '\0') continue;
    meta_notify_sendev(EVO_HOST, setno, static_cast<uint32_t>(i), EV_REMOVE);
    if (std::strcmp(sr->sr_nodes[i], mynode()) == 0) myslot = i;
  }

  // Takes the head each time, as dr_cache_del moves the chain on. Drives go before the set record,
  // so a deletion that stops halfway leaves a set that still reaches its remaining drives.
  while (sr->sr_drivechain != nullptr) {
    md_drive_record *dr = sr->sr_drivechain;
    // The first refusal ends the deletion with the set record still in place, so it can be tried
    // again.
    if (delete_record(MDDB_REC_DRIVE, dr->dr_selfid, ep) != 0) {
      free_sr(sr);
      return;
    }
    // Worked out while dr still exists, because its key is gone after dr_cache_del.
    dev_md_t dev = slice7_dev(sp, myslot, dr->dr_key);
    meta_notify_sendev(EVO_DRIVE, setno, dev, EV_REMOVE);
    // A drive that leaves a shared set is announced as added to set 0, the local one.
    meta_notify_sendev(EVO_DRIVE, 0, dev, EV_ADD);
    dr_cache_del(sr, dr->dr_selfid);
  }

  // Inside the daemon sr is the cached record, which this frees; free_sr
  // then leaves it alone.
  if (delete_record(MDDB_REC_SET, sr->sr_selfid, ep) == 0) {
    // Sent only once the driver has deleted the set record, so listeners do not hear of a deletion
    // that was refused.
    meta_notify_sendev(EVO_SET, setno, static_cast<uint32_t>(-1), EV_DELETE);
    sr_cache_del(sr->sr_selfid);
  }
  free_sr(sr);
}

}  // extern "C"
