// The host names binding on every node reaches the other nodes by, looked
// up once and kept in the process while the files the lookup reads are
// unchanged (checked once per round of binding), and for a few seconds at
// most, since a name server's answers change without any file changing.
#include <netdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plx_internal.h"

namespace plx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLookupFiles[] = {"/etc/hosts", "/etc/nsswitch.conf", "/etc/resolv.conf", "/etc/host.conf"};
constexpr auto kMaxAge = std::chrono::seconds(5);

struct Stamps {
  struct stat files[std::size(kLookupFiles)]{};

  void take() {
    for (size_t i = 0; i < std::size(kLookupFiles); ++i)
      if (stat(kLookupFiles[i], &files[i]) != 0) files[i] = {};
  }
  bool operator==(const Stamps& o) const {
    for (size_t i = 0; i < std::size(kLookupFiles); ++i) {
      const struct stat &a = files[i], &b = o.files[i];
      if (a.st_dev != b.st_dev || a.st_ino != b.st_ino || a.st_mode != b.st_mode || a.st_size != b.st_size ||
          a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec ||
          a.st_ctim.tv_sec != b.st_ctim.tv_sec || a.st_ctim.tv_nsec != b.st_ctim.tv_nsec)
        return false;
    }
    return true;
  }
};

std::mutex lock;
// Never destroyed: binding threads may still look names up at exit.
struct Kept {
  Stamps stamps;
  Clock::time_point since{};
  std::map<std::string, std::string> official;  // by the framework's node name
}& kept = *new Kept;

}  // namespace

HostNames::HostNames() {
  Stamps now;
  now.take();
  auto at = Clock::now();
  std::lock_guard<std::mutex> hold(lock);
  if (!(now == kept.stamps) || at - kept.since >= kMaxAge) {
    kept.official.clear();
    kept.stamps = now;
    kept.since = at;
  }
}

// The host database's official name for name, or empty.
std::string look_up(const char* name) {
  std::vector<char> buf(1000);
  for (;;) {
    struct hostent he, *result = nullptr;
    int herr = 0;
    int rc = gethostbyname_r(name, &he, buf.data(), buf.size(), &result, &herr);
    if (rc == ERANGE && buf.size() + 200 < 5000) {
      buf.resize(buf.size() + 200);
      continue;
    }
    return rc == 0 && result && result->h_name ? result->h_name : "";
  }
}

char* HostNames::transport(int nodeid) {
  char* name = nullptr;
  if (kxconf_get_nodename(nodeid, &name) != 0) return nullptr;
  char* host = transport_of(name);
  free(name);
  return host;
}

char* HostNames::transport_of(const char* name) {
  std::string official;
  {
    std::lock_guard<std::mutex> hold(lock);
    auto it = kept.official.find(name);
    if (it != kept.official.end()) official = it->second;
  }
  if (official.empty()) {
    official = look_up(name);
    if (!official.empty()) {
      std::lock_guard<std::mutex> hold(lock);
      kept.official.emplace(name, official);
    }
  }
  return official.empty() ? nullptr : strdup(official.c_str());
}

}  // namespace plx
