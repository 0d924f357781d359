// How the unit and hot-spare modules answer: a refusal (-1 with errno) or
// an accepted request whose error record the driver fills, class, code and
// arm; the library fills in the strings.
#pragma once

#include <cerrno>

#include <metadisk.h>

namespace mddrv::reply {

// Each helper returns the value its handler should return, so a handler can end with the call
// itself: refuse gives -1 and sets errno, while the others fill the error record and give 0. Since
// 0 alone does not mean success, filled is what tells a clean record from an error, and with_units
// commits nothing when it is true.
inline int refuse(int err) {
  errno = err;
  return -1;
}
// Carries an errno value inside an accepted request: the caller sees 0 and finds, say, EINVAL in
// the record, with errno untouched.
inline int sys(md_error_t* ep, int err) {
  ep->errclass = MDEC_SYS;
  ep->info.sys_error.errnum = err;
  return 0;
}
// MDEC_VOID is also the class of an empty record, so only a nonzero code makes this an error to
// filled.
inline int nothing(md_error_t* ep, md_void_errno_t code) {
  ep->errclass = MDEC_VOID;
  ep->info.void_error.errnum = code;
  return 0;
}
inline int md(md_error_t* ep, md_md_errno_t code, minor_t mnum) {
  ep->errclass = MDEC_MD;
  ep->info.md_error.errnum = code;
  ep->info.md_error.mnum = mnum;
  return 0;
}
inline int comp(md_error_t* ep, md_comp_errno_t code, minor_t mnum, dev_md_t dev) {
  ep->errclass = MDEC_COMP;
  ep->info.comp_error.errnum = code;
  ep->info.comp_error.comp.mnum = mnum;
  ep->info.comp_error.comp.dev = dev;
  return 0;
}
inline int use(md_error_t* ep, md_use_errno_t code, dev_md_t dev) {
  ep->errclass = MDEC_USE;
  ep->info.use_error.errnum = code;
  ep->info.use_error.dev = dev;
  // Cleared so that no pointer from the request's own bytes remains in the answer.
  ep->info.use_error.where = nullptr;
  return 0;
}
inline int dev(md_error_t* ep, md_dev_errno_t code, dev_md_t d) {
  ep->errclass = MDEC_DEV;
  ep->info.dev_error.errnum = code;
  ep->info.dev_error.dev = d;
  return 0;
}
inline int hsp(md_error_t* ep, md_hsp_errno_t code, hsp_t id) {
  ep->errclass = MDEC_HSP;
  ep->info.hsp_error.errnum = code;
  ep->info.hsp_error.hsp = id;
  return 0;
}
inline int hs(md_error_t* ep, md_hs_errno_t code, hsp_t id, dev_md_t d) {
  ep->errclass = MDEC_HS;
  ep->info.hs_error.errnum = code;
  ep->info.hs_error.hs.hsp = id;
  ep->info.hs_error.hs.dev = d;
  return 0;
}
// The error concerns the set's database as a whole, so the unit number is -1.
inline int mddb(md_error_t* ep, md_mddb_errno_t code, set_t setno) {
  ep->errclass = MDEC_MDDB;
  ep->info.mddb_error.errnum = code;
  ep->info.mddb_error.mnum = static_cast<minor_t>(-1);
  ep->info.mddb_error.setno = setno;
  ep->info.mddb_error.size = 0;
  return 0;
}
// The error record holds an error.
inline bool filled(const md_error_t* ep) { return ep->errclass != MDEC_VOID || ep->info.void_error.errnum != 0; }

}  // namespace mddrv::reply
