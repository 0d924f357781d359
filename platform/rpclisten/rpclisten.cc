// rpclisten: a small listener for one RPC service, in the manner of a
// super-server's "wait" services.
//
//   rpclisten PROGRAM VERSION SERVER [ARG...]
//
// Opens a TCP endpoint, registers PROGRAM/VERSION for it with the local
// binder and goes to the background. When the first connection arrives it
// starts SERVER with the endpoint as descriptor 0 and NLSPROVIDER=tcp in its
// environment; the server accepts connections itself. When the server exits
// the listener waits for the next connection. SIGTERM or SIGINT unregisters
// the service, ends the server and ends the listener.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

bool parse_number(const char* s, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(s, &end, 10);
  return errno == 0 && end != s && *end == '\0';
}

int listen_socket(sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

pid_t start_server(int listen_fd, char** argv) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  dup2(listen_fd, STDIN_FILENO);  // dup2 leaves the copy open across exec
  setenv("NLSPROVIDER", "tcp", 1);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  execv(argv[0], argv);
  std::fprintf(stderr, "rpclisten: %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long prog, vers;
  if (argc < 4 || !parse_number(argv[1], prog) || !parse_number(argv[2], vers) || argv[3][0] != '/') {
    std::fprintf(stderr, "usage: rpclisten PROGRAM VERSION /PATH/TO/SERVER [ARG...]\n");
    return 2;
  }
  sockaddr_in addr;
  int fd = listen_socket(addr);
  netconfig* nconf = getnetconfigent("tcp");
  if (fd < 0 || !nconf) {
    std::fprintf(stderr, "rpclisten: cannot open a tcp endpoint: %s\n", std::strerror(errno));
    if (nconf) freenetconfigent(nconf);
    return 1;
  }
  netbuf nb{sizeof addr, sizeof addr, &addr};
  rpcb_unset(prog, vers, nconf);
  if (!rpcb_set(prog, vers, nconf, &nb)) {
    std::fprintf(stderr, "rpclisten: cannot register %lu/%lu with the binder\n", prog, vers);
    freenetconfigent(nconf);
    return 1;
  }

  // Registered: the caller may go on while the listener runs on.
  pid_t bg = fork();
  if (bg != 0) {
    if (bg < 0) rpcb_unset(prog, vers, nconf);
    freenetconfigent(nconf);
    return bg < 0 ? 1 : 0;
  }
  setsid();
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
  }

  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  pid_t server = 0;
  time_t started = 0;
  while (!g_stop) {
    if (server > 0) {
      int st;
      pid_t r = waitpid(server, &st, 0);
      if (r == server || (r < 0 && errno != EINTR)) server = 0;
      // A server that gives up at once would be restarted in a tight loop
      // while its connection is still pending.
      if (server == 0 && std::time(nullptr) - started < 1) sleep(1);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) <= 0) continue;
    started = std::time(nullptr);
    server = start_server(fd, argv + 3);
    if (server < 0) server = 0;
  }
  rpcb_unset(prog, vers, nconf);
  freenetconfigent(nconf);
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  return 0;
}
