// Events: the driver's numbering and the library's, taking events from a
// queue and putting them into every queue.
#include <arpa/inet.h>
#include <libintl.h>

#include <cerrno>
#include <cstring>

#include "meta_base.h"
#include "meta_units.h"
#include "notify_internal.h"

using mdnotify::notify_send;

extern "C" {

// Each pair holds a driver tag and the library's object type. meta_notify_getev searches by the
// first value, meta_notify_doputev by the second, so one table serves both directions. The pair
// with EQ_TAG_LAST stops the search and is not matched itself: new pairs must go before it.
const md_ev_map_t tag2obj_typetab[] = {
    {0, EVO_EMPTY}, {1, EVO_METADEV}, {2, 6},  {3, 7},  {4, 8},           {5, EVO_SET},
    {6, EVO_DRIVE}, {7, EVO_HOST},    {8, EVO_MEDIATOR}, {9, EVO_UNSPECIFIED}, {EQ_TAG_LAST, 0},
};

// The two numberings do not run in step, so no fixed offset could replace the table. 0x414 and 36
// differ by 1008, but the next pair, 0x415 and 38, by 1007. Here EQ_EV_LAST ends the search.
const md_ev_map_t evdrv2evlib_typetab[] = {
    {0x0, 1},       {0x1, 2},       {0x2, 3},   {0x3, 4},   {0x4, 5},   {0x5, 6},   {0x6, 7},
    {0x7, 8},       {0x8, 9},       {0x9, 10},  {0xa, 11},  {0xb, 12},  {0xc, 13},  {0xd, 14},
    {0xe, 15},      {0x400, 16},    {0x401, 17}, {0x402, 18}, {0x403, 19}, {0x404, 20}, {0x405, 21},
    {0x406, 22},    {0x407, 23},    {0x408, 24}, {0x409, 25}, {0x40a, 26}, {0x40b, 27}, {0x40c, 28},
    {0x40d, 29},    {0x40e, 30},    {0x410, 32}, {0x411, 33}, {0x412, 34}, {0x413, 35}, {0x414, 36},
    {0x415, 38},    {0x416, 39},    {0x417, 40}, {0x418, 41}, {0x419, 42}, {0x41a, 43}, {0x41b, 44},
    {0x41c, 45},    {0x41d, 46},    {EQ_EV_USER, EV_USER}, {0x100001, 48}, {EQ_EV_LAST, 0},
};

}  // extern "C"

namespace {

// The end mark is tested before the value, so its own library number is not returned. A driver
// number without a pair gives otherwise.
uint32_t lib_of(const md_ev_map_t* tab, uint32_t last, uint32_t drv, uint32_t otherwise) {
  for (; tab->drv != last; ++tab)
    if (tab->drv == drv) return tab->lib;
  return otherwise;
}

// The reverse search takes the first pair whose library number fits. Library event 38 gives 0x415,
// while 37 has no pair among the plain numbers.
uint32_t drv_of(const md_ev_map_t* tab, uint32_t last, uint32_t lib, uint32_t otherwise) {
  for (; tab->drv != last; ++tab)
    if (tab->lib == lib) return tab->drv;
  return otherwise;
}

// A metadevice's type from its driver module; a metadevice of a type not
// learned when anything fails.
uint32_t metadevice_type(uint32_t setno, uint32_t obj) {
  // Errors go into a local record, because a failed lookup must not turn an event already taken
  // into a failure for the caller.
  md_error_t e = mdnullerror;
  uint32_t type = EVO_METADEV;
  mdsetname_t* sp = metasetnosetname(setno, &e);
  mdname_t* np = sp != nullptr ? metamnumname(&sp, MD_DEV_MINOR(obj), 0, &e) : nullptr;
  if (np != nullptr) {
    // Done before the module is asked for, so that the answer does not rest on what the name
    // already holds.
    meta_invalidate_name(np);
    if (const char* module = metagetmiscname(np, &e)) {
      if (std::strcmp(module, MD_STRIPE) == 0) type = EVO_STRIPE;
      else if (std::strcmp(module, MD_MIRROR) == 0) type = EVO_MIRROR;
      else if (std::strcmp(module, MD_RAID) == 0) type = EVO_RAID5;
      else if (std::strcmp(module, MD_TRANS) == 0) type = EVO_TRANS;
    }
  }
  mdclrerror(&e);
  return type;
}

}  // namespace

// Returns 1 for an event, -EAGAIN when the driver answers so, else a negated errno. The set and
// object numbers in evp go out with the request, so the caller must set them. On -EAGAIN the
// record is overwritten too; on other errors it stays as it was.
extern "C" int meta_notify_getev(const char* qname, uint32_t flags, md_ev_t* evp, md_error_t* ep) {
  if (evp == nullptr) return -EINVAL;
  md_event_ioctl_t req{};
  req.ev_setno = htonl(evp->setno);
  req.obj = htonl(evp->obj_id);
  int rc = notify_send(qname, (flags & EVFLG_WAIT) != 0 ? EQ_GET_WAIT : EQ_GET_NOWAIT, &req, ep);
  if (rc != 0 && rc != -EAGAIN) return rc;
  evp->obj_type = lib_of(tag2obj_typetab, EQ_TAG_LAST, ntohl(req.obj_tag), EVO_UNSPECIFIED);
  evp->setno = ntohl(req.ev_setno);
  evp->ev_code = lib_of(evdrv2evlib_typetab, EQ_EV_LAST, ntohl(req.event), 0);
  evp->obj_id = ntohl(req.obj);
  evp->udata[0] = ntohl(req.udata[0]);
  evp->udata[1] = ntohl(req.udata[1]);
  // Must follow the conversion of setno and obj_id, which the lookup uses. The driver's tag says
  // only that the object is a metadevice.
  if (evp->obj_type == EVO_METADEV) evp->obj_type = metadevice_type(evp->setno, evp->obj_id);
  return rc == 0 ? 1 : rc;
}

// Calls meta_notify_getev until an event with code EV_NONE arrives and returns the number
// collected. The caller releases the list with meta_notify_freeevlist. On failure *evlpp stays
// null.
extern "C" int meta_notify_getevlist(const char* qname, uint32_t flags, md_evlist_t** evlpp, md_error_t* ep) {
  mdclrerror(ep);
  if (evlpp == nullptr) {
    mdsyserror(ep, EINVAL, dgettext(TEXT_DOMAIN, "No event list pointer"));
    return -EINVAL;
  }
  *evlpp = nullptr;
  if (qname == nullptr || *qname == '\0') {
    mdsyserror(ep, EINVAL, dgettext(TEXT_DOMAIN, "Null or zero-length queue name"));
    return -EINVAL;
  }
  md_evlist_t* head = nullptr;
  // tail points at the link to fill next, at first head itself, so the first element needs no case
  // of its own and the queue's order is kept.
  md_evlist_t** tail = &head;
  int count = 0;
  for (;;) {
    auto* evp = static_cast<md_ev_t*>(Zalloc(sizeof(md_ev_t)));
    *evp = md_ev_t{EVO_EMPTY, static_cast<uint32_t>(-1), EV_NONE, static_cast<uint32_t>(-1), {0, 0}};
    int rc = meta_notify_getev(qname, flags, evp, ep);
    // For a list this is no failure: the error is cleared and the event code below decides whether
    // the list ends.
    if (rc == -EAGAIN) {
      mdclrerror(ep);
      rc = 0;
    }
    if (rc < 0 || evp->ev_code == EV_NONE) {
      Free(evp);
      if (rc >= 0) break;
      // An error part way gives up the events collected so far, and the caller gets only the
      // errno.
      meta_notify_freeevlist(head);
      return rc;
    }
    auto* elem = static_cast<md_evlist_t*>(Zalloc(sizeof(md_evlist_t)));
    elem->evp = evp;
    *tail = elem;
    tail = &elem->next;
    ++count;
    // Only the first get waits: the rest take what is queued already.
    flags &= ~static_cast<uint32_t>(EVFLG_WAIT);
  }
  *evlpp = head;
  return count;
}

// A failed send gives a positive errno, since notify_send's negative result is negated. Only a
// null argument gives a negative value, and meta_notify_putevlist depends on that difference.
extern "C" int meta_notify_doputev(md_ev_t* evp, md_error_t* ep) {
  if (evp == nullptr || ep == nullptr) return -EINVAL;
  md_event_ioctl_t req{};
  // 9 is the tag paired with EVO_UNSPECIFIED, used for an object type the table lacks.
  req.obj_tag = htonl(drv_of(tag2obj_typetab, EQ_TAG_LAST, evp->obj_type, 9));
  req.ev_setno = htonl(evp->setno);
  req.obj = htonl(evp->obj_id);
  req.event = htonl(drv_of(evdrv2evlib_typetab, EQ_EV_LAST, evp->ev_code, 0));
  req.udata[0] = htonl(evp->udata[0]);
  req.udata[1] = htonl(evp->udata[1]);
  return -notify_send("", EQ_PUT, &req, ep);
}

// Writes EV_USER into the caller's own record, so the code it held before is lost.
extern "C" int meta_notify_putev(md_ev_t* evp, md_error_t* ep) {
  if (evp == nullptr) return -EINVAL;
  evp->ev_code = EV_USER;
  return meta_notify_doputev(evp, ep);
}

// A positive errno is kept and the rest of the list is still sent; a negative result stops at
// once. If the second of three events fails, the result is its errno, not 2.
extern "C" int meta_notify_putevlist(md_evlist_t* evlp, md_error_t* ep) {
  int last = 0, count = 0;
  for (; evlp != nullptr; evlp = evlp->next) {
    int rc = meta_notify_doputev(evlp->evp, ep);
    if (rc < 0) return rc;
    if (rc != 0) last = rc;
    else ++count;
  }
  return last != 0 ? last : count;
}

// For callers that cannot act on a failure: the result is dropped and the error is cleared here.
extern "C" void meta_notify_sendev(uint32_t obj_type, uint32_t setno, uint32_t obj_id, uint32_t ev_code) {
  md_ev_t ev{obj_type, setno, ev_code, obj_id, {0, 0}};
  md_error_t scratch = mdnullerror;
  (void)meta_notify_doputev(&ev, &scratch);
  mdclrerror(&scratch);
}

extern "C" void meta_notify_freeevlist(md_evlist_t* evlp) {
  while (evlp != nullptr) {
    // Read before the element that holds it is freed.
    md_evlist_t* next = evlp->next;
    Free(evlp->evp);
    Free(evlp);
    evlp = next;
  }
}
