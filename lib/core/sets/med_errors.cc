// Mediator error numbers and texts, and a mediator answer's error as the
// caller's error record.
#include <libintl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "med_prot.h"
#include "meta_base.h"

namespace {

// Turns the status part of a mediator daemon's answer into the caller's md_error_t. meddstealerror
// joins the answering node, the further text and a description into one line, hands it to mderror,
// then releases the answer's strings. Negative numbers get their description from the table
// through med_errnum_to_str, positive ones from the system's errno texts. A number with no text is
// printed as a number.
#define N_(s) s

// Indexed by the negated error number, so the order must follow md_med_errno_t: -2 picks entry 2.
// N_ leaves the string as it is; translation happens at look-up.
const char *const kTexts[] = {
    N_("No Error"),
    N_("set number in arguments != set number in data"),
    N_("no matching mediator record found"),
    N_("mediator database record offset in not valid"),
    N_("mediator database record checksum is not valid"),
    N_("mediator database record revision is not valid"),
    N_("mediator database record magic is not valid"),
    N_("mediator database record record size is not valid"),
    N_("mediator database header checksum is not valid"),
    N_("mediator database header revision is not valid"),
    N_("mediator database header magic is not valid"),
    N_("mediator database header record size is not valid"),
    N_("unable to delete key from mediator database"),
    N_("unable to add key to mediator database"),
    N_("mediator database size is not valid"),
    N_("mediator database is not initialized"),
    N_("mediator host has no mediator data for host"),
};

std::string format_number(const char *fmt, int n) {
  char buf[128];
  (void)std::snprintf(buf, sizeof buf, fmt, n);
  return buf;
}

}  // namespace

extern "C" {

const char *med_errnum_to_str(int errnum) {
  // MDE_MED_LAST is the lowest number, -16, so -17 and 1 both yield nullptr.
  if (errnum > 0 || errnum < MDE_MED_LAST) return nullptr;
  return dgettext(TEXT_DOMAIN, kTexts[-errnum]);
}

int meddstealerror(md_error_t *ep, med_err_t *medep) {
  int rval = 0;
  if (medep->med_errno != 0) {
    std::string line;
    // Empty parts leave no stray separator: node "hosta", no further text and errno -2 give
    // "hosta: no matching mediator record found".
    if (medep->med_node != nullptr && medep->med_node[0] != '\0') (line += medep->med_node) += ": ";
    if (medep->med_misc != nullptr && medep->med_misc[0] != '\0') (line += medep->med_misc) += ": ";
    if (medep->med_errno < 0) {
      const char *t = med_errnum_to_str(medep->med_errno);
      line += t != nullptr ? std::string(t) : format_number(dgettext(TEXT_DOMAIN, "unknown mediator errno %d"), medep->med_errno);
    } else {
      // strerror makes up a text for numbers it does not know.
      const char *t = strerrorname_np(medep->med_errno) != nullptr ? std::strerror(medep->med_errno) : nullptr;
      line += t != nullptr ? std::string(t) : format_number(dgettext(TEXT_DOMAIN, "errno %d out of range"), medep->med_errno);
    }
    rval = mderror(ep, MDE_MED_TEXT, line.c_str());
  }
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_med_err_t), reinterpret_cast<char *>(medep));
  // Clears the freed pointers, so a second call finds errno 0 and nothing to free.
  std::memset(medep, 0, sizeof *medep);
  return rval;
}

}  // extern "C"
