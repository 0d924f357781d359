// Who may use the privileged procedures: root on this node or on another
// cluster node that is an active member when the request arrives.
//
// AUTH_SYS credentials are whatever the client claims. A claim of root is
// only believed from a reserved source port, which only a privileged process
// can bind; the node is then identified by a reverse lookup of the caller's
// address. Whoever answers for the address may give it any name, so a name
// only counts when the host database's addresses for that name include the
// caller's. The framework is asked afresh each time whether the node is up.
//
// The lookups' verdict is kept with the connection (its peer cannot change)
// while the files the lookups read are unchanged, and for a few seconds at
// most, since a name server's answers change without any file changing.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "connection.h"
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

// Whether the host database gives the caller's address for name: the
// forward half of the reverse lookup.
bool leads_back(const std::string& name, const Caller& c) {
  hostent he;
  hostent* res = nullptr;
  int herr = 0;
  std::vector<char> buf(4096);
  for (;;) {
    int rc = gethostbyname2_r(name.c_str(), c.family, &he, buf.data(), buf.size(), &res, &herr);
    if (rc == ERANGE && buf.size() < 65536) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !res) return false;
    break;
  }
  const void* addr = c.family == AF_INET ? static_cast<const void*>(&c.v4) : &c.v6;
  size_t len = c.family == AF_INET ? sizeof c.v4 : sizeof c.v6;
  if (res->h_addrtype != c.family || static_cast<size_t>(res->h_length) != len) return false;
  for (char** a = res->h_addr_list; a && *a; ++a)
    if (std::memcmp(*a, addr, len) == 0) return true;
  return false;
}

// A cluster node's name converts to its node id; anything else stays as it
// was. -1 when the name is no cluster node's.
int node_id_of(const std::string& name) {
  char buf[MDC_MAX_HOSTLEN + 1];
  if (name.size() >= sizeof buf) return -1;
  std::memcpy(buf, name.c_str(), name.size() + 1);
  plxkx_cm_nm2nid(buf);
  if (std::strcmp(buf, name.c_str()) == 0) return -1;
  char* end = nullptr;
  long id = std::strtol(buf, &end, 10);
  return end != buf && *end == '\0' && id >= 0 && id <= 0x7fffffff ? static_cast<int>(id) : -1;
}

// Whether the framework lists the node as online now.
bool node_is_up(int id) {
  int* ids = nullptr;
  if (plxkx_getnodelist(&ids) != 0 || !ids) return false;
  bool up = false;
  for (int* p = ids; *p != -1 && !up; ++p) up = *p == id;
  plxkx_freenodelist(ids);
  return up;
}

constexpr const char* kLookupFiles[] = {"/etc/hosts", "/etc/nsswitch.conf", "/etc/resolv.conf", "/etc/host.conf"};
static_assert(std::size(kLookupFiles) == std::size(CallerNames{}.files));
constexpr auto kNamesMaxAge = std::chrono::seconds(5);

// A file that cannot be examined reads as all zeroes, and so stays
// unchanged only while it stays so.
void stamp_files(struct stat (&files)[std::size(kLookupFiles)]) {
  for (size_t i = 0; i < std::size(kLookupFiles); ++i)
    if (stat(kLookupFiles[i], &files[i]) != 0) files[i] = {};
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The names that lead back to the caller's address, from the connection's
// kept verdict while it still holds, else looked up afresh and kept. The
// files are stamped before the lookup, so a change during it shows next time.
const CallerNames& caller_names(Connection& conn, const Caller& c) {
  CallerNames& kept = conn.caller;
  struct stat now[std::size(kLookupFiles)];
  stamp_files(now);
  auto at = std::chrono::steady_clock::now();
  if (kept.valid && at - kept.looked_up < kNamesMaxAge) {
    bool same = true;
    for (size_t i = 0; i < std::size(now) && same; ++i) same = same_file(now[i], kept.files[i]);
    if (same) return kept;
  }
  kept = CallerNames{};
  std::vector<std::string> names = names_of(c);
  kept.named = !names.empty();
  for (auto& name : names)
    if (leads_back(name, c)) kept.verified.push_back(std::move(name));
  std::memcpy(kept.files, now, sizeof now);
  kept.looked_up = at;
  kept.valid = true;
  return kept;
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
  const CallerNames& names = caller_names(*static_cast<Connection*>(rq->rq_xprt->xp_p1), c);
  if (!names.named) return "caller address has no host name";
  const char* why = "caller's host name does not lead back to its address";
  for (const auto& name : names.verified) {
    if (name == mynode()) return nullptr;
    int id = node_id_of(name);
    if (id >= 0 && node_is_up(id)) return nullptr;
    why = id >= 0 ? "caller is not an active cluster member" : "caller is not a cluster node";
  }
  return why;
}

}  // namespace nodeproxyd
