// Device binding on every online node at once: the other nodes through their
// node daemons, started first; this node binds in the calling thread
// meanwhile, so that the local binding overlaps the remote ones. A node with
// a kept handle gets its call sent from this thread and its reply read
// after the local binding (plx_bind_sent.cc); one without, or whose kept
// connection fails, is bound in a thread of its own, which makes a new
// handle.
#include <pthread.h>
#include <rpc/rpc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mdc_errors.h"
#include "plx_bind_sent.h"
#include "plx_internal.h"

namespace {

struct Job {
  const char* node;  // the framework's name for it
  bool self;
  mdc_err_t* record;
  plx::HostNames* names;
};

void* bind_node(void* arg) {
  const Job* job = static_cast<const Job*>(arg);
  char* host = job->names->transport_of(job->node);
  // A node that cannot be reached by name counts as bound.
  if (!host) return nullptr;
  mdc_err_t* rec = job->record;
  if (job->self) {
    rec->host = strdup(host);
    rec->err_number = _plxkx_binddevs();
    const char* msg = mdc_errmsg_text(rec->err_number);
    rec->text = msg ? strdup(msg) : nullptr;
  } else {
    _plxkx_clnt_bind_devs(host, rec);
  }
  free(host);
  return nullptr;
}

// The online nodes by name, from one status call, and which of them is this
// node: the same nodes as the node-id list, without asking the framework
// once more per node for an id that binding does not need.
struct OnlineNodes {
  kxstat_node_t* all = nullptr;
  char* self = nullptr;
  std::vector<const char*> names;

  ~OnlineNodes() {
    kxstat_free_nodes(all);
    free(self);
  }
  bool read() {
    int id;
    if (kxconf_get_nodeid(nullptr, &id) != 0 || kxconf_get_nodename(id, &self) != 0 || kxstat_get_nodes(&all) != 0)
      return false;
    for (kxstat_node_t* p = all; p; p = p->sn_next)
      if (p->sn_status == KXSTAT_NODE_ONLINE && p->sn_name) names.push_back(p->sn_name);
    return true;
  }
};

}  // namespace

extern "C" {

PLX_EXPORT int _plxkx_bindclusterdevs(mdc_err_t*** list) {
  *list = nullptr;
  OnlineNodes online;
  if (!online.read()) return PLXKX_ERROR;
  const size_t count = online.names.size();

  auto** vec = static_cast<mdc_err_t**>(calloc(count + 1, sizeof(mdc_err_t*)));
  auto* records = count ? static_cast<mdc_err_t*>(calloc(count, sizeof(mdc_err_t))) : nullptr;
  if (!vec || (count && !records)) {
    *list = vec;
    return PLXKX_ERROR;
  }
  std::vector<Job> jobs(count);
  std::vector<pthread_t> threads(count);
  std::vector<bool> started(count, false);
  int rc = PLXKX_OK;
  for (size_t i = 0; i < count; ++i) {
    vec[i] = &records[i];
    jobs[i] = {online.names[i], std::strcmp(online.names[i], online.self) == 0, &records[i], nullptr};
  }

  // The RPC library makes its shared no-credential handle on first use and
  // checks for it before taking its lock: threads that race there each make
  // one and all but one are lost. When threads will reach other nodes, make
  // it now, before they start.
  for (const Job& job : jobs) {
    if (!job.self) {
      (void)authnone_create();
      break;
    }
  }
  std::vector<plx::SentBind> sent(count);
  std::vector<plx::SentBind*> waiting;
  auto start_thread = [&](size_t i) {
    started[i] = pthread_create(&threads[i], nullptr, bind_node, &jobs[i]) == 0;
    if (!started[i]) rc = PLXKX_ERROR;
  };
  plx::HostNames names;
  for (size_t i = 0; i < count; ++i) {
    jobs[i].names = &names;
    if (jobs[i].self) continue;
    char* host = names.transport_of(jobs[i].node);
    // A node that cannot be reached by name counts as bound.
    if (!host) continue;
    if (plx::send_bind(host, &records[i], sent[i])) waiting.push_back(&sent[i]);
    else start_thread(i);
    free(host);
  }
  // Only one job is this node's, so the keep-list still has one user.
  for (size_t i = 0; i < count; ++i)
    if (jobs[i].self) bind_node(&jobs[i]);
  if (!waiting.empty()) {
    plx::collect_binds(waiting);
    for (plx::SentBind* s : waiting)
      if (!s->done) start_thread(static_cast<size_t>(s - sent.data()));
  }
  for (size_t i = 0; i < count; ++i) {
    if (started[i]) pthread_join(threads[i], nullptr);
    if (records[i].err_number != 0) rc = PLXKX_ERROR;
  }
  *list = vec;
  return rc;
}

PLX_EXPORT void _plxkx_free_mdcerr_list(mdc_err_t** list) {
  if (!list) return;
  for (mdc_err_t** p = list; *p; ++p) {
    free((*p)->host);
    free((*p)->text);
  }
  free(list[0]);  // the record block starts with the first record
  free(list);
}

}  // extern "C"
