// The one request every queue operation sends.
#pragma once

#include "meta_notify.h"

namespace mdnotify {

// Sends cmd on the queue qname with the fields the caller put into req
// (big-endian). -22 before anything is sent for a null request or record, a
// name of 64 characters or more, or an empty name on anything but a put;
// else 0, or the negated errno with ep holding a system error named with
// the queue name.
int notify_send(const char* qname, uint32_t cmd, md_event_ioctl_t* req, md_error_t* ep);

}  // namespace mdnotify
