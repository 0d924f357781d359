// simnode: create simulated node roots and run commands inside them.
//
//   simnode run   [options] -- command [args...]   fresh node for one command
//   simnode start [options] --pidfile FILE          long-lived node; FILE gets its pid
//   simnode exec  --pid PID -- command [args...]    run inside a started node
//   simnode stop  --pid PID                         end every process of the node
//
// Options: --name NAME (host name, default mynode), --net (own network
// namespace), --bind HOSTPATH:NODEPATH (repeatable), --no-syslog.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
               "options: --name NAME --net --bind HOSTPATH:NODEPATH --no-syslog\n");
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

// Kills every process that lives in the node's mount namespace.
int stop_node(pid_t holder) {
  // Holding the namespace open keeps its inode number ours: once the node's
  // last process is gone the number would otherwise be free for the next
  // namespace somebody makes, and the rounds below would kill its processes.
  std::string path = "/proc/" + std::to_string(holder) + "/ns/mnt";
  int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) return 0;
  struct stat st;
  ino_t ns = fstat(nsfd, &st) == 0 ? st.st_ino : 0;
  int rc = ns == 0 ? 1 : kill_namespace(holder, ns);
  close(nsfd);
  return rc;
}

int start_node(Args& a) {
  if (a.pidfile.empty()) return usage();
  int ready[2];
  if (pipe(ready) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(ready[0]);
    setsid();
    if (mdsim::enter_node(a.node) != 0) _exit(1);
    prctl(PR_SET_NAME, ("node-" + a.node.name).substr(0, 15).c_str());
    if (write(ready[1], "1", 1) != 1) _exit(1);
    close(ready[1]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1) {
    std::fprintf(stderr, "simnode: node %s did not come up\n", a.node.name.c_str());
    return 1;
  }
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
