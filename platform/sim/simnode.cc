// simnode: create simulated node roots and run commands inside them.
//
//   simnode run   [options] -- command [args...]   fresh node for one command
//   simnode start [options] --pidfile FILE          long-lived node; FILE gets its pid
//   simnode exec  --pid PID -- command [args...]    run inside a started node
//   simnode stop  --pid PID                         end every process of the node
//
// The pid of a node is that of its init (what start writes to FILE).
//
// Options: --name NAME (host name, default mynode), --net (own network
// namespace), --bind HOSTPATH:NODEPATH (repeatable), --no-syslog,
// --root-disk DIR (keeps the root's upper layer in DIR), --image DIR (laid
// over the host's root below the upper layer).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "noderoot.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: simnode run [options] -- command [args...]\n"
               "       simnode start [options] --pidfile FILE\n"
               "       simnode exec --pid PID -- command [args...]\n"
               "       simnode stop --pid PID\n"
               "options: --name NAME --net --bind HOSTPATH:NODEPATH --no-syslog --root-disk DIR --image DIR\n");
  return 2;
}

struct Args {
  mdsim::NodeOptions node;
  std::string pidfile;
  pid_t pid = 0;
  std::vector<char*> command;
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (opt == "--") {
      for (++i; i < argc; ++i) a.command.push_back(argv[i]);
      break;
    } else if (opt == "--name") {
      if (!value(a.node.name)) return false;
    } else if (opt == "--net") {
      a.node.new_net = true;
    } else if (opt == "--root-disk") {
      if (!value(a.node.root_disk)) return false;
    } else if (opt == "--image") {
      if (!value(a.node.image)) return false;
    } else if (opt == "--no-syslog") {
      a.node.syslog = false;
    } else if (opt == "--bind") {
      if (!value(v)) return false;
      auto colon = v.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size() || v[colon + 1] != '/') return false;
      a.node.binds.emplace_back(v.substr(0, colon), v.substr(colon + 1));
    } else if (opt == "--pidfile") {
      if (!value(a.pidfile)) return false;
    } else if (opt == "--pid") {
      if (!value(v)) return false;
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || p <= 1) return false;
      a.pid = static_cast<pid_t>(p);
    } else {
      return false;
    }
  }
  a.command.push_back(nullptr);
  return true;
}

int run_command(std::vector<char*>& cmd) {
  pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    execvp(cmd[0], cmd.data());
    std::fprintf(stderr, "simnode: %s: %s\n", cmd[0], std::strerror(errno));
    _exit(127);
  }
  return mdsim::wait_status(pid);
}

ino_t mount_ns_of(pid_t pid) {
  struct stat st;
  std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Kills every process that lives in the mount namespace ns.
int kill_namespace(pid_t holder, ino_t ns) {
  if (ns == mount_ns_of(getpid())) {
    std::fprintf(stderr, "simnode: %d is not a node\n", holder);
    return 1;
  }
  for (int round = 0; round < 100; ++round) {
    int left = 0;
    DIR* d = opendir("/proc");
    if (!d) return 1;
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long p = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || p <= 1) continue;
      if (mount_ns_of(static_cast<pid_t>(p)) == ns) {
        kill(static_cast<pid_t>(p), SIGKILL);
        ++left;
      }
    }
    closedir(d);
    if (left == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "simnode: node %d does not stop\n", holder);
  return 1;
}

// True when pid is the first process of a PID namespace below ours.
bool is_node_init(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream in(line.substr(6));
    std::vector<long> ids;
    for (long id; in >> id;) ids.push_back(id);
    return ids.size() >= 2 && ids.back() == 1;
  }
  return false;
}

// Ends the node whose init is holder: killing init ends every process of its
// PID namespace at once; processes that only joined its mount namespace
// from outside (exec's waiting parents) are swept up after it.
int stop_node(pid_t holder) {
  // Holding the namespace open keeps its inode number ours: once the node's
  // last process is gone the number would otherwise be free for the next
  // namespace somebody makes, and the rounds below would kill its processes.
  std::string path = "/proc/" + std::to_string(holder) + "/ns/mnt";
  int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) return 0;
  if (!is_node_init(holder)) {
    close(nsfd);
    std::fprintf(stderr, "simnode: %d is not a node\n", holder);
    return 1;
  }
  struct stat st;
  ino_t ns = fstat(nsfd, &st) == 0 ? st.st_ino : 0;
  kill(holder, SIGKILL);
  int rc = ns == 0 ? 1 : kill_namespace(holder, ns);
  close(nsfd);
  return rc;
}

int start_node(Args& a) {
  if (a.pidfile.empty()) return usage();
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return 1;
  // The node's messages while it comes up; nothing of ours stays open in it.
  int errors = memfd_create("simnode-errors", MFD_CLOEXEC);
  if (errors < 0) return 1;
  a.node.die_with_parent = false;
  std::string title = ("node-" + a.node.name).substr(0, 15);
  pid_t pid = mdsim::fork_into_node(
      a.node,
      [&] {
        if (write(ready[1], "1", 1) != 1) return 1;
        close(ready[1]);
        for (;;) pause();
      },
      [&] {
        setsid();
        close(ready[0]);
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(errors, 2);
        prctl(PR_SET_NAME, title.c_str());
      });
  close(ready[1]);
  char c = 0;
  if (pid < 0 || read(ready[0], &c, 1) != 1) {
    char buf[4096];
    ssize_t n = pread(errors, buf, sizeof buf, 0);
    if (n > 0 && write(2, buf, static_cast<size_t>(n)) < 0) {
    }
    std::fprintf(stderr, "simnode: node %s did not come up\n", a.node.name.c_str());
    return 1;
  }
  close(ready[0]);
  close(errors);
  std::ofstream out(a.pidfile + ".tmp");
  out << pid << "\n";
  out.close();
  if (!out || rename((a.pidfile + ".tmp").c_str(), a.pidfile.c_str()) != 0) {
    stop_node(pid);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string verb = argv[1];
  Args a;
  if (!parse(argc, argv, a)) return usage();
  if (verb == "run") {
    if (a.command.size() < 2) return usage();
    if (mdsim::enter_node(a.node) != 0) return 125;
    return run_command(a.command);
  }
  if (verb == "start") return start_node(a);
  if (verb == "exec") {
    if (a.pid == 0 || a.command.size() < 2) return usage();
    if (mdsim::join_node(a.pid) != 0) {
      std::fprintf(stderr, "simnode: cannot join node %d: %s\n", a.pid, std::strerror(errno));
      return 125;
    }
    execvp(a.command[0], a.command.data());
    std::fprintf(stderr, "simnode: %s: %s\n", a.command[0], std::strerror(errno));
    return 127;
  }
  if (verb == "stop") {
    if (a.pid == 0) return usage();
    return stop_node(a.pid);
  }
  return usage();
}
