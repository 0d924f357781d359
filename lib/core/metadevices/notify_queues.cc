// Event queues: sending the notification request, and creating, deleting
// and testing queues.
#include <arpa/inet.h>
#include <libintl.h>

#include <cerrno>
#include <cstring>

#include "meta_base.h"
#include "notify_internal.h"

namespace mdnotify {

int notify_send(const char* qname, uint32_t cmd, md_event_ioctl_t* req, md_error_t* ep) {
  if (req == nullptr || ep == nullptr) return -EINVAL;
  if (qname == nullptr) qname = "";
  // The bounded length leaves room for the terminating zero: 63 characters fit, 64 do not.
  size_t len = strnlen(qname, MD_NOTIFY_NAMESZ);
  if (len >= MD_NOTIFY_NAMESZ || (len == 0 && cmd != EQ_PUT)) return -EINVAL;
  std::memset(req->md_driver, 0, sizeof req->md_driver);
  std::strcpy(req->md_driver, MD_NOTIFY);
  req->setno = 0;
  req->magic = htonl(MD_NOTIFY_MAGIC);
  req->rev = htonl(MD_NOTIFY_REVISION);
  std::memset(req->qname, 0, sizeof req->qname);
  std::memcpy(req->qname, qname, len);
  req->cmd = htonl(cmd);
  mdclrerror(ep);
  // Cleared so that an old errno is not taken for this request's failure.
  errno = 0;
  if (metaioctl(MD_IOC_NOTIFY, req, ep, qname) == 0) return 0;
  int err = errno;
  // The system error in ep goes before errno, and EINVAL stands in when both are zero, so a failed
  // request cannot return 0.
  if (ep->errclass == MDEC_SYS && ep->info.sys_error.errnum != 0) err = ep->info.sys_error.errnum;
  if (err == 0) err = EINVAL;
  if (mdisok(ep)) mdsyserror(ep, err, qname);
  return -err;
}

}  // namespace mdnotify

using mdnotify::notify_send;

// A system error comes back as a negated errno. A failure without one in ep, such as a name that
// is too long, comes back positive.
extern "C" int meta_notify_createq(const char* qname, uint32_t flags, md_error_t* ep) {
  mdclrerror(ep);
  if (qname == nullptr || *qname == '\0') {
    mdsyserror(ep, EINVAL, dgettext(TEXT_DOMAIN, "null or zero-length queue name"));
    return EINVAL;
  }
  md_event_ioctl_t req{};
  req.permanent = htonl((flags & EVFLG_PERMANENT) != 0 ? 1 : 0);
  int rc = notify_send(qname, EQ_ON, &req, ep);
  // An existing queue counts as success unless the caller set EVFLG_EXISTERR.
  if (rc == -EEXIST && (flags & EVFLG_EXISTERR) == 0) {
    mdclrerror(ep);
    rc = 0;
  }
  if (rc == 0) return 0;
  if (ep != nullptr && ep->errclass == MDEC_SYS) return -ep->info.sys_error.errnum;
  return -rc;
}

// Returns 0 or a positive errno.
extern "C" int meta_notify_deleteq(const char* qname, md_error_t* ep) {
  md_event_ioctl_t req{};
  return -notify_send(qname, EQ_OFF, &req, ep);
}

// Sends the same EQ_ON request as meta_notify_createq and takes EEXIST as the yes. Every other
// outcome, success included, gives 0.
extern "C" int meta_notify_validq(const char* qname, md_error_t* ep) {
  md_event_ioctl_t req{};
  if (notify_send(qname, EQ_ON, &req, ep) != -EEXIST) return 0;
  mdclrerror(ep);
  return 1;
}

// Not supported: qnames is left alone and the errno is negative, while meta_notify_flushq returns
// it positive.
extern "C" int meta_notify_listq(char*** qnames, md_error_t* ep) {
  (void)qnames;
  mdclrerror(ep);
  mdsyserror(ep, EOPNOTSUPP, "EOPNOTSUPP");
  return -EOPNOTSUPP;
}

extern "C" int meta_notify_flushq(const char* qname, md_error_t* ep) {
  (void)qname;
  mdclrerror(ep);
  mdsyserror(ep, EOPNOTSUPP, "EOPNOTSUPP");
  return EOPNOTSUPP;
}
