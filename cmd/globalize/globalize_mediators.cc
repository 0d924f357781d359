// The set's mediator hosts given by name, deleted and added again through
// dgadm so that each registers the converted set. A run killed between a
// host's delete and its add would lose that host from the set: the names
// about to be registered again are written down first, each struck off once
// its add has succeeded, and a later run adds back the ones the set lacks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "globalize.h"
#include "meta_sets.h"

namespace globalize {
namespace {

constexpr size_t kMaxPendingFile = 4096;  // far more than three host names

// Kept beside the volume manager's other files, per set, across reboots.
std::string pending_path(const mdsetname_t *sp) { return std::string("/etc/lvm/globalize.") + sp->setname + ".meds"; }

std::vector<std::string> read_pending(const mdsetname_t *sp) {
  int fd = open(pending_path(sp).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string text(kMaxPendingFile, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(got);
  return parse_pending_hosts(text);
}

bool write_all(int fd, const std::string &text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the record (a unique temporary beside it, synced and renamed
// over it), or removes it when no host is left. False when that failed.
bool write_pending(const mdsetname_t *sp, const std::vector<std::string> &hosts) {
  const std::string path = pending_path(sp);
  const std::string dir = path.substr(0, path.rfind('/'));
  if (hosts.empty()) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  } else {
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0644) == 0 && write_all(fd, format_pending_hosts(hosts)) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
      unlink(tmp.c_str());
      return false;
    }
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return true;
}

// Runs one dgadm mediator command; true when it ran and succeeded.
bool mediator_command(mdsetname_t *sp, const char *fmt, const char *flag, const std::string &host) {
  std::string line = command_line(fmt, "/usr", sp->setname, host.c_str());
  note("      %s\n", line.c_str());
  RunResult r = run_command({"/usr/sbin/dgadm", "-s", sp->setname, flag, host});
  if (!r.started) std::printf(tr("Failed to exec %s\n"), line.c_str());
  return r.started && r.status == 0;
}

}  // namespace

void update_mediators(mdsetname_t *sp) {
  md_error_t status = mdnullerror;
  md_set_desc *sd = metaget_setdesc(sp, &status);
  if (sd == nullptr) {
    mdclrerror(&status);
    return;
  }
  int max = get_max_meds(&status);
  mdclrerror(&status);
  // Copied first: each dgadm run changes the set's descriptor. Every name of
  // every entry is kept to tell which hosts the set still has.
  std::vector<std::string> hosts, present;
  for (int i = 0; i < max && i < MED_MAX_HOSTS; ++i) {
    const md_h_t &h = sd->sd_med.n_lst[i];
    bool chosen = false;
    for (int n = 0; n < h.a_cnt && n < MAX_HOST_ADDRS; ++n) {
      std::string name(h.a_nm[n], strnlen(h.a_nm[n], sizeof h.a_nm[n]));
      if (name.empty()) continue;
      present.push_back(name);
      if (!chosen && !looks_like_ipv4(name.c_str())) {
        hosts.push_back(name);
        chosen = true;
      }
    }
  }
  // Hosts an earlier run deleted and was stopped before it added them.
  std::vector<std::string> lost;
  for (const std::string &host : read_pending(sp))
    if (std::find(present.begin(), present.end(), host) == present.end()) lost.push_back(host);

  std::vector<std::string> pending = hosts;
  pending.insert(pending.end(), lost.begin(), lost.end());
  if (!write_pending(sp, pending)) {
    std::printf(tr("Failed to save the mediator hosts of set %s; they are left as they are\n"), sp->setname);
    return;
  }
  auto done = [&pending, sp](const std::string &host) {
    auto at = std::find(pending.begin(), pending.end(), host);
    if (at != pending.end()) pending.erase(at);
    (void)write_pending(sp, pending);
  };
  for (const std::string &host : hosts) {
    note("    Updating med %s\n", host.c_str());
    (void)mediator_command(sp, "%s/sbin/dgadm -s %s -dm %s", "-dm", host);
    if (mediator_command(sp, "%s/sbin/dgadm -s %s -am %s", "-am", host)) done(host);
  }
  for (const std::string &host : lost) {
    note("    Updating med %s\n", host.c_str());
    if (mediator_command(sp, "%s/sbin/dgadm -s %s -am %s", "-am", host)) done(host);
  }
}

}  // namespace globalize
