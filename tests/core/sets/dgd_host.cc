// Test hosts for the set daemon.
#include "dgd_host.h"

#include <fcntl.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "disksim.h"
#include "disksim_admin.h"
#include "dgd_prot.h"
#include "meta_base.h"
#include "rpc_connect.h"
#include "meta_replicas.h"

namespace dgdtest {
namespace {

// Reads errno when called, so use it straight after the failing call, before anything else can
// change errno.
std::string errtext(const std::string& what) { return what + ": " + std::strerror(errno); }

// A new network namespace starts with its loopback interface down, so nothing could connect to
// localhost until this has run. The datagram socket only serves as a handle for the ioctls.
bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting the two bits below keeps the others as they
  // are.
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// Returns the child's pid, or -1 when fork fails. A program that cannot be executed is not
// reported here: the child exits with 127, and callers notice only because their wait for an
// answer runs out.
pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Ties the child to its parent, so a test that crashes leaves no daemon behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

void end(pid_t& pid) {
  // The guard matters because kill with pid 0 signals the caller's whole process group and -1
  // nearly every process. Setting pid to 0 afterwards makes a second call do nothing, so the
  // destructor may follow stop_daemon or stop_rpcbind.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

// Sleeps at most 200 times 25 ms, 5 seconds in all. Time spent inside ready comes on top, so a
// check that blocks for its own timeout stretches the wait.
bool wait_until(const std::function<bool()>& ready) {
  for (int i = 0; i < 200; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

bool port_open(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  close(s);
  return ok;
}

bool_t no_args(XDR*, void*) { return TRUE; }

// The daemon answers its null procedure (through a handle of our own, so
// that the library's handle cache stays untouched).
bool daemon_answers() {
  struct timeval tv = {2, 0};
  CLIENT* c = rpcconn_create("localhost", MDRPC_PROG, MDRPC_VERS, &tv);
  if (c == nullptr) return false;
  md_error_t res = mdnullerror;
  bool ok = clnt_call(c, MDRPC_NULLPROC, reinterpret_cast<xdrproc_t>(no_args), nullptr,
                      reinterpret_cast<xdrproc_t>(xdr_md_error_t), reinterpret_cast<char*>(&res), tv) == RPC_SUCCESS;
  // Decoding the reply may have allocated memory inside res; this releases it whether or not the
  // call succeeded.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_md_error_t), reinterpret_cast<char*>(&res));
  clnt_destroy(c);
  return ok;
}

}  // namespace

std::string text(md_error_t* ep) { return mdisok(ep) ? std::string("no error") : std::string(mde_sperror(ep, "")); }

std::string make_local_db() {
  mkdir("/etc/lvm", 0755);
  int id = 0;
  disksim::DiskSpec spec;
  spec.bytes = 32ull << 20;
  if (int rc = disksim::create_disk(spec, id)) return std::string("create disk: ") + std::strerror(rc);
  if (int rc = disksim::attach(id, mynode(), "c0t0d0")) return std::string("attach disk: ") + std::strerror(rc);
  md_error_t e = mdnullerror;
  mdsetname_t* sp = metasetname("", &e);
  if (sp == nullptr) return text(&e);
  std::string slice = disksim::block_path("c0t0d0", 7);
  mdname_t* np = metaname(&sp, slice.c_str(), &e);
  if (np == nullptr) return text(&e);
  mdnamelist_t* nlp = nullptr;
  metanamelist_append(&nlp, np);
  // The set has no replicas yet, which an attach must be told to accept through
  // MDDB_ATT_ALLOW_NODBS.
  int rc = meta_db_attach(sp, nlp, MDDB_ATT_ALLOW_NODBS, nullptr, 2, MD_DBSIZE, nullptr, &e);
  metafreenamelist(nlp);
  return rc == 0 ? std::string() : text(&e);
}

void add_hosts_line(const std::string& addr, const std::vector<std::string>& names) {
  std::ofstream out("/etc/hosts", std::ios::app);
  out << addr;
  for (const auto& n : names) out << " " << n;
  out << "\n";
}

Host::~Host() {
  for (pid_t& p : others_) end(p);
  end(dgd_);
  end(rpcbind_);
  // Ended last: it is the first process of the pid namespace, so its death makes the kernel kill
  // whatever the daemons themselves left running there.
  end(init_);
  // The namespace made for the children is empty now and takes no more;
  // later children (the leak check's helper task at exit among them) start
  // in this process's own namespace again.
  int own = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
  if (own >= 0) {
    (void)setns(own, CLONE_NEWPID);
    close(own);
  }
}

std::string Host::start() {
  static bool started = false;
  if (started) return "one test host per process: run each test case on its own, as ctest does";
  // Set before any step that can fail, so a failed start also uses up the process's one attempt.
  started = true;
  // The new network applies to this process at once, but the new pid namespace only to children
  // forked from now on.
  if (unshare(CLONE_NEWNET | CLONE_NEWPID) != 0) return errtext("unshare");
  if (!loopback_up()) return errtext("loopback");
  // The first child is the new pid namespace's first process: when this
  // test process dies it goes too, and the kernel ends everything else
  // started in the namespace.
  init_ = fork();
  if (init_ < 0) return errtext("fork");
  if (init_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
      if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) pause();
    }
  }
  // All these names resolve to loopback addresses, so calls to peer and peer2 come back to this
  // same host.
  add_hosts_line("127.0.1.1", {mynode()});
  add_hosts_line("127.0.0.1", {"peer", "peer2"});
  mkdir("/run/rpcbind", 0755);
  if (passwd* pw = getpwnam("_rpc"); pw != nullptr && chown("/run/rpcbind", pw->pw_uid, pw->pw_gid) != 0)
    return errtext("chown /run/rpcbind");
  // With -f rpcbind stays in the foreground, so the pid kept here is the daemon's own and end()
  // can kill it.
  rpcbind_ = spawn({"/usr/sbin/rpcbind", "-f"});
  if (rpcbind_ < 0) return errtext("rpcbind");
  if (!wait_until([] { return port_open(111); })) return "rpcbind does not answer";
  return {};
}

std::string Host::start_daemon(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {RPC_DGD_BIN, "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  // dgd_ holds a single pid, so stop a running daemon before starting the next.
  dgd_ = spawn(argv);
  if (dgd_ < 0) return errtext("rpc.dgd");
  if (!wait_until(daemon_answers)) return "rpc.dgd does not answer";
  return {};
}

// As a daemon that exits: its program is no longer registered.
void Host::stop_daemon() {
  // SIGKILL gives the daemon no chance to withdraw its registration, and rpcbind would go on
  // handing out its old port.
  end(dgd_);
  (void)rpcb_unset(MDRPC_PROG, MDRPC_VERS, nullptr);
}

void Host::stop_rpcbind() { end(rpcbind_); }

std::string Host::start_program(const std::vector<std::string>& argv, rpcprog_t prog, rpcvers_t vers) {
  pid_t pid = spawn(argv);
  if (pid < 0) return errtext(argv[0]);
  // Recorded before the wait, so the destructor ends the program even if it never answers.
  others_.push_back(pid);
  auto registered = [&] {
    struct timeval tv = {2, 0};
    CLIENT* c = rpcconn_create("localhost", prog, vers, &tv);
    if (c == nullptr) return false;
    clnt_destroy(c);
    return true;
  };
  if (!wait_until(registered)) return argv[0] + " does not answer";
  return {};
}

std::string create_set(const char* name, set_t setno, const std::vector<std::string>& extra_hosts) {
  md_error_t e = mdnullerror;
  mdsetname_t* sp = metafakesetname(setno, name);
  md_node_nm_arr_t nodes = {};
  std::strcpy(nodes[0], mynode());
  // Slot 0 is this node, so two extra hosts fill slots 1 and 2. Hosts beyond MD_MAX_SIDES are
  // dropped without an error, and unused slots stay empty strings.
  for (size_t i = 0; i < extra_hosts.size() && i + 1 < MD_MAX_SIDES; ++i) std::strcpy(nodes[i + 1], extra_hosts[i].c_str());
  struct timeval now;
  gettimeofday(&now, nullptr);
  md_timeval32_t ctime = {static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_usec)};
  std::string out;
  // Nothing is held when the lock fails, so this is the one early return; later failures go on to
  // the unlock.
  if (clnt_lock_set(mynode(), sp, &e) != 0) return "lock: " + text(&e);
  if (clnt_createset(mynode(), sp, nodes, ctime, 1, &e) != 0)
    out = "create: " + text(&e);
  else if (clnt_upd_sr_flags(mynode(), sp, SR_STATE_OK, &e) != 0)
    out = "flags: " + text(&e);
  // The unlock has its own error record and is reported only if out is still empty, so the first
  // failure is the one returned.
  md_error_t ue = mdnullerror;
  if (clnt_unlock_set(mynode(), cl_get_setkey(sp->setno, sp->setname), &ue) != 0 && out.empty())
    out = "unlock: " + text(&ue);
  cl_set_setkey(nullptr);
  // Comes after the last use of sp, which belongs to the name caches flushed here.
  metaflushnames(0);
  mdclrerror(&e);
  mdclrerror(&ue);
  return out;
}

}  // namespace dgdtest
