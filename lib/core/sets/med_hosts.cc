// Mediator hosts: the two forms of a set's mediator host list, and the
// addresses the driver needs to reach them.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "meta_base.h"
#include "meta_med.h"
#include "plxkx_binding.h"

namespace {

// Copies mediator host lists between their two forms and fills in the flags and addresses the
// driver needs. Each entry point first asks slot_limit for the number of slots to walk; it fails
// when the driver reports none and caps the number at MED_MAX_HOSTS, the size of the arrays.
// meta_h2hi leaves flags and addresses untouched, so meta_med_hnm2ip has to run on its result
// before they are used.
int slot_limit(md_error_t *ep) {
  int max = get_max_meds(ep);
  if (max <= 0) return -1;
  return max > MED_MAX_HOSTS ? MED_MAX_HOSTS : max;
}

// Bounds a record's count to the name array: -1 becomes 0 and 5 becomes 3. The copy routines still
// pass on the count itself unchanged.
int name_count(int32_t cnt) { return cnt < 0 ? 0 : (cnt > MAX_HOST_ADDRS ? MAX_HOST_ADDRS : cnt); }

// The host database's first IPv4 address of name, in network byte order.
int host_address(const char *name, uint32_t *addr, md_error_t *ep) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return mdsyserror(ep, EADDRNOTAVAIL, name);
  int rval = 0;
  const struct addrinfo *v4 = nullptr;
  // The hints name no address family, so IPv6 entries may come first and are skipped; a host
  // without IPv4 ends in EPFNOSUPPORT.
  for (const struct addrinfo *p = res; p != nullptr && v4 == nullptr; p = p->ai_next)
    if (p->ai_family == AF_INET && p->ai_addr != nullptr) v4 = p;
  if (v4 == nullptr)
    rval = mdsyserror(ep, EPFNOSUPPORT, name);
  else
    *addr = reinterpret_cast<const struct sockaddr_in *>(v4->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return rval;
}

}  // namespace

extern "C" {

int meta_h2hi(md_h_arr_t *mdhp, md_hi_arr_t *mdhip, md_error_t *ep) {
  int max = slot_limit(ep);
  if (max < 0) return -1;
  mdhip->n_cnt = mdhp->n_cnt;
  for (int i = 0; i < max; ++i) {
    mdhip->n_lst[i].a_cnt = mdhp->n_lst[i].a_cnt;
    for (int j = 0; j < name_count(mdhp->n_lst[i].a_cnt); ++j) {
      std::memcpy(mdhip->n_lst[i].a_nm[j], mdhp->n_lst[i].a_nm[j], MD_MAX_NODENAME);
      // A name that fills the whole field loses its last byte to the terminator.
      mdhip->n_lst[i].a_nm[j][MD_MAX_NODENAME - 1] = '\0';
    }
  }
  return 0;
}

int meta_hi2h(md_hi_arr_t *mdhip, md_h_arr_t *mdhp, md_error_t *ep) {
  int max = slot_limit(ep);
  if (max < 0) return -1;
  mdhp->n_cnt = mdhip->n_cnt;
  for (int i = 0; i < max; ++i) {
    mdhp->n_lst[i].a_cnt = mdhip->n_lst[i].a_cnt;
    for (int j = 0; j < name_count(mdhip->n_lst[i].a_cnt); ++j) {
      std::memcpy(mdhp->n_lst[i].a_nm[j], mdhip->n_lst[i].a_nm[j], MD_MAX_NODENAME);
      mdhp->n_lst[i].a_nm[j][MD_MAX_NODENAME - 1] = '\0';
    }
  }
  return 0;
}

int meta_med_hnm2ip(md_hi_arr_t *mdhip, md_error_t *ep) {
  int max = slot_limit(ep);
  if (max < 0) return -1;
  for (int i = 0; i < max; ++i) {
    md_hi_t &h = mdhip->n_lst[i];
    h.a_flg = 0;
    int n = name_count(h.a_cnt);
    // Only the slot's first name is compared with this node; a match on a later alias does not set
    // the flag.
    if (n > 0 && std::strcmp(h.a_nm[0], mynode()) == 0) h.a_flg |= MD_HI_THIS_NODE;
    for (int j = 0; j < n; ++j) {
      // The cluster's private interconnect first, then the host database.
      struct in_addr a;
      std::memset(&a, 0, sizeof a);
      if (plxkx_get_priv_ipaddr != nullptr && plxkx_get_priv_ipaddr(h.a_nm[j], &a) == 0) {
        h.a_ip[j] = a.s_addr;
        continue;
      }
      // One unresolved name ends the call; addresses stored before it stay in mdhip.
      if (host_address(h.a_nm[j], &h.a_ip[j], ep) != 0) return -1;
    }
  }
  return 0;
}

}  // extern "C"
