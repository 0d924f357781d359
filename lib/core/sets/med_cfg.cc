// The mediator part of a shared set's replica configuration requests, and
// the driver's mediator translation table it depends on.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "meta_base.h"
#include "meta_ioctl.h"
#include "meta_med.h"

namespace {

// Fills in the device numbers of the driver's table once per boot.
int setup_med_transtab(md_error_t *ep) {
  // The first request needs only the fixed part of the table: it tells whether the table is
  // already set up and how many entries it has.
  std::vector<unsigned char> buf(sizeof(md_med_tbl_t), 0);
  auto *t = reinterpret_cast<md_med_tbl_t *>(buf.data());
  if (metaioctl(MD_IOC_MED_TABLE_SIZE, t, &t->med_tbl_mde, nullptr) != 0) return mdstealerror(ep, &t->med_tbl_mde);
  if (t->med_tbl_setup == 1) return 0;
  int32_t n = t->med_tbl_nents;
  if (n < 0) n = 0;
  try {
    // Sized for the header, n entries and one spare, so there is room for an entry even when n is
    // 0.
    buf.assign(MD_MED_TBL_HDR_SIZE + static_cast<size_t>(n) * sizeof(md_med_tle_t) + sizeof(md_med_tle_t), 0);
  } catch (const std::bad_alloc &) {
    return mdsyserror(ep, ENOMEM, "setup_med_transtab");
  }
  // The assignment may have moved the storage, so the old pointer must not be used any more.
  t = reinterpret_cast<md_med_tbl_t *>(buf.data());
  t->med_tbl_nents = n;
  if (metaioctl(MD_IOC_GET_MED_TABLE, t, &t->med_tbl_mde, nullptr) != 0) return mdstealerror(ep, &t->med_tbl_mde);
  // A count outside 0 to n falls back to n, the number of entries asked for: with n at 3, a reply
  // of 5 gives 3, which keeps the loop inside the buffer.
  int32_t got = t->med_tbl_nents < 0 || t->med_tbl_nents > n ? n : t->med_tbl_nents;
  for (int32_t i = 0; i < got; ++i) {
    md_med_tle_t &e = t->med_tbl_ents[i];
    e.med_tle_path[MD_MED_PATHLEN - 1] = '\0';
    struct stat st;
    if (stat(e.med_tle_path, &st) != 0) {
      md_perror("setup_med_transtab(): stat():");
      // A path that cannot be read does not fail the setup; its entry is marked with -1 and the
      // rest are still filled in.
      e.med_tle_dev = static_cast<dev_md_t>(-1);
    } else {
      e.med_tle_dev = static_cast<dev_md_t>(st.st_rdev);
    }
  }
  t->med_tbl_nents = got;
  if (metaioctl(MD_IOC_SET_MED_TABLE, t, &t->med_tbl_mde, nullptr) != 0) return mdstealerror(ep, &t->med_tbl_mde);
  return 0;
}

}  // namespace

extern "C" {

// The steps build on each other: meta_h2hi fills c_med from the set's mediator hosts, then
// meta_med_hnm2ip works on that result. With skip_check the request is complete without any
// mediator being contacted.
int setup_med_cfg(mdsetname_t *sp, mddb_cfg_req *c, int skip_check, md_error_t *ep) {
  if (metaislocalset(sp)) return 0;
  md_set_desc *sd = metaget_setdesc(sp, ep);
  if (sd == nullptr) return -1;
  if (setup_med_transtab(ep) != 0) return -1;
  if (meta_h2hi(&sd->sd_med, &c->c_med, ep) != 0) return -1;
  if (meta_med_hnm2ip(&c->c_med, ep) != 0) return -1;
  if (skip_check) return 0;
  int max = get_max_meds(ep);
  if (max <= 0) return -1;
  for (int i = 0; i < max && i < MED_MAX_HOSTS; ++i) {
    md_h_t &h = sd->sd_med.n_lst[i];
    if (h.a_cnt <= 0) continue;
    char *answer = nullptr;
    md_error_t e = mdnullerror;
    // Only the slot's first name is asked, and the answer itself is not used: what counts is that
    // the daemon replied. One silent mediator fails the whole request.
    if (clnt_med_hostname(h.a_nm[0], &answer, &e) != 0) {
      mdclrerror(&e);
      return mddserror(ep, MDE_DS_MED_UNREACHABLE, sp->setno, h.a_nm[0], nullptr, sp->setname);
    }
    Free(answer);
  }
  return 0;
}

}  // extern "C"
