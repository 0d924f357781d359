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
  int node;
  int self;
  mdc_err_t* record;
  plx::HostNames* names;
};

void* bind_node(void* arg) {
  const Job* job = static_cast<const Job*>(arg);
  char* host = job->names->transport(job->node);
  // A node that cannot be reached by name counts as bound.
  if (!host) return nullptr;
  mdc_err_t* rec = job->record;
  if (job->node == job->self) {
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

}  // namespace

extern "C" {

PLX_EXPORT int _plxkx_bindclusterdevs(mdc_err_t*** list) {
  *list = nullptr;
  int self;
  int* nodes = nullptr;
  if (kxconf_get_nodeid(nullptr, &self) != 0 || _plxkx_getnodelist(&nodes) != PLXKX_OK) return PLXKX_ERROR;
  size_t count = 0;
  while (nodes[count] != -1) ++count;

  auto** vec = static_cast<mdc_err_t**>(calloc(count + 1, sizeof(mdc_err_t*)));
  auto* records = count ? static_cast<mdc_err_t*>(calloc(count, sizeof(mdc_err_t))) : nullptr;
  if (!vec || (count && !records)) {
    *list = vec;
    _plxkx_freenodelist(nodes);
    return PLXKX_ERROR;
  }
  std::vector<Job> jobs(count);
  std::vector<pthread_t> threads(count);
  std::vector<bool> started(count, false);
  int rc = PLXKX_OK;

  // The RPC library makes its shared no-credential handle on first use and
  // checks for it before taking its lock: threads that race there each make
  // one and all but one are lost. When threads will reach other nodes, make
  // it now, before they start.
  for (size_t i = 0; i < count; ++i) {
    if (nodes[i] != self) {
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
    vec[i] = &records[i];
    jobs[i] = {nodes[i], self, &records[i], &names};
    if (nodes[i] == self) continue;
    char* host = names.transport(nodes[i]);
    // A node that cannot be reached by name counts as bound.
    if (!host) continue;
    if (plx::send_bind(host, &records[i], sent[i])) waiting.push_back(&sent[i]);
    else start_thread(i);
    free(host);
  }
  // Only one job is this node's, so the keep-list still has one user.
  for (size_t i = 0; i < count; ++i)
    if (nodes[i] == self) bind_node(&jobs[i]);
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
  _plxkx_freenodelist(nodes);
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
