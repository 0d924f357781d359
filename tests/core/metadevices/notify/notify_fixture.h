// Event queues on this node's driver stand-in: a clear error record per
// test, queue names, and another process of the node to act through.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "meta_base.h"
#include "meta_notify.h"
#include "notify.h"

namespace notifytest {

inline std::string text(md_error_t* ep) { return mdisok(ep) ? std::string("(clear)") : mde_sperror(ep, "notify"); }
inline std::string name_of(const md_error_t& e) { return e.name != nullptr ? e.name : ""; }

// Runs fn in a child process of this node and waits for it: its exit
// status (fn's result), or -1 when it did not exit normally.
inline int in_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The queues the driver holds now.
inline std::vector<mddrv::Queue> driver_queues() {
  std::vector<mddrv::Queue> queues;
  EXPECT_EQ(mddrv::load_queues(queues), 0);
  return queues;
}

inline md_ev_t event(uint32_t type, uint32_t setno, uint32_t obj, uint32_t code, uint32_t u0 = 0, uint32_t u1 = 0) {
  return md_ev_t{type, setno, code, obj, {u0, u1}};
}

class Notify : public ::testing::Test {
 protected:
  void TearDown() override { mdclrerror(&e_); }
  md_error_t e_ = mdnullerror;
};

}  // namespace notifytest
