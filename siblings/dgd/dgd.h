// Shared parts of the set daemon stand-in: the set lock, the checks every
// request makes, and small helpers for answers.
#pragma once

#include <string>

#include "conn_limits.h"
#include "dgd_prot.h"

namespace dgd {

// Reads and validates this host's set and drive records unless that is
// done. 0, or -1 with ep filled (the records cannot be read).
int records_ready(md_error_t *ep);

// Checks that a request which changes records presents the key of the set
// lock held now. 0, or -1 with ep filled (MDE_DS_SET_UNLOCKED when no lock
// is held, MDE_DS_HOST_BUSY when another host holds it, MDE_DS_LOCK_KEY for
// a wrong key).
int check_write(const md_setkey_t *cl_sk, set_t setno, md_error_t *ep);

// The cached record of the set a request names, or none with ep filled
// (EINVAL for a request without a set, MDE_NO_SET for an unknown one).
md_set_record *request_set(const mdsetname_t *sp, const char *context, md_error_t *ep);

// A malformed request: system error EINVAL named with the procedure.
int bad_request(md_error_t *ep, const char *context);

// Copies a host name into a slot; false when it does not fit.
bool copy_slot(char *slot, const char *name);

// This host's side in a set, or MD_SIDEWILD.
side_t my_side(const md_set_record *sr);

// Deletes a set's records on this host (sr is freed).
void delete_set(md_set_record *sr, md_error_t *ep);

// The side of a host in a set, by its name (this host also by its node id),
// or MD_SIDEWILD.
side_t side_of_host(const md_set_record *sr, const char *host);

// The side whose names a request gives its drives in: the asking host's,
// from the key it presents, else this host's. Hosts name a disk each in
// their own way, and a drive record keeps every host's name.
side_t request_side(const md_set_record *sr, const md_setkey_t *cl_sk);

// The drive record of a set whose name on side names the same drive as dnp,
// or none.
md_drive_record *find_drive(md_set_record *sr, const mddrivename_t *dnp, side_t side);

// The drive part of a slice or drive name (c1t2d0 of /dev/dsk/c1t2d0s7).
std::string drive_of(const char *name);

// A request on key's entry of one side of the local set's name space.
mdnm_params_t name_request(side_t side, mdkey_t key);

// The device name of key on one side of the local set's name space, or "".
std::string name_of(side_t side, mdkey_t key);

// Drops every entry of key from the local set's name space, on the sides of
// the set's hosts.
void remove_drive_names(const md_set_record *sr, mdkey_t key);

// Registers the set daemon program with this host's rpcbind on TCP and
// serves it, keeping connections within limits. Returns only on failure
// (after logging it), with the exit status.
int serve(const rpcconn::ConnLimits &limits);

}  // namespace dgd

namespace dgd {

// Named points where a test makes the daemon die as kill -9 would: when
// the file kCutFile holds "PROCEDURE before" or "PROCEDURE after", the
// daemon removes the file and kills itself with SIGKILL once that request
// has arrived (before), or once its changes are committed and before the
// answer goes out (after). Without the file nothing happens.
inline constexpr const char *kCutFile = "/run/rpc.dgd.cut";

// Two more for tests of the callers. When the file kSignalFile holds
// "PROCEDURE PID SIGNAL", the daemon removes it and sends SIGNAL to process
// PID (on this node) once that request has arrived, as if the caller had
// been interrupted just then. When kRefuseFile holds "PROCEDURE", the
// daemon removes it and answers that request with an error, changing
// nothing (refused() is true).
inline constexpr const char *kSignalFile = "/run/rpc.dgd.signal";
inline constexpr const char *kRefuseFile = "/run/rpc.dgd.refuse";

class CutPoint {
 public:
  explicit CutPoint(const char *procedure);
  ~CutPoint();
  // True, with ep filled, when this request is to be refused.
  bool refused(md_error_t *ep);
  CutPoint(const CutPoint &) = delete;
  CutPoint &operator=(const CutPoint &) = delete;

 private:
  const char *procedure_;
};

}  // namespace dgd
