// Trans devices: the reader of the driver's trans record, the printed names
// of the trans and log states, and the repair advice for them (the command
// sequence that brings an erred log back, shared or not).
#include <libintl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "meta_base.h"
#include "trans_internal.h"
#include "units_internal.h"

using namespace mdunits;

// Turns the driver's big-endian trans record into a cached md_trans_t and derives state names and
// repair advice from it. meta_get_trans_common does the decoding; the naming and advice functions
// work from the flags and log error bits it stored. Two kinds of advice exist: mt_flags_to_action
// points from the unit to its log with this message, while mt_l_error_to_action builds the actual
// commands for a log from the erred units that use it.
extern "C" const char FIX_MSG[] = "    To Fix: Please refer to the log device's status.\n";

namespace {

// The stamp is two 32-bit words, seconds and then microseconds four bytes on. The casts go through
// int32_t so the sign survives: 0xFFFFFFFF reads as -1.
md_timestamp_t stamp(const void* rec, size_t off) {
  md_timestamp_t tv;
  tv.tv_sec = static_cast<int32_t>(md_be32_get(rec, off));
  tv.tv_usec = static_cast<int32_t>(md_be32_get(rec, off + 4));
  return tv;
}

// The log's first data block as the driver keeps it; with
// META_DEBUG_START_BLK a larger start from the label is reported first.
void set_log_start(mdsetname_t* sp, mdname_t* lognp, md_daddr_t start) {
  if (std::getenv("META_DEBUG_START_BLK") != nullptr) {
    // The check uses its own error, so a failed label lookup can't make the unit's read fail.
    md_error_t e = mdnullerror;
    md_daddr_t computed = metagetstart(sp, lognp, &e);
    mdclrerror(&e);
    if (computed > start) md_eprintf("%s: suspected bad start block [trans]\n", lognp->cname);
  }
  lognp->start_blk = start;
}

bool erred(const md_trans_t* tp) { return (tp->log_error & (LDL_ERROR | LDL_HERROR)) != 0; }

}  // namespace

// Returns the cached unit if there is one, else decodes a fresh record. The result stays in the
// cache, so callers don't free it.
extern "C" md_trans_t* meta_get_trans_common(mdsetname_t* sp, mdname_t* np, int fast, md_error_t* ep) {
  md_common_t* cached = nullptr;
  void* rec = meta_unit_begin(sp, np, MD_TRANS, MDE_MD_NOT_TRANS, &cached, ep);
  if (cached != nullptr) return reinterpret_cast<md_trans_t*>(cached);
  if (rec == nullptr) return nullptr;
  minor_t mnum = 0;
  if (!record_has(rec, 0, MD_TRANS_REC_SIZE) || unit_number(np, &mnum, ep) != 0) {
    Free(rec);
    // Tells the two failures apart: unit_number has already filled ep, while a short record leaves
    // it clear and still needs the bad-record error.
    if (!mdisok(ep)) return nullptr;
    bad_record(ep, MDE_MD_BAD_TRANS, mnum, np);
    return nullptr;
  }
  auto* tp = static_cast<md_trans_t*>(Zalloc(sizeof(md_trans_t)));
  meta_unit_fill_common(&tp->common, np, rec);
  tp->flags = md_be32_get(rec, MD_TRANS_FLAGS_OFF);
  tp->master_name = key_name(sp, md_be32_get(rec, MD_TRANS_M_KEY_OFF), fast, ep);
  // A detached unit has no log key to resolve, so log_name stays null; the printing code tests for
  // that.
  if (tp->master_name != nullptr && (tp->flags & TRANS_DETACHED) == 0) {
    tp->log_name = key_name(sp, md_be32_get(rec, MD_TRANS_L_KEY_OFF), fast, ep);
    // Data begins one largest transfer after the log's start: start 16 and maxtransfer 128 give
    // block 144.
    if (tp->log_name != nullptr)
      set_log_start(sp, tp->log_name,
                    static_cast<md_daddr_t>(md_be32_get(rec, MD_TRANS_L_START_OFF) +
                                            md_be32_get(rec, MD_TRANS_L_MAXTRANSFER_OFF)));
  }
  // A missing log name is an error only when the unit isn't detached. Both allocations are
  // released here because nothing has been cached yet.
  if (tp->master_name == nullptr || ((tp->flags & TRANS_DETACHED) == 0 && tp->log_name == nullptr)) {
    Free(rec);
    Free(tp);
    return nullptr;
  }
  tp->timestamp = stamp(rec, MD_TRANS_TIMESTAMP_OFF);
  tp->log_error = md_be32_get(rec, MD_TRANS_L_ERROR_OFF);
  tp->log_timestamp = stamp(rec, MD_TRANS_L_TIMESTAMP_OFF);
  tp->log_size = static_cast<int32_t>(md_be32_get(rec, MD_TRANS_L_SIZE_OFF));
  tp->debug = md_be32_get(rec, MD_TRANS_DEBUG_OFF);
  Free(rec);
  // Cached last, once every field is set, so a failed read never leaves a half-filled unit behind.
  meta_unit_cache(np, &tp->common);
  return tp;
}

extern "C" md_trans_t* meta_get_trans(mdsetname_t* sp, mdname_t* np, md_error_t* ep) {
  return meta_get_trans_common(sp, np, 0, ep);
}

// Attach and detach states hide the log's state, and detached wins over the two transitions. The
// time is the unit's own even when the name comes from the log error, hence the null passed on
// below.
extern "C" const char* mt_flags_to_name(md_trans_t* transp, md_timestamp_t* tvp) {
  if (tvp != nullptr) *tvp = transp->timestamp;
  if ((transp->flags & TRANS_DETACHED) != 0) return dgettext(TEXT_DOMAIN, "Detached");
  if ((transp->flags & TRANS_DETACHING) != 0) return dgettext(TEXT_DOMAIN, "Detaching");
  if ((transp->flags & TRANS_ATTACHING) != 0) return dgettext(TEXT_DOMAIN, "Attaching");
  return mt_l_error_to_name(transp, nullptr);
}

// LDL_ERROR is tested first, so a log with both bits set shows "Error". The time returned is the
// log's, not the unit's.
extern "C" const char* mt_l_error_to_name(md_trans_t* transp, md_timestamp_t* tvp) {
  if (tvp != nullptr) *tvp = transp->log_timestamp;
  if ((transp->log_error & LDL_ERROR) != 0) return dgettext(TEXT_DOMAIN, "Error");
  if ((transp->log_error & LDL_HERROR) != 0) return dgettext(TEXT_DOMAIN, "Hard Error");
  return dgettext(TEXT_DOMAIN, "Okay");
}

// Null means no advice, which includes units being attached or detached. Otherwise the text is a
// copy that the caller frees.
extern "C" char* mt_flags_to_action(md_trans_t* transp) {
  if (transp == nullptr || (transp->flags & (TRANS_DETACHING | TRANS_DETACHED | TRANS_ATTACHING)) != 0)
    return nullptr;
  return erred(transp) ? Strdup(dgettext(TEXT_DOMAIN, FIX_MSG)) : nullptr;
}

extern "C" char* mt_l_error_to_action(mdsetname_t* sp, mdnamelist_t* transnlp, mdname_t* lognp, md_error_t* ep) {
  // The erred trans units on this log, in list order.
  struct Erred {
    mdname_t* np;
    std::string mountp;
  };
  std::vector<Erred> units;
  for (mdnamelist_t* p = transnlp; p != nullptr; p = p->next) {
    // A unit that can't be read is passed over, so the others on the log still get their advice.
    md_trans_t* tp = meta_get_trans(sp, p->namep, ep);
    if (tp == nullptr) {
      mdclrerror(ep);
      continue;
    }
    if (!erred(tp) || tp->log_name == nullptr || std::strcmp(tp->log_name->bname, lognp->bname) != 0) continue;
    units.push_back({p->namep, {}});
  }
  if (units.empty()) return nullptr;
  bool any_mounted = false;
  std::string first;
  for (Erred& u : units) {
    // Cleared for each unit so that the tests on ep below judge this unit's check and not an
    // earlier one.
    mdclrerror(ep);
    bool mounted = false;
    if (meta_check_mounted(sp, u.np, ep) != 0) {
      if (mdiserror(ep, MDEC_VOID, MDE_UNIT_NOT_FOUND)) return nullptr;
      mounted = mdiserror(ep, MDEC_USE, MDE_USE_MOUNTED);
      mdclrerror(ep);
    }
    if (trans_mount_point(u.np, &u.mountp, ep) != 0) return nullptr;
    if (mounted && !u.mountp.empty()) {
      any_mounted = true;
      // One mounted unit settles the layout, so the search stops; the next loop looks up mount
      // points for the units not reached.
      break;
    }
  }
  // With nothing mounted the result is one line, "fsck" and the raw names, that fits behind the
  // caller's "Invoke:". With d1 mounted on /a and d2 not, it starts on a new line instead: umount
  // /a, then fsck of both raw devices, then mount of d1 on /a. The order matters, as file systems
  // must be unmounted before fsck repairs them.
  std::string second = any_mounted ? "            fsck" : "fsck";
  std::string third;
  for (Erred& u : units) {
    if (u.mountp.empty()) {
      md_error_t e = mdnullerror;
      if (trans_mount_point(u.np, &u.mountp, &e) != 0) mdclrerror(&e);
    }
    bool mounted = !u.mountp.empty();
    // Appended piece by piece: no temporaries joined to literals.
    if (mounted) first.append("            umount ").append(u.mountp).append("\n");
    second.append(" ").append(u.np->rname);
    if (mounted) third.append("            mount ").append(u.np->bname).append(" ").append(u.mountp).append("\n");
  }
  std::string all;
  if (any_mounted) all.push_back('\n');
  all.append(first);
  all.append(second);
  if (any_mounted) all.append("\n");
  all.append(third);
  return Strdup(all.c_str());
}
