// The ownership and mediator daemons keep answering the library's calls
// while other clients stall half-way through a request or hold more idle
// connections than the daemons keep.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dgd_host.h"
#include "med_prot.h"
#include "meta_base.h"
#include "mhd_prot.h"

namespace {

using dgdtest::text;

// One parameter of the suite: how to start a daemon, the RPC program number it is found by, and
// the client call that must still succeed under load.
struct Daemon {
  const char* name;
  rpcprog_t prog;
  std::vector<std::string> argv;
  // One call of the library's client; 0 when it was answered.
  std::function<int(md_error_t*)> call;
};

// Folds the drive count into the 0 or -1 that Daemon::call promises, so a list of three drives and
// an empty one both count as answered.
int list_call(md_error_t* ep) {
  mhd_drive_info_list_t l;
  int n = meta_list_drives(nullptr, "/tmp", 0, &l, ep);
  meta_free_drive_info_list(&l);
  return n < 0 ? -1 : 0;
}

// Returns a connected TCP socket that the caller must close, or -1 if no port is registered for
// version 1 of the program or the connection fails.
int connect_to(rpcprog_t prog) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  u_short port = pmap_getport(&sin, prog, 1, IPPROTO_TCP);
  if (port == 0) return -1;
  // pmap_getport returns the port in host byte order, so it is converted here.
  sin.sin_port = htons(port);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(s);
    return -1;
  }
  return s;
}

class SiblingBounds : public ::testing::TestWithParam<Daemon> {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.start(), "");
    ASSERT_EQ(host_.start_program(GetParam().argv, GetParam().prog, 1), "");
  }
  // Sockets stay open until the test body has ended, even after a failed assertion, so the stalled
  // or idle peers are still connected while the library's call runs.
  void TearDown() override {
    for (int s : socks_) close(s);
  }
  dgdtest::Host host_;
  std::vector<int> socks_;
};

TEST_P(SiblingBounds, AStalledRequestDoesNotHoldTheDaemon) {
  int s = connect_to(GetParam().prog);
  ASSERT_GE(s, 0);
  socks_.push_back(s);
  // A record mark announcing 1000 bytes, and only 12 of them.
  unsigned char part[16] = {0x80, 0, 0x03, 0xe8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
  ASSERT_EQ(write(s, part, sizeof part), static_cast<ssize_t>(sizeof part));
  md_error_t e = mdnullerror;
  EXPECT_EQ(GetParam().call(&e), 0) << text(&e);
  mdclrerror(&e);
}

TEST_P(SiblingBounds, IdleConnectionsBeyondTheBoundDoNotShutOutACaller) {
  for (int i = 0; i < 40; ++i) {
    int s = connect_to(GetParam().prog);
    // Single refusals are tolerated here; the count below decides whether enough connections were
    // made.
    if (s >= 0) socks_.push_back(s);
  }
  // At least 20 open sockets exceed the 16 given with -c in both command lines.
  ASSERT_GE(socks_.size(), 20U);
  md_error_t e = mdnullerror;
  EXPECT_EQ(GetParam().call(&e), 0) << text(&e);
  mdclrerror(&e);
}

// The name lambda ends each test's name in ownerd or mediatord, so names must be unique and hold
// only characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Daemons, SiblingBounds,
    ::testing::Values(Daemon{"ownerd", MHD_PROG, {OWNERD_BIN, "-f", "-c", "16", "-a", "8"}, list_call},
                      Daemon{"mediatord",
                             MED_PROG,
                             {RPC_MEDIATORD_BIN, "-f", "-d", "/tmp/medd", "-c", "16", "-a", "8"},
                             [](md_error_t* ep) { return clnt_med_null(nullptr, ep); }}),
    [](const ::testing::TestParamInfo<Daemon>& i) { return std::string(i.param.name); });

}  // namespace
