// Set requests of the daemon: creating, deleting and reading sets, their
// hosts, flags, ownership time-outs and mediator hosts.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dgd.h"
#include "meta_base.h"

namespace {

// Revision of the set records this daemon writes.
constexpr u_int kSetRecordRevision = 2;

// Zeroes the whole result, so a handler that returns early answers with an empty status, null
// pointers and false values. Returning res lets a handler clear it and take the address of its
// status in one expression.
template <typename Res>
Res *clear(Res *res) {
  std::memset(static_cast<void *>(res), 0, sizeof *res);
  return res;
}

// Stores a changed set record; the generation number goes up by one.
void store(md_set_record *sr, md_error_t *ep) { commitset(sr, 1, ep); }

// A name of exactly MD_MAX_SETNAME characters passes, so a buffer for it needs one more byte for
// the terminator. createset relies on this bound when it copies the name with strcpy.
bool valid_setname(const char *name) {
  return name != nullptr && name[0] != '\0' && std::strlen(name) <= MD_MAX_SETNAME;
}

// Empty slots are skipped, so an empty host name gives -1 and not the first free slot. host must
// not be null.
int slot_of(const md_set_record *sr, const char *host) {
  for (int i = 0; i < MD_MAX_SIDES; ++i)
    if (sr->sr_nodes[i][0] != '\0' && std::strcmp(sr->sr_nodes[i], host) == 0) return i;
  return -1;
}

}  // namespace

namespace dgd {

// Handlers come through here before they look up a set. Records already read are kept, so
// validation runs once after each read and not on every request. A failed read returns -1, and the
// next request tries again.
int records_ready(md_error_t *ep) {
  if (sr_snarf_state() != 0) return 0;
  if (set_snarf(ep) != 0) return -1;
  sr_validate();
  return 0;
}

int bad_request(md_error_t *ep, const char *context) { return mdsyserror(ep, EINVAL, context); }

// Null means the request is over, and the handlers then return with what ep holds. Otherwise the
// handlers change the returned record in place and commit it; they never free it.
md_set_record *request_set(const mdsetname_t *sp, const char *context, md_error_t *ep) {
  if (sp == nullptr || sp->setname == nullptr || sp->setname[0] == '\0') {
    bad_request(ep, context);
    return nullptr;
  }
  if (records_ready(ep) != 0) return nullptr;
  return metad_getsetbyname(sp->setname, ep);
}

// The longest name taken has MD_MAX_NODENAME - 1 characters, which leaves room for the terminator.
// On false the slot is left as it was.
bool copy_slot(char *slot, const char *name) {
  if (name == nullptr || std::strlen(name) >= MD_MAX_NODENAME) return false;
  std::strcpy(slot, name);
  return true;
}

side_t my_side(const md_set_record *sr) { return getnodeside(mynode(), sr->sr_nodes); }

// The caller must not touch sr afterwards, so both handlers that call this return at once. The
// name is copied first because it has to outlive the record during the deletion.
void delete_set(md_set_record *sr, md_error_t *ep) {
  std::string name = sr->sr_setname;  // sr goes with the set
  s_delset(name.c_str(), ep);
  // The set's name and number are free again.
  metaflushnames(0);
}

}  // namespace dgd

extern "C" {

bool_t mdrpc_nullproc_1_svc(void *, md_error_t *res, struct svc_req *) {
  *res = mdnullerror;
  return TRUE;
}

bool_t mdrpc_hostname_1_svc(mdrpc_null_args *, mdrpc_hostname_res *res, struct svc_req *) {
  // The answer is released with xdr_free once it is sent, so it needs its own copy of the name.
  clear(res)->hostname = Strdup(mynode());
  return TRUE;
}

bool_t mdrpc_createset_1_svc(mdrpc_createset_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("createset");
  md_error_t *ep = &clear(res)->status;
  const mdsetname_t *sp = args->sp;
  if (sp == nullptr || !valid_setname(sp->setname)) {
    dgd::bad_request(ep, "dgd create set");
    return TRUE;
  }
  md_error_t e = mdnullerror;
  // Zero stands for a failed lookup here, and its error is moved from e into the answer.
  set_t max_sets = get_max_sets(&e);
  if (max_sets == 0) {
    mdstealerror(ep, &e);
    return TRUE;
  }
  // With a limit of 4, the numbers 1 to 3 pass, while 0 and 4 are refused.
  if (sp->setno == 0 || sp->setno >= max_sets) {
    dgd::bad_request(ep, "dgd create set");
    return TRUE;
  }
  if (dgd::check_write(args->cl_sk, sp->setno, ep) != 0 || dgd::records_ready(ep) != 0) return TRUE;
  // Finding nothing is the good case here, so the lookup's error goes to e and not into the
  // answer. Name and number are looked up separately, since two different sets could hold them.
  if (metad_getsetbyname(sp->setname, &e) != nullptr) {
    mddserror(ep, MDE_DS_HOST_HAS_SET, sp->setno, mynode(), nullptr, sp->setname);
    return TRUE;
  }
  if (metad_getsetbynum(sp->setno, &e) != nullptr) {
    mddserror(ep, MDE_DS_SETNUM_TAKEN, sp->setno, mynode(), nullptr, sp->setname);
    return TRUE;
  }
  mdclrerror(&e);
  auto *sr = static_cast<md_set_record *>(Zalloc(sizeof(md_set_record)));
  for (int i = 0; i < MD_MAX_SIDES; ++i) {
    // The names come as fixed arrays from the request, so each must have its terminator inside its
    // slot before strcpy may read it. The record is not cached yet, so Free is all the undoing
    // needed.
    if (std::memchr(args->nodes[i], '\0', MD_MAX_NODENAME) == nullptr) {
      Free(sr);
      dgd::bad_request(ep, "dgd create set");
      return TRUE;
    }
    std::strcpy(sr->sr_nodes[i], args->nodes[i]);
  }
  // The database record comes first because it supplies sr_selfid, the id by which the undo below
  // finds both the stored record and the cache entry.
  if (meta_create_user_record(MDDB_REC_SET, MD_SET_RECORD_SIZE, &sr->sr_selfid, ep) != 0) {
    Free(sr);
    return TRUE;
  }
  sr->sr_revision = kSetRecordRevision;
  sr->sr_flags = SR_STATE_ADDING;
  sr->sr_setno = sp->setno;
  std::strcpy(sr->sr_setname, sp->setname);
  sr->sr_ctime = args->timestamp;
  sr->sr_genid = args->genid;
  sr->sr_mhiargs = MD_DEF_MHIARGS;
  sr_cache_add(sr);
  // Unlike store, this passes 0, so the new set keeps the generation number the request gave it.
  commitset(sr, 0, ep);
  if (!mdisok(ep)) {
    // Errors of the undo go to e, so the answer keeps the commit's own failure. The cache entry
    // goes last, since sr is still read for its id.
    s_delrec(sr->sr_selfid, &e);
    mdclrerror(&e);
    sr_cache_del(sr->sr_selfid);
  }
  return TRUE;
}

bool_t mdrpc_delset_1_svc(mdrpc_sp_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("delset");
  md_error_t *ep = &clear(res)->status;
  if (cut.refused(ep)) return TRUE;
  md_set_record *sr = dgd::request_set(args->sp, "dgd delete set", ep);
  if (sr == nullptr || dgd::check_write(args->cl_sk, sr->sr_setno, ep) != 0) return TRUE;
  dgd::delete_set(sr, ep);
  return TRUE;
}

// Answers with a copy of the cached record, which the dispatcher frees once
// it is sent.
bool_t mdrpc_getset_1_svc(mdrpc_getset_args *args, mdrpc_getset_res *res, struct svc_req *) {
  if (dgd::records_ready(&clear(res)->status) != 0) return TRUE;
  short_circuit_getset(args, res);
  if (res->sr == nullptr) return TRUE;
  // Without the copy, freeing the answer would free the record that the cache still holds.
  res->sr = setdup(res->sr);
  if (res->sr == nullptr) mdsyserror(&res->status, ENOMEM, "dgd get set");
  return TRUE;
}

bool_t mdrpc_setnumbusy_1_svc(mdrpc_setno_args *args, mdrpc_bool_res *res, struct svc_req *) {
  if (dgd::records_ready(&clear(res)->status) != 0) return TRUE;
  md_error_t e = mdnullerror;
  // A number without a set is a normal answer, so the lookup's error is dropped and the value
  // stays false.
  res->value = metad_getsetbynum(args->setno, &e) != nullptr;
  mdclrerror(&e);
  return TRUE;
}

bool_t mdrpc_setnameok_1_svc(mdrpc_sp_args *args, mdrpc_bool_res *res, struct svc_req *) {
  clear(res);
  if (args->sp == nullptr || !valid_setname(args->sp->setname)) {
    dgd::bad_request(&res->status, "dgd setname ok");
    return TRUE;
  }
  if (dgd::records_ready(&res->status) != 0) return TRUE;
  md_error_t e = mdnullerror;
  // True means the name is free, the reverse of the test in setnumbusy. A malformed name is
  // answered with an error instead of false.
  res->value = metad_getsetbyname(args->sp->setname, &e) == nullptr;
  mdclrerror(&e);
  return TRUE;
}

bool_t mdrpc_ownset_1_svc(mdrpc_sp_args *args, mdrpc_bool_res *res, struct svc_req *) {
  md_error_t *ep = &clear(res)->status;
  md_set_record *sr = dgd::request_set(args->sp, "dgd own set", ep);
  if (sr == nullptr) return TRUE;
  md_error_t e = mdnullerror;
  // Any result but MD_SETOWNER_YES, a failed check included, is answered as false without an
  // error.
  res->value = s_ownset(sr->sr_setno, &e) == MD_SETOWNER_YES;
  mdclrerror(&e);
  return TRUE;
}

bool_t mdrpc_addhosts_1_svc(mdrpc_host_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("addhosts");
  md_error_t *ep = &clear(res)->status;
  md_set_record *sr = dgd::request_set(args->sp, "dgd add hosts", ep);
  if (sr == nullptr || dgd::check_write(args->cl_sk, sr->sr_setno, ep) != 0) return TRUE;
  // Every host is checked before the record changes.
  md_node_nm_arr_t nodes;
  std::memcpy(nodes, sr->sr_nodes, sizeof nodes);
  for (u_int h = 0; h < args->hosts.hosts_len; ++h) {
    const char *host = args->hosts.hosts_val[h];
    if (host == nullptr || host[0] == '\0') {
      dgd::bad_request(ep, "dgd add hosts");
      return TRUE;
    }
    if (std::strlen(host) >= MD_MAX_NODENAME) {
      mddserror(ep, MDE_DS_HOSTNAME_LONG, sr->sr_setno, host, nullptr, host);
      return TRUE;
    }
    int free_slot = -1;
    // Counting down leaves free_slot at the lowest empty slot: with hosts in slots 0 and 2, the
    // new one gets slot 1. The loop does not stop at a free slot, because the host may still turn
    // up in a lower one.
    for (int i = MD_MAX_SIDES - 1; i >= 0; --i) {
      if (std::strcmp(nodes[i], host) == 0) {
        mddserror(ep, MDE_DS_HOST_IN_SET, sr->sr_setno, host, nullptr, sr->sr_setname);
        return TRUE;
      }
      if (nodes[i][0] == '\0') free_slot = i;
    }
    if (free_slot < 0) {
      mddserror(ep, MDE_DS_TOO_MANY_NODES, sr->sr_setno, nullptr, nullptr, sr->sr_setname);
      return TRUE;
    }
    // Entering the host in the copy lets the next round see it, so a host named twice in one
    // request is refused and no slot is given out twice.
    std::strcpy(nodes[free_slot], host);
  }
  std::memcpy(sr->sr_nodes, nodes, sizeof nodes);
  store(sr, ep);
  return TRUE;
}

bool_t mdrpc_delhosts_1_svc(mdrpc_host_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("delhosts");
  md_error_t *ep = &clear(res)->status;
  if (cut.refused(ep)) return TRUE;
  md_set_record *sr = dgd::request_set(args->sp, "dgd delete hosts", ep);
  if (sr == nullptr || dgd::check_write(args->cl_sk, sr->sr_setno, ep) != 0) return TRUE;
  md_node_nm_arr_t nodes;
  std::memcpy(nodes, sr->sr_nodes, sizeof nodes);
  for (u_int h = 0; h < args->hosts.hosts_len; ++h) {
    const char *host = args->hosts.hosts_val[h];
    // The lookup uses the unchanged record and not the copy, so a host named twice in one request
    // is simply emptied twice.
    int slot = host != nullptr ? slot_of(sr, host) : -1;
    if (slot < 0) {
      mddserror(ep, MDE_DS_HOST_NOT_IN_SET, sr->sr_setno, host != nullptr ? host : "", nullptr, sr->sr_setname);
      return TRUE;
    }
    // The slot is emptied in place and the others are not moved up: a host's index is its side,
    // and the drive names are entered under index + 1.
    nodes[slot][0] = '\0';
  }
  std::memcpy(sr->sr_nodes, nodes, sizeof nodes);
  // A set this host is no longer part of is gone from this host.
  if (!sr_has_this_node(sr->sr_nodes)) {
    dgd::delete_set(sr, ep);
    return TRUE;
  }
  store(sr, ep);
  return TRUE;
}

bool_t mdrpc_gtimeout_1_svc(mdrpc_sp_args *args, mdrpc_gtimeout_res *res, struct svc_req *) {
  md_error_t *ep = &clear(res)->status;
  md_set_record *sr = dgd::request_set(args->sp, "dgd get timeout", ep);
  if (sr == nullptr) return TRUE;
  // The answer gets its own allocation because it is freed after sending; a pointer into sr would
  // hand part of the cached record to xdr_free.
  res->mhiargsp = static_cast<mhd_mhiargs_t *>(Malloc(sizeof(mhd_mhiargs_t)));
  *res->mhiargsp = sr->sr_mhiargs;
  return TRUE;
}

bool_t mdrpc_stimeout_1_svc(mdrpc_stimeout_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("stimeout");
  md_error_t *ep = &clear(res)->status;
  md_set_record *sr = dgd::request_set(args->sp, "dgd set timeout", ep);
  if (sr == nullptr || dgd::check_write(args->cl_sk, sr->sr_setno, ep) != 0) return TRUE;
  if (args->mhiargsp == nullptr) {
    dgd::bad_request(ep, "dgd set timeout");
    return TRUE;
  }
  sr->sr_mhiargs = *args->mhiargsp;
  store(sr, ep);
  return TRUE;
}

bool_t mdrpc_upd_sr_flags_1_svc(mdrpc_upd_sr_flags_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("upd_sr_flags");
  md_error_t *ep = &clear(res)->status;
  md_set_record *sr = dgd::request_set(args->sp, "dgd update set flags", ep);
  if (sr == nullptr || dgd::check_write(args->cl_sk, sr->sr_setno, ep) != 0) return TRUE;
  // The whole field is replaced, so a bit the caller leaves out is cleared, including the
  // SR_STATE_ADDING that createset put there.
  sr->sr_flags = args->new_flags;
  store(sr, ep);
  return TRUE;
}

bool_t mdrpc_updmeds_1_svc(mdrpc_updmeds_args *args, mdrpc_generic_res *res, struct svc_req *) {
  dgd::CutPoint cut("updmeds");
  md_error_t *ep = &clear(res)->status;
  md_set_record *sr = dgd::request_set(args->sp, "dgd update mediators", ep);
  if (sr == nullptr || dgd::check_write(args->cl_sk, sr->sr_setno, ep) != 0) return TRUE;
  const md_h_arr_t &meds = args->meds;
  bool ok = meds.n_cnt >= 0 && meds.n_cnt <= MED_MAX_HOSTS;
  // Every entry is checked, even those past n_cnt, because the whole array is copied into the
  // record below. The first bad count or unterminated name ends both loops through ok.
  for (int h = 0; ok && h < MED_MAX_HOSTS; ++h) {
    ok = meds.n_lst[h].a_cnt >= 0 && meds.n_lst[h].a_cnt <= MAX_HOST_ADDRS;
    for (int a = 0; ok && a < MAX_HOST_ADDRS; ++a)
      ok = std::memchr(meds.n_lst[h].a_nm[a], '\0', MD_MAX_NODENAME) != nullptr;
  }
  if (!ok) {
    dgd::bad_request(ep, "dgd update mediators");
    return TRUE;
  }
  sr->sr_med = meds;
  store(sr, ep);
  return TRUE;
}

// Forgets the cached records; the next request that needs them reads and
// validates them afresh (records_ready), so it sees every change made since.
// Reading them here instead cost a whole read of every set for each flush,
// and a caller such as globalize flushes once a renamed component.
bool_t mdrpc_flush_internal_1_svc(mdrpc_null_args *, mdrpc_generic_res *res, struct svc_req *) {
  clear(res);
  // Handlers look up their record anew for each request and keep no pointer to it afterwards, so
  // the cache can be dropped between requests.
  sr_cache_flush(1);
  return TRUE;
}

}  // extern "C"
