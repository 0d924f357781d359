// Reading and changing the cluster state through the node's table daemon.
// A change is made on the table as read and sent with the version it was
// made from; the daemons apply it in agreed order only if the table is still
// at that version, so two changes from different nodes never overwrite each
// other: the later one is made again on the newer table.
#include <unistd.h>

#include <algorithm>
#include <random>

#include <cluster_framework.h>

#include "engine_client.h"
#include "state.h"

namespace kxsim {

int read_engine_state(State& st, std::string& why) {
  wire::View view;
  return engine_read(st, view, why);
}

int engine_member_state(State& st, int* self_id, bool any_status) {
  wire::View view;
  std::string why;
  if (engine_read(st, view, why) != KX_OK || !view.member) return KX_ENOTMEMBER;
  const Node* self = st.node(view.self);
  if (!self || (!any_status && !self->online)) return KX_ENOTMEMBER;
  if (self_id) *self_id = view.self;
  return KX_OK;
}

int update_engine_state(const std::function<int(State&)>& change) {
  long long deadline = engine_now_ms() + kEngineChangeMs;
  std::minstd_rand jitter(static_cast<unsigned>(getpid() ^ engine_now_ms()));
  for (int attempt = 1;; ++attempt) {
    State st;
    wire::View view;
    std::string why;
    if (int rc = engine_read(st, view, why)) return rc;
    if (!view.member) return KX_ENOTMEMBER;
    if (!view.quorate) return KX_ENOQUORUM;
    if (int rc = change(st)) return rc;
    if (!check_state(st, why)) return KX_EINVAL;
    int rc = engine_change(view.version, st);
    if (rc != wire::kConflict) return rc;
    if (engine_now_ms() >= deadline) return KX_ESTATE;
    // Writers that met on one version spread out before they meet again.
    usleep(static_cast<useconds_t>(jitter() % (500u * static_cast<unsigned>(std::min(attempt, 20)))));
  }
}

}  // namespace kxsim
