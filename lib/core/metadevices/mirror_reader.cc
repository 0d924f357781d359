// Mirrors: the reader of the driver's mirror record with the mirror's
// resync progress, the names of the read and write options and the pass
// number, and the submirrors' printed states and repair advice.
#include <libintl.h>

#include <cstdio>
#include <cstring>

#include "meta_base.h"
#include "units_internal.h"

using namespace mdunits;

namespace {

const char* T(const char* s) { return dgettext(TEXT_DOMAIN, s); }

// The resync progress of the mirror; 0 or -1 with ep filled.
int resync_progress(mdname_t* np, minor_t mnum, md_mirror_t* mirrorp, md_error_t* ep) {
  // The percentages are not part of the mirror record, so they take a request of their own. On
  // failure mirrorp is left unchanged and the caller frees it.
  md_resync_ioctl_t req;
  init_request(req, MD_MIRROR, MD_MIN2SET(mnum));
  req.ri_mnum = mnum;
  if (metaioctl(MD_IOC_RESYNC_STATUS, &req, &req.mde, np->cname) != 0) return mdstealerror(ep, &req.mde), -1;
  mirrorp->percent_done = req.ri_percent_done;
  mirrorp->percent_dirty = req.ri_percent_dirty;
  return 0;
}

// Compares text with the catalogue's lower- and upper-case forms of name.
bool names_match(const char* text, const char* lower, const char* upper) {
  // Only the two given spellings are compared, by the collation of the current locale. "geometric"
  // and "GEOMETRIC" match; a mixed "Geometric" does so only where that collation treats it as
  // equal.
  return std::strcoll(text, T(lower)) == 0 || std::strcoll(text, T(upper)) == 0;
}

}  // namespace

// Turns the driver's raw record into an md_mirror_t and caches it on the name. After the record is
// obtained each step runs only while rc is 0, so there is one place that frees the raw record and
// one that frees an unfinished mirror. Callers must not free the result, which goes when the name
// is invalidated.
extern "C" md_mirror_t* meta_get_mirror_common(mdsetname_t* sp, mdname_t* np, int fast, md_error_t* ep) {
  md_common_t* cached = nullptr;
  // There are three outcomes: a cached unit, a fresh raw record, or neither, in which case ep
  // holds the error.
  void* rec = meta_unit_begin(sp, np, MD_MIRROR, MDE_MD_NOT_MIRROR, &cached, ep);
  // The cast needs md_common_t to be at the start of md_mirror_t. A cached mirror keeps the resync
  // percentages of the time it was read, so current figures need the name invalidated first.
  if (cached != nullptr) return reinterpret_cast<md_mirror_t*>(cached);
  if (rec == nullptr) return nullptr;
  // Zeroed memory matters: slots skipped below keep a null name and state 0, which is how the
  // other functions recognise an empty slot.
  auto* mirrorp = static_cast<md_mirror_t*>(Zalloc(sizeof(md_mirror_t)));
  meta_unit_fill_common(&mirrorp->common, np, rec);
  minor_t mnum = 0;
  int rc = unit_number(np, &mnum, ep);
  // The record's body is read only inside the fixed mirror record.
  if (rc == 0 && !record_has(rec, 0, MD_MIRROR_REC_SIZE)) rc = bad_record(ep, MDE_MD_BAD_MIRROR, mnum, np);
  if (rc == 0) {
    mirrorp->read_option = static_cast<mm_rd_opt_t>(md_be32_get(rec, MD_MIRROR_RD_OPT_OFF));
    mirrorp->write_option = static_cast<mm_wr_opt_t>(md_be32_get(rec, MD_MIRROR_WR_OPT_OFF));
    mirrorp->pass_num = static_cast<mm_pass_num_t>(md_be16_get(rec, MD_MIRROR_PASS_OFF));
  }
  for (int i = 0; rc == 0 && i < MD_NSUBMIRRORS; ++i) {
    md_submirror_t* smp = &mirrorp->submirrors[i];
    uint32_t state = md_be32_get(rec, MD_SM_FIELD(i, MD_SM_STATE_OFF));
    // State 0 marks an unused slot. It is skipped, not closed up, so the index of each submirror
    // remains its slot in the driver's record.
    if (state == 0) continue;
    // The record holds just a key, which is looked up to get the name; one key without a name
    // makes the whole mirror fail.
    smp->sub_name = key_name(sp, md_be32_get(rec, MD_SM_FIELD(i, MD_SM_KEY_OFF)), fast, ep);
    if (smp->sub_name == nullptr) {
      rc = -1;
      break;
    }
    smp->state = state;
    smp->flags = md_be32_get(rec, MD_SM_FIELD(i, MD_SM_FLAGS_OFF));
    smp->timestamp.tv_sec = static_cast<int32_t>(md_be32_get(rec, MD_SM_FIELD(i, MD_SM_TIME_OFF)));
    // The microseconds follow the seconds, 4 bytes further on; both are signed 32-bit values in
    // the record.
    smp->timestamp.tv_usec = static_cast<int32_t>(md_be32_get(rec, MD_SM_FIELD(i, MD_SM_TIME_OFF + 4)));
  }
  Free(rec);
  if (rc == 0) rc = resync_progress(np, mnum, mirrorp, ep);
  // The mirror is not in the cache yet, so nothing else refers to it and it can be freed here.
  if (rc != 0) {
    meta_free_mirror(mirrorp);
    return nullptr;
  }
  // Caching comes last so that only a completely filled mirror can be found by later calls.
  meta_unit_cache(np, &mirrorp->common);
  return mirrorp;
}

extern "C" md_mirror_t* meta_get_mirror(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  return meta_get_mirror_common(sp, np, 0, ep);
}

// The result is shared catalogue text, cast to char* for the interface; callers must neither
// change nor free it. A value outside the three cases gives "invalid", not null.
extern "C" char* rd_opt_to_name(mm_rd_opt_t opt) {
  switch (opt) {
    case MM_RD_ROUNDROBIN: return const_cast<char*>(T("roundrobin"));
    case MM_RD_GEOMETRIC: return const_cast<char*>(T("geometric"));
    case MM_RD_FIRST: return const_cast<char*>(T("first"));
  }
  return const_cast<char*>(T("invalid"));
}

extern "C" char* wr_opt_to_name(mm_wr_opt_t opt) {
  switch (opt) {
    case MM_WR_PARALLEL: return const_cast<char*>(T("parallel"));
    case MM_WR_SERIAL: return const_cast<char*>(T("serial"));
  }
  return const_cast<char*>(T("invalid"));
}

// Accepts the translated lower- or upper-case name. An unknown name leaves *optp untouched and
// puts a syntax error naming uname and the offending word in ep.
extern "C" int name_to_rd_opt(const char* uname, const char* name, mm_rd_opt_t* optp, md_error_t* ep) {
  if (names_match(name, "roundrobin", "ROUNDROBIN")) *optp = MM_RD_ROUNDROBIN;
  else if (names_match(name, "geometric", "GEOMETRIC")) *optp = MM_RD_GEOMETRIC;
  else if (names_match(name, "first", "FIRST")) *optp = MM_RD_FIRST;
  else return meta_cook_syntax(ep, MDE_BAD_READ_OPT, uname, 1, const_cast<char**>(&name));
  return 0;
}

extern "C" int name_to_wr_opt(const char* uname, const char* name, mm_wr_opt_t* optp, md_error_t* ep) {
  if (names_match(name, "parallel", "PARALLEL")) *optp = MM_WR_PARALLEL;
  else if (names_match(name, "serial", "SERIAL")) *optp = MM_WR_SERIAL;
  else return meta_cook_syntax(ep, MDE_BAD_WRITE_OPT, uname, 1, const_cast<char**>(&name));
  return 0;
}

// Accepts pass numbers 0 to 9. "5" gives 5 and "3x" gives 3, while "10" and "-1" are out of range
// and "abc" or an empty text yields no number; these fail and leave *passp unchanged.
extern "C" int name_to_pass_num(const char* uname, const char* text, mm_pass_num_t* passp, md_error_t* ep) {
  short v = 0;
  char extra = 0;
  // "%hd" reads a leading number; what follows it is not looked at.
  if (std::sscanf(text, "%hd%c", &v, &extra) < 1 || v < 0 || v > 9)
    return meta_cook_syntax(ep, MDE_BAD_PASS, uname, 1, const_cast<char**>(&text));
  *passp = v;
  return 0;
}

// Chooses the printed state by tests whose order matters: running first, then states that a resync
// concerns, then the remaining maintenance states. mirror_status is the caller's, which may have
// had its pending bit removed for this submirror.
extern "C" char* sm_state_to_name(md_submirror_t* smp, md_status_t mirror_status, md_timestamp_t* tvp) {
  // Used only for states without a name; the next such call overwrites the text, so it must be
  // printed or copied before then.
  static char hex[32];
  if (tvp != nullptr) *tvp = smp->timestamp;
  sm_state_t state = smp->state;
  bool pending = (mirror_status & MD_UN_RESYNC_PENDING) != 0;
  if ((state & SMS_RUNNING) != 0) {
    // A running submirror is "Okay" unless a resync is pending and its own flag says that it takes
    // part. In that case it goes on to the next test, where pending alone is enough.
    if (!(pending && (smp->flags & SMF_PENDING_RESYNC) != 0)) return const_cast<char*>(T("Okay"));
  }
  if ((state & 0x54U) != 0 || pending)
    return const_cast<char*>((mirror_status & MD_UN_RESYNC_ACTIVE) != 0 ? T("Resyncing") : T("Needs maintenance"));
  if ((state & 0x2aU) != 0) return const_cast<char*>(T("Needs maintenance"));
  // What none of the tests matched is shown as a number: state 0 with no pending resync prints
  // "0x0".
  std::snprintf(hex, sizeof hex, "0x%x", state);
  return hex;
}

extern "C" int sm_state_to_action(mdsetname_t* sp, md_submirror_t* smp, md_status_t mirror_status,
                                  md_mirror_t* mirrorp, char** actionp, md_error_t* ep) {
  // Each call that gives advice reuses this buffer, so *actionp holds only until the next one.
  // Longer text is cut to fit.
  static char advice[1024];
  *actionp = nullptr;
  sm_state_t state = smp->state;
  bool pending = (mirror_status & MD_UN_RESYNC_PENDING) != 0;
  // No advice is needed during a resync or for a healthy submirror. Here the state must equal
  // SMS_RUNNING exactly, while sm_state_to_name tests just the bit. *actionp stays null and the
  // result is 0.
  if ((mirror_status & MD_UN_RESYNC_ACTIVE) != 0 || (state == SMS_RUNNING && !pending)) return 0;
  const char* mname = mirrorp->common.name->cname;
  // Naming the component to swap is possible only for a stripe with an erred component. Other
  // kinds of submirror, and a stripe where no such component is found, go on to the general advice
  // below.
  if (metaismeta(smp->sub_name) && (state & SMS_COMP_ERRED) != 0) {
    const char* misc = metagetmiscname(smp->sub_name, ep);
    if (misc == nullptr) return -1;
    if (std::strcmp(misc, MD_STRIPE) == 0) {
      mdname_t* compnp = nullptr;
      comp_state_t cstate = 0;
      if (meta_find_erred_comp(sp, smp->sub_name, &compnp, &cstate, ep) != 0) return -1;
      if (compnp != nullptr) {
        // A component in the CS_LAST_ERRED state has to wait for the others, so its advice says so
        // first. Otherwise mirror d10 with component c1t0d0s0 gives "swapcomp d10 c1t0d0s0 <new
        // device>".
        const char* fmt = cstate == CS_LAST_ERRED
                              ? T("after replacing \"Maintenance\" components:\n\t\tswapcomp %s %s <new device>")
                              : T("swapcomp %s %s <new device>");
        std::snprintf(advice, sizeof advice, fmt, mname, compnp->cname);
        *actionp = advice;
        return 0;
      }
    }
  }
  if ((state & 0x5cU) != 0 || pending)
    std::snprintf(advice, sizeof advice, T("catchup %s"), mname);
  else if ((state & SMS_OFFLINE) != 0)
    std::snprintf(advice, sizeof advice, T("bringup %s %s"), mname, smp->sub_name->cname);
  else
    std::snprintf(advice, sizeof advice, "%s", T("???"));
  *actionp = advice;
  return 0;
}
