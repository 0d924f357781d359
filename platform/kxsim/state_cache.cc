// Reading the cluster state and this node's id, answered from the copy
// last read while the file is unchanged, and the membership every status
// call asks for, answered from the last full read while no change is
// reported.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <cluster_framework.h>

#include "engine_client.h"
#include "kxsim_admin.h"
#include "simdev.h"
#include "state.h"
#include "state_watch.h"

namespace kxsim {

namespace {

const std::string& state_path() {
  static const std::string path = state_file();
  return path;
}

}  // namespace

// Far above any cluster the simulator is asked to hold.
constexpr size_t kMaxStateFile = 64u << 20;

int read_state(State& st) {
  std::string why;
  return read_state(st, why);
}

namespace {

// A file read once and held open, with the attributes it had then. Every
// framework call reads the state and this node's id; most find them as they
// were, which a stat of the path tells. Writers replace the state by rename,
// so a change gives the path another inode. While the file read is held, its
// inode number cannot go to a new file, so an equal number means the same
// file, and its size, modification and change times in the stat of the path
// catch a writer that rewrites the file in place.
//
// Callers in several threads at once (binding on every node) only hold the
// lock to compare the stat taken before it and to take the decoded state,
// which is shared and never changed; the stat and the copy for the caller
// happen outside it.
struct Held {
  int fd = -1;
  struct stat id {};

  bool unchanged(const struct stat& now) const;
  void forget() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

struct Cached {
  Held file;
  int rc = KX_OK;
  std::string why;
  std::shared_ptr<const State> state;
};

std::mutex cache_lock;
Cached cache;

bool Held::unchanged(const struct stat& now) const {
  const struct stat& a = id;
  return fd >= 0 && a.st_dev == now.st_dev && a.st_ino == now.st_ino && a.st_size == now.st_size &&
         a.st_mtim.tv_sec == now.st_mtim.tv_sec && a.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == now.st_ctim.tv_sec && a.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

void forget_cache() {
  cache.file.forget();
  cache = Cached{};
}

// All of fd, at most max bytes: 0 or an errno value.
int read_all(int fd, size_t max, std::string& text) {
  text.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (text.size() + static_cast<size_t>(n) > max) return EFBIG;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int read_state_shared(std::shared_ptr<const State>& st, std::string& why) {
  if (engine_backed()) {
    auto fresh = std::make_shared<State>();
    why.clear();
    int rc = read_engine_state(*fresh, why);
    st = std::move(fresh);
    return rc;
  }
  return read_file_state_shared(st, why);
}

int read_file_state_shared(std::shared_ptr<const State>& st, std::string& why) {
  static const auto empty = std::make_shared<const State>();
  st = empty;
  why.clear();
  struct stat now {}, held {};
  const int stat_err = stat(state_path().c_str(), &now) != 0 ? errno : 0;
  std::lock_guard<std::mutex> hold(cache_lock);
  if (stat_err != 0) {
    forget_cache();
    if (stat_err == ENOENT) return KX_OK;
    why = std::strerror(stat_err);
    return KX_ESTATE;
  }
  if (!cache.file.unchanged(now)) {
    forget_cache();
    int fd = open(state_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return KX_OK;
      why = std::strerror(errno);
      return KX_ESTATE;
    }
    std::string text;
    int err = fstat(fd, &held) != 0 ? errno : read_all(fd, kMaxStateFile, text);
    if (err != 0) {
      close(fd);
      why = std::strerror(err);
      return KX_ESTATE;
    }
    auto fresh = std::make_shared<State>();
    cache.rc = decode_state(text, *fresh, cache.why);
    cache.state = std::move(fresh);
    cache.file.fd = fd;
    cache.file.id = held;
  }
  st = cache.state;
  why = cache.why;
  return cache.rc;
}

int read_state(State& st, std::string& why) {
  std::shared_ptr<const State> shared;
  int rc = read_state_shared(shared, why);
  st = *shared;
  return rc;
}


namespace {

std::mutex id_lock;
Held id_file;
int id_value = 0;

}  // namespace

int local_node_id() {
  if (engine_backed()) {
    State st;
    wire::View view;
    std::string why;
    return engine_read(st, view, why) == KX_OK && view.member ? view.self : 0;
  }
  return file_node_id();
}

int file_node_id() {
  struct stat now {};
  const bool found = stat(KXSIM_NODEID_FILE, &now) == 0;
  std::lock_guard<std::mutex> hold(id_lock);
  if (!found) {
    id_file.forget();
    return 0;
  }
  if (id_file.unchanged(now)) return id_value;
  id_file.forget();
  id_value = 0;
  int fd = open(KXSIM_NODEID_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  ssize_t n = fstat(fd, &id_file.id) == 0 ? read(fd, buf, sizeof buf - 1) : -1;
  if (n < 0) {
    close(fd);
    return 0;
  }
  id_file.fd = fd;
  buf[n] = '\0';
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  id_value = !s.empty() && errno == 0 && *end == '\0' && v > 0 && v <= INT_MAX ? static_cast<int>(v) : 0;
  return id_value;
}


namespace {

// What the last full read of the node's files gave, kept while the watch
// reports no change (state_watch.h).
struct Memo {
  bool valid = false;
  bool by_env = false;  // the back end was chosen by the environment
  int id = 0;
  int rc = KX_OK;
  std::shared_ptr<const State> state;
};

std::mutex memo_lock;
Memo memo;

}  // namespace

// Asks which back end serves the node once: every status call passes here.
int member_state_shared(std::shared_ptr<const State>& st, int* self_id, bool any_status) {
  const char* env = std::getenv(KXSIM_FRAMEWORK_ENV);
  const bool by_env = env && *env;
  int id, rc;
  {
    std::unique_lock<std::mutex> hold(memo_lock);
    if (!memo.valid || memo.by_env != by_env || !watch_quiet()) {
      memo = Memo{};
      const bool watched = watch_arm();
      if (engine_backed()) {
        hold.unlock();
        auto fresh = std::make_shared<State>();
        rc = engine_member_state(*fresh, self_id, any_status);
        st = std::move(fresh);
        return rc;
      }
      memo.id = file_node_id();
      std::string why;
      memo.rc = read_file_state_shared(memo.state, why);
      memo.by_env = by_env;
      memo.valid = watched;
    }
    id = memo.id;
    rc = memo.rc;
    st = memo.state;
  }
  if (id == 0) return KX_ENOTMEMBER;
  if (rc != KX_OK) return rc;
  const Node* self = st->exists ? st->node(id) : nullptr;
  if (!self || (!any_status && !self->online)) return KX_ENOTMEMBER;
  if (self_id) *self_id = id;
  return KX_OK;
}

int member_state(State& st, int* self_id, bool any_status) {
  std::shared_ptr<const State> shared;
  int rc = member_state_shared(shared, self_id, any_status);
  if (shared) st = *shared;
  return rc;
}

}  // namespace kxsim
