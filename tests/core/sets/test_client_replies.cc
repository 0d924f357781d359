// The set daemon client against a hostile daemon: a fake server on this
// test node's loopback, registered as the set daemon, answers each call
// with a reply written here byte by byte.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netconfig.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dgd_host.h"
#include "dgd_prot.h"
#include "meta_base.h"
#include "wire_bytes.h"

namespace {

using dgdtest::Bytes;
using dgdtest::text;
using dgdtest::Wire;

// Answers every call it reads with the next result of its script (after an
// accepted-reply header for the call's id) and hangs up when the script is
// out. It runs as a child process: threads cannot be made once the test
// host has its own process namespace.
class FakeDaemon {
 public:
  ~FakeDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (listener_ >= 0) close(listener_);
    (void)rpcb_unset(MDRPC_PROG, MDRPC_VERS, nullptr);
  }

  std::string start(std::vector<Bytes> script) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
      return std::string("listen: ") + std::strerror(errno);
    // (rpcb_set rather than pmap_set, which leaks the address it converts.)
    netconfig* nc = getnetconfigent("tcp");
    netbuf nb{sizeof sin, sizeof sin, &sin};
    bool registered = nc != nullptr && rpcb_set(MDRPC_PROG, MDRPC_VERS, nc, &nb);
    if (nc != nullptr) freenetconfigent(nc);
    if (!registered) return "rpcb_set failed";
    pid_ = fork();
    if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      serve(script);
      _exit(0);
    }
    return {};
  }

 private:
  static bool read_full(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t got = read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // One call record; its id, or false when the peer is gone.
  static bool read_call(int fd, uint32_t& xid) {
    Bytes record;
    for (bool last = false; !last;) {
      uint32_t mark;
      if (!read_full(fd, &mark, 4)) return false;
      mark = ntohl(mark);
      last = (mark & 0x80000000u) != 0;
      size_t len = mark & 0x7fffffffu;
      if (len > (1u << 20)) return false;
      size_t at = record.size();
      record.resize(at + len);
      if (!read_full(fd, record.data() + at, len)) return false;
    }
    if (record.size() < 4) return false;
    std::memcpy(&xid, record.data(), 4);
    return true;
  }

  void serve(const std::vector<Bytes>& script) {
    size_t next = 0;
    while (next < script.size()) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      uint32_t xid;
      while (next < script.size() && read_call(fd, xid)) {
        const Bytes& result = script[next++];
        Wire reply;
        reply.u32(0).u32(ntohl(xid)).u32(1).u32(0).u32(0).u32(0).u32(0);  // mark, id, accepted, no verifier, success
        reply.b.insert(reply.b.end(), result.begin(), result.end());
        uint32_t mark = htonl(static_cast<uint32_t>(reply.b.size() - 4) | 0x80000000u);
        std::memcpy(reply.b.data(), &mark, 4);
        // The client may hang up part-way through a reply it refuses.
        (void)send(fd, reply.b.data(), reply.b.size(), MSG_NOSIGNAL);
      }
      close(fd);
    }
  }

  int listener_ = -1;
  pid_t pid_ = 0;
};

// A getset answer: the set record "blue" with a chain of drives drive
// records, then a clear status. Slot 0 holds host, the set name name.
Bytes getset_reply(int drives, const std::string& name = "blue", const std::string& host = "node1") {
  Wire w;
  w.u32(1);                                                  // the record is there
  w.u32(2).u32(SR_STATE_OK).u32(10).u32(1).chars(name, 51);  // revision, flags, id, number, name
  w.u32(1000).u32(2000).u32(9);                              // creation time, generation
  w.chars(host, 64);
  for (int i = 1; i < 8; ++i) w.chars("", 64);
  w.u32(drives > 0 ? 1 : 0);
  for (int i = 0; i < drives; ++i) w.u32(1).u32(DR_STATE_OK).u32(11 + i).u32(1000).u32(2000).u32(7).u32(i + 1 < drives);
  for (int i = drives - 1; i >= 0; --i) w.u32(0).u32(2).u32(1034).u32(static_cast<uint32_t>(100 + i));
  w.u32(11).u32(1000).u32(6000).u32(6000).u32(30000);  // first drive record, ownership time-outs
  w.u32(0);
  for (int h = 0; h < 3; ++h) w.u32(0).chars("", 64).chars("", 64).chars("", 64);
  w.u32(0).u32(0).str("").str("").str("");  // status: clear
  return w.b;
}

class ClientReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host.start(), "");
  }
  void TearDown() override {
    mdclrerror(&err);
    metarpccloseall();
  }

  // The handle cached for "peer", or none.
  CLIENT* cached_handle() {
    metarpc_cache_entry_t e[4];
    int n = metarpc_cache_entries(e, 4, nullptr);
    return n == 1 ? e[0].clntp : nullptr;
  }

  dgdtest::Host host;
  FakeDaemon fake;
  md_error_t err = mdnullerror;
};

TEST_F(ClientReplies, DeepDriveChainWithinTheBoundIsReadWhole) {
  constexpr int kDrives = 60000;  // 2.6 MB of reply, far deeper than nested calls allow
  ASSERT_EQ(fake.start({getset_reply(kDrives)}), "");
  md_set_record* sr = nullptr;
  ASSERT_EQ(clnt_getset("peer", "blue", 0, &sr, &err), 0) << text(&err);
  int n = 0;
  for (md_drive_record* dr = sr->sr_drivechain; dr != nullptr; dr = dr->dr_next, ++n)
    if (dr->dr_key != static_cast<mdkey_t>(100 + n) || dr->dr_selfid != 11 + n) {
      ADD_FAILURE() << "drive " << n << " holds key " << dr->dr_key;
      break;
    }
  EXPECT_EQ(n, kDrives);
  EXPECT_EQ(sr->sr_mhiargs.mh_tk.max_ownership_delay, 30000);
  free_sr(sr);
}

// Replies the client must refuse: too large to take in, or a name that
// runs past its field. Each fails with an RPC error that names the reason,
// the connection is dropped, and the next call, on a new one, works.
TEST_F(ClientReplies, HostileRepliesFailClearlyAndTheNextCallWorks) {
  struct Case {
    const char* what;
    Bytes reply;
    const char* reason;
  } cases[] = {
      {"200,000 drives", getset_reply(200000), "reply larger than"},
      {"set name without its end", getset_reply(2, std::string(51, 'b')), "set name not terminated"},
      {"host name without its end", getset_reply(2, "blue", std::string(64, 'n')), "host name not terminated"},
  };
  std::vector<Bytes> script;
  for (const auto& c : cases) {
    script.push_back(c.reply);
    script.push_back(getset_reply(3));
  }
  ASSERT_EQ(fake.start(script), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    md_set_record* sr = nullptr;
    EXPECT_EQ(clnt_getset("peer", "blue", 0, &sr, &err), -1);
    EXPECT_TRUE(mdiserror(&err, MDEC_RPC, RPC_CANTDECODERES)) << text(&err);
    std::string msg = text(&err);
    EXPECT_NE(msg.find("dgd get set"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    EXPECT_EQ(cached_handle(), nullptr) << "the handle on the refused reply's connection stays";

    ASSERT_EQ(clnt_getset("peer", "blue", 0, &sr, &err), 0) << text(&err);
    ASSERT_NE(sr->sr_drivechain, nullptr);
    EXPECT_STREQ(sr->sr_setname, "blue");
    free_sr(sr);
  }
}

}  // namespace
