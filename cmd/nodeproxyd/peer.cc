// Who may use the privileged procedures: root on this node or on another
// cluster node.
//
// AUTH_SYS credentials are whatever the client claims. A claim of root is
// only believed from a reserved source port, which only a privileged process
// can bind; the node is then identified by a reverse lookup of the caller's
// address.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "mdc_prot.h"
#include "nodeproxyd.h"
#include "plxkx_binding.h"

namespace nodeproxyd {
namespace {

// The caller's address as an IPv4 or IPv6 address with its port; mapped
// IPv4 addresses are unwrapped so that they resolve like plain ones.
struct Caller {
  int family = AF_UNSPEC;
  in_addr v4{};
  in6_addr v6{};
  unsigned port = 0;
};

bool caller_of(const svc_req* rq, Caller& c) {
  const netbuf* nb = svc_getrpccaller(rq->rq_xprt);
  if (!nb || !nb->buf) return false;
  const auto* sa = static_cast<const sockaddr*>(nb->buf);
  if (sa->sa_family == AF_INET && nb->len >= sizeof(sockaddr_in)) {
    const auto* sin = static_cast<const sockaddr_in*>(nb->buf);
    c.family = AF_INET;
    c.v4 = sin->sin_addr;
    c.port = ntohs(sin->sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6 && nb->len >= sizeof(sockaddr_in6)) {
    const auto* sin6 = static_cast<const sockaddr_in6*>(nb->buf);
    c.port = ntohs(sin6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      c.family = AF_INET;
      std::memcpy(&c.v4, sin6->sin6_addr.s6_addr + 12, sizeof c.v4);
    } else {
      c.family = AF_INET6;
      c.v6 = sin6->sin6_addr;
    }
    return true;
  }
  return false;
}

// Every name the host database gives the address: the official name and its
// aliases.
std::vector<std::string> names_of(const Caller& c) {
  std::vector<std::string> names;
  hostent he;
  hostent* res = nullptr;
  int herr = 0;
  std::vector<char> buf(4096);
  const void* addr = c.family == AF_INET ? static_cast<const void*>(&c.v4) : &c.v6;
  socklen_t len = c.family == AF_INET ? sizeof c.v4 : sizeof c.v6;
  for (;;) {
    int rc = gethostbyaddr_r(addr, len, c.family, &he, buf.data(), buf.size(), &res, &herr);
    if (rc == ERANGE && buf.size() < 65536) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !res) return names;
    break;
  }
  if (res->h_name && *res->h_name) names.emplace_back(res->h_name);
  for (char** a = res->h_aliases; a && *a; ++a)
    if (**a) names.emplace_back(*a);
  return names;
}

// A cluster node's name converts to its node id; anything else stays as it
// was.
bool names_cluster_node(const std::string& name) {
  char buf[MDC_MAX_HOSTLEN + 1];
  if (name.size() >= sizeof buf) return false;
  std::memcpy(buf, name.c_str(), name.size() + 1);
  plxkx_cm_nm2nid(buf);
  return std::strcmp(buf, name.c_str()) != 0;
}

}  // namespace

const char* refuse_reason(const svc_req* rq) {
  const auto* cred = reinterpret_cast<const authunix_parms*>(rq->rq_clntcred);
  if (!cred || cred->aup_uid != 0) return "caller is not root";
  if (rq->rq_xprt->xp_netid == nullptr) {
    log_error(nullptr, 0, "transp->xp_netid == NULL\n");
    return "transport has no network id";
  }
  Caller c;
  if (!caller_of(rq, c)) return "caller address unknown";
  if (c.port >= IPPORT_RESERVED) return "caller port is not privileged";
  std::vector<std::string> names = names_of(c);
  if (names.empty()) return "caller address has no host name";
  for (const auto& name : names) {
    if (name == mynode() || names_cluster_node(name)) return nullptr;
  }
  return "caller is not a cluster node";
}

}  // namespace nodeproxyd
