// Runs a program of the build from a test, its outputs read as they come so
// that a program writing much on both cannot block on either.
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mdtest {

ProgramResult run_program(const std::vector<std::string>& argv, bool merge_stderr, const std::string* input) {
  ProgramResult r;
  if (argv.empty()) return r;
  int outp[2], errp[2], inp[2] = {-1, -1};
  if (pipe2(outp, O_CLOEXEC) != 0) return r;
  if (pipe2(errp, O_CLOEXEC) != 0 || (input != nullptr && pipe2(inp, O_CLOEXEC) != 0)) {
    for (int fd : {outp[0], outp[1], errp[0], errp[1]})
      if (fd >= 0) close(fd);
    return r;
  }
  // The input waits in the pipe before the program starts, so that no write
  // can meet a program that has already gone.
  if (input != nullptr) {
    if (!input->empty() && write(inp[1], input->data(), input->size()) != static_cast<ssize_t>(input->size()))
      r.err = "cannot write the input";
    close(inp[1]);
  }
  pid_t pid = fork();
  if (pid == 0) {
    int in = input != nullptr ? inp[0] : open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    dup2(outp[1], 1);
    dup2(merge_stderr ? outp[1] : errp[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(outp[1]);
  close(errp[1]);
  if (input != nullptr) close(inp[0]);
  if (pid < 0) {
    close(outp[0]);
    close(errp[0]);
    return r;
  }
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  std::string* texts[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) close(p.fd);
  int st = 0;
  if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

}  // namespace mdtest
