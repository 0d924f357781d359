// Test hosts for the set daemon: the local set's replicas on a disk of the
// test node, and the test process as a host of its own with rpcbind and the
// set daemon stand-in.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "meta_sets.h"

namespace dgdtest {

// Gives the local set two replicas on slice 7 of a new disk c0t0d0 of this
// node, as a host needs before it can keep set records. Empty on success,
// else what failed.
std::string make_local_db();

// Appends "addr name..." to /etc/hosts.
void add_hosts_line(const std::string& addr, const std::vector<std::string>& names);

// The calling test process in a network of its own (loopback only, this
// node's name and the aliases "peer" and "peer2" on 127.0.0.1) with its own
// rpcbind and, on request, the set daemon. Everything started is stopped
// when the object goes, or when the test process dies. A process can be
// made a host once: each test case runs in a process of its own.
class Host {
 public:
  Host() = default;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Network and rpcbind. Empty on success, else what failed.
  std::string start();
  // Starts rpc.dgd (with the options given) and waits until it answers.
  std::string start_daemon(const std::vector<std::string>& options = {});
  pid_t daemon_pid() const { return dgd_; }
  void stop_daemon();
  void stop_rpcbind();
  // Starts another daemon and waits until it has registered prog/vers.
  std::string start_program(const std::vector<std::string>& argv, rpcprog_t prog, rpcvers_t vers);

 private:
  pid_t init_ = 0, rpcbind_ = 0, dgd_ = 0;
  std::vector<pid_t> others_;
};

// Creates set (name, number) on this node's daemon with this node as its
// only host, through the client: lock, create, mark complete, unlock.
// Empty on success, else the error text. Flushes the name caches.
std::string create_set(const char* name, set_t setno, const std::vector<std::string>& hosts = {});

// The error record as text, for messages.
std::string text(md_error_t* ep);

}  // namespace dgdtest
