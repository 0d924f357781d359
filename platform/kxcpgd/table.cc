// The replicated device-service table (see table.h for its invariants).
#include "table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <cluster_framework.h>

#include "fileio.h"

namespace kxcpgd {

namespace wire = kxsim::wire;

namespace {

constexpr size_t kMaxTableFile = wire::kMaxPayload;

bool has(const std::vector<uint32_t>& v, uint32_t x) { return std::binary_search(v.begin(), v.end(), x); }

// Writes text to a new file beside path and renames it over path: readers
// and a crash see the old table or the new one. 0 or an errno value.
int replace_atomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  for (size_t at = 0; !err && at < text.size();) {
    ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else at += static_cast<size_t>(n);
  }
  if (!err && fchmod(fd, 0600) != 0) err = errno;
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    unlink(tmp.c_str());
    return err;
  }
  std::string dir = path.substr(0, path.rfind('/') + 1);
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

}  // namespace

Table::Table(std::vector<kxsim::Node> nodes, std::string cluster, uint32_t self, std::string path)
    : self_(self), path_(std::move(path)) {
  st_.exists = true;
  st_.cluster = std::move(cluster);
  st_.nodes = std::move(nodes);
  std::sort(st_.nodes.begin(), st_.nodes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  mark_online();
}

bool Table::load(std::string& why) {
  why.clear();
  if (path_.empty()) return true;
  std::string text, state;
  int err = mdsim::read_file_bounded(path_, kMaxTableFile, text);
  if (err == ENOENT) return true;
  uint64_t version = 0;
  if (err) {
    why = std::strerror(err);
  } else if (!wire::decode_table(text, version, state)) {
    why = "no table header";
  } else if (!adopt(state)) {
    why = "the table does not decode, or names nodes the cluster does not have";
  } else {
    version_ = version;
    return true;
  }
  // Kept for whoever wants to look; the members bring this node up to date.
  rename(path_.c_str(), (path_ + ".damaged").c_str());
  return false;
}

namespace {

// Every online service's primary is online: true of a quorate partition's
// table once it has settled, and of every change it applies.
bool primaries_online(const kxsim::State& st) {
  for (const auto& s : st.services) {
    const kxsim::Node* n = s.online ? st.node(s.primary) : nullptr;
    if (s.online && (!n || !n->online)) return false;
  }
  return true;
}

}  // namespace

bool Table::candidate(const std::string& text, kxsim::State& next) const {
  kxsim::State in;
  std::string why;
  if (kxsim::decode_state(text, in, why) != KX_OK) return false;
  next = st_;
  next.services = std::move(in.services);
  next.dids = std::move(in.dids);
  return kxsim::check_state(next, why);
}

bool Table::adopt(const std::string& text) {
  kxsim::State next;
  if (!candidate(text, next)) return false;
  st_ = std::move(next);
  return true;
}

void Table::mark_online() {
  for (auto& n : st_.nodes) n.online = has(members_, static_cast<uint32_t>(n.id));
}

bool Table::member() const { return has(members_, self_); }

bool Table::quorate() const { return member() && members_.size() * 2 > st_.nodes.size(); }

std::string Table::text() const { return kxsim::encode_state(st_); }

wire::View Table::view() const {
  wire::View v;
  v.status = KX_OK;
  v.version = version_;
  v.self = static_cast<int>(self_);
  v.member = member();
  v.quorate = quorate() && !syncing_;
  v.state = text();
  return v;
}

std::optional<wire::Sync> Table::membership(const std::vector<uint32_t>& members) {
  std::vector<uint32_t> old = members_;
  // The Sync carries the table as this member had it before, with the nodes
  // it saw online then: from those every member tells alike who came up.
  std::string before = text();
  members_ = members;
  std::sort(members_.begin(), members_.end());
  members_.erase(std::unique(members_.begin(), members_.end()), members_.end());
  mark_online();
  bool joined = std::any_of(members_.begin(), members_.end(), [&](uint32_t m) { return !has(old, m); });
  if (joined || syncing_) {
    // A new round: tables sent for an earlier membership no longer count.
    syncing_ = true;
    got_.clear();
    return wire::Sync{members_, version_, before};
  }
  settle({});
  return std::nullopt;
}

void Table::settle(const std::vector<int>& came_up) {
  if (!quorate()) return;
  bool moved = false;
  for (auto& s : st_.services) {
    if (!s.online) continue;
    const kxsim::Node* primary = st_.node(s.primary);
    if (!primary || !primary->online) {
      st_.place(s);
      ++s.changes;
      moved = true;
    } else if (s.failback) {
      // Back to a node earlier in the list that has just come up; one that
      // was up all along was passed over on purpose (a switch-over).
      for (int id : s.nodes) {
        if (id == s.primary) break;
        const kxsim::Node* n = st_.node(id);
        if (n && n->online && std::find(came_up.begin(), came_up.end(), id) != came_up.end()) {
          s.primary = id;
          ++s.changes;
          moved = true;
          break;
        }
      }
    }
  }
  // Changes made before a service moved are made again; one made while a
  // node that has left was online is caught where it is applied.
  if (!moved) return;
  ++version_;
  store();
}

std::vector<int> Table::came_up_after_join() const {
  // The nodes a quorate partition had online before the join, from the
  // members' tables as they were (at most one partition is quorate); with
  // none, every node online now has come up.
  std::vector<int> before;
  for (const auto& [node, vt] : got_) {
    kxsim::State was;
    std::string why;
    if (kxsim::decode_state(vt.second, was, why) != KX_OK) continue;
    std::vector<int> online;
    for (const auto& n : was.nodes)
      if (n.online) online.push_back(n.id);
    if (online.size() * 2 > st_.nodes.size()) {
      before = std::move(online);
      break;
    }
  }
  std::vector<int> up;
  for (const auto& n : st_.nodes)
    if (n.online && std::find(before.begin(), before.end(), n.id) == before.end()) up.push_back(n.id);
  return up;
}

std::vector<Result> Table::sync(uint32_t from, const wire::Sync& s) {
  if (!syncing_ || s.members != members_ || !has(members_, from)) return {};
  got_[from] = {s.version, s.state};
  if (got_.size() < members_.size()) return {};
  return finish_sync();
}

std::vector<Result> Table::finish_sync() {
  // The highest version wins; the lowest node id among equals, so that every
  // member picks the same. A table that does not decode cannot win.
  std::vector<std::pair<uint64_t, uint32_t>> order;
  for (const auto& [node, vt] : got_) order.emplace_back(vt.first, node);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (const auto& [version, node] : order) {
    const std::string& t = got_[node].second;
    if (version == version_ && t == text()) break;  // ours: nothing to take
    if (adopt(t)) {
      version_ = version;
      mark_online();
      break;
    }
  }
  std::vector<int> came_up = came_up_after_join();
  syncing_ = false;
  got_.clear();
  settle(came_up);
  if (!quorate()) store();  // what was taken over must survive a restart
  std::vector<Result> out;
  while (!queue_.empty()) {
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    out.push_back(apply(q.from, q.pid, q.cast));
  }
  return out;
}

std::vector<Result> Table::cast(uint32_t from, uint32_t pid, const wire::Cast& c) {
  if (syncing_) {
    queue_.push_back(Queued{from, pid, c});
    return {};
  }
  return {apply(from, pid, c)};
}

Result Table::apply(uint32_t from, uint32_t pid, const wire::Cast& c) {
  Result r{from, pid, c.request, KX_OK};
  kxsim::State next;
  if (!quorate())
    r.status = KX_ENOQUORUM;
  else if (c.base != version_)
    r.status = wire::kConflict;
  else if (!candidate(c.state, next))
    r.status = KX_EINVAL;
  else if (!primaries_online(next))
    r.status = wire::kConflict;
  if (r.status != KX_OK) return r;
  st_ = std::move(next);
  ++version_;
  store();
  if (!store_error_.empty()) r.status = KX_ESTATE;
  return r;
}

void Table::store() {
  if (path_.empty()) return;
  int err = replace_atomically(path_, wire::encode_table(version_, text()));
  store_error_ = err ? path_ + ": " + std::strerror(err) : "";
}

}  // namespace kxcpgd
