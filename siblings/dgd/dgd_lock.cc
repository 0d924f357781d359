// The set lock of the daemon: one lock for all sets of this host, held by
// one host under a key. A host that locks with a key another daemon handed
// it gets the lock under that same key, so one key holds the lock on every
// host of a set.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dgd.h"
#include "meta_base.h"

namespace {

struct {
  bool held = false;
  std::string host;
  set_t setno = 0;
  std::string setname;
  md_timeval32_t key = {0, 0};
} lock;

bool key_is_zero(const md_timeval32_t &k) { return k.tv_sec == 0 && k.tv_usec == 0; }

bool same_key(const md_timeval32_t &a, const md_timeval32_t &b) { return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec; }

bool holder_matches(const md_setkey_t *cl_sk) {
  return cl_sk != nullptr && cl_sk->sk_host != nullptr && lock.host == cl_sk->sk_host &&
         same_key(lock.key, cl_sk->sk_key);
}

// A new key: the time of day, never zero and never the previous key.
md_timeval32_t new_key() {
  static md_timeval32_t last = {0, 0};
  struct timeval now;
  gettimeofday(&now, nullptr);
  md_timeval32_t k = {static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_usec)};
  if (key_is_zero(k) || same_key(k, last) ||
      (k.tv_sec < last.tv_sec || (k.tv_sec == last.tv_sec && k.tv_usec < last.tv_usec))) {
    k = last;
    if (++k.tv_usec >= 1000000) {
      k.tv_usec = 0;
      ++k.tv_sec;
    }
  }
  last = k;
  return k;
}

md_setkey_t *copy_key(const md_setkey_t *from) {
  auto *k = static_cast<md_setkey_t *>(Zalloc(sizeof(md_setkey_t)));
  k->sk_host = Strdup(from->sk_host != nullptr ? from->sk_host : "");
  k->sk_setno = from->sk_setno;
  k->sk_setname = Strdup(from->sk_setname != nullptr ? from->sk_setname : "");
  k->sk_key = from->sk_key;
  return k;
}

}  // namespace

namespace dgd {

int check_write(const md_setkey_t *cl_sk, set_t setno, md_error_t *ep) {
  if (!lock.held) return mddserror(ep, MDE_DS_SET_UNLOCKED, setno, mynode(), nullptr, nullptr);
  if (cl_sk == nullptr || cl_sk->sk_host == nullptr || lock.host != cl_sk->sk_host)
    return mddserror(ep, MDE_DS_HOST_BUSY, setno, mynode(), lock.host.c_str(), nullptr);
  if (!same_key(lock.key, cl_sk->sk_key)) return mddserror(ep, MDE_DS_LOCK_KEY, setno, mynode(), nullptr, nullptr);
  return 0;
}

}  // namespace dgd

extern "C" {

bool_t mdrpc_lock_set_1_svc(mdrpc_null_args *args, mdrpc_setlock_res *res, struct svc_req *) {
  dgd::CutPoint cut("lock_set");
  std::memset(res, 0, sizeof *res);
  const md_setkey_t *cl_sk = args->cl_sk;
  if (cl_sk == nullptr || cl_sk->sk_host == nullptr || cl_sk->sk_host[0] == '\0') {
    dgd::bad_request(&res->status, "dgd lock set");
    return TRUE;
  }
  if (lock.held) {
    if (!holder_matches(cl_sk)) {
      if (lock.host != cl_sk->sk_host)
        mddserror(&res->status, MDE_DS_HOST_BUSY, cl_sk->sk_setno, mynode(), lock.host.c_str(), nullptr);
      else
        mddserror(&res->status, MDE_DS_LOCK_KEY, cl_sk->sk_setno, mynode(), nullptr, nullptr);
      return TRUE;
    }
  } else {
    lock.held = true;
    lock.host = cl_sk->sk_host;
    lock.setno = cl_sk->sk_setno;
    lock.setname = cl_sk->sk_setname != nullptr ? cl_sk->sk_setname : "";
    lock.key = key_is_zero(cl_sk->sk_key) ? new_key() : cl_sk->sk_key;
  }
  res->cl_sk = copy_key(cl_sk);
  res->cl_sk->sk_key = lock.key;
  return TRUE;
}

bool_t mdrpc_unlock_set_1_svc(mdrpc_null_args *args, mdrpc_setlock_res *res, struct svc_req *) {
  dgd::CutPoint cut("unlock_set");
  std::memset(res, 0, sizeof *res);
  if (!lock.held) return TRUE;
  if (!holder_matches(args->cl_sk)) {
    set_t setno = args->cl_sk != nullptr ? args->cl_sk->sk_setno : lock.setno;
    mddserror(&res->status, MDE_DS_UNLOCK_KEY, setno, mynode(), nullptr, nullptr);
    return TRUE;
  }
  lock.held = false;
  lock.host.clear();
  lock.setname.clear();
  lock.key = {0, 0};
  return TRUE;
}

}  // extern "C"
