// Helpers of the driver tests: child processes and the mddrvctl command.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "noderoot.h"

namespace drvtest {

// Runs fn in a forked child of this node; returns its exit status.
inline int in_child(const std::function<int()>& fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return mdsim::wait_status(pid);
}

// Runs mddrvctl with args (an argument vector, no shell); returns its exit
// status and puts its standard output in out.
inline int mddrvctl(const std::vector<std::string>& args, std::string* out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(MDDRVCTL_BIN));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(MDDRVCTL_BIN, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (out) *out = text;
  return mdsim::wait_status(pid);
}

}  // namespace drvtest
