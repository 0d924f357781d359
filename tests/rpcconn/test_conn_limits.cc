// Which connections a server keeps: the bounds in all and per address, who
// gives way to a newcomer, and the idle time-out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

#include "conn_limits.h"

namespace {

using rpcconn::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

sockaddr_storage addr(const char* ip, int port = 1000) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &in.sin_addr);
  return ss;
}

rpcconn::ConnLimits limits() {
  rpcconn::ConnLimits l;
  l.total = 4;
  l.per_address = 2;
  l.idle = seconds(30);
  l.displace_after = seconds(1);
  return l;
}

using Closed = std::vector<int>;

// A flood of connections that send nothing churns among itself: each
// newcomer takes the place of the oldest silent one of its address.
TEST(ConnTable, SilentConnectionsGiveWayToNewcomersOfTheirAddress) {
  rpcconn::ConnTable t(limits());
  auto t0 = Clock::now();
  EXPECT_EQ(t.admit(10, addr("10.0.0.1", 1), t0), Closed{});
  EXPECT_EQ(t.admit(11, addr("10.0.0.1", 2), t0 + milliseconds(1)), Closed{});
  EXPECT_EQ(t.from(addr("10.0.0.1", 3)), 2);  // counted per host, whatever the port
  EXPECT_EQ(t.admit(12, addr("10.0.0.1", 3), t0 + milliseconds(2)), Closed{10});
  EXPECT_EQ(t.admit(13, addr("10.0.0.2"), t0 + milliseconds(3)), Closed{});
  EXPECT_EQ(t.admit(14, addr("10.0.0.1"), t0 + milliseconds(4)), Closed{11});
  EXPECT_TRUE(t.has(12) && t.has(13) && t.has(14) && !t.has(10) && !t.has(11));
  EXPECT_EQ(t.from(addr("10.0.0.1")), 2);
}

// Connections that have talked give way only once idle for a moment; until
// then the newcomer is the one turned away.
TEST(ConnTable, TalkingConnectionsGiveWayOnlyWhenIdle) {
  rpcconn::ConnTable t(limits());
  auto t0 = Clock::now();
  t.admit(20, addr("10.0.0.1"), t0);
  t.admit(21, addr("10.0.0.1"), t0);
  t.touch(20, t0 + milliseconds(10));
  t.touch(21, t0 + milliseconds(20));
  EXPECT_EQ(t.admit(22, addr("10.0.0.1"), t0 + milliseconds(100)), Closed{22});
  EXPECT_TRUE(t.has(20) && t.has(21) && !t.has(22));
  EXPECT_EQ(t.admit(23, addr("10.0.0.1"), t0 + milliseconds(1200)), Closed{20});
  EXPECT_TRUE(t.has(21) && t.has(23));
}

TEST(ConnTable, TotalBoundTakesFromEveryAddress) {
  rpcconn::ConnTable t(limits());
  auto t0 = Clock::now();
  const char* ips[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.admit(30 + i, addr(ips[i]), t0), Closed{});
    if (i < 3) t.touch(30 + i, t0 + milliseconds(10 - i));
  }
  // The silent one goes first, though the others have been idle longer.
  EXPECT_EQ(t.admit(40, addr("10.0.0.5"), t0 + milliseconds(20)), Closed{33});
  t.touch(40, t0 + milliseconds(30));
  EXPECT_EQ(t.admit(41, addr("10.0.0.6"), t0 + milliseconds(40)), Closed{41});
  EXPECT_EQ(t.admit(42, addr("10.0.0.6"), t0 + seconds(2)), Closed{32});
  EXPECT_EQ(t.size(), 4);
  // When gone connections are forgotten there is room again.
  t.forget(30);
  t.forget(30);
  EXPECT_EQ(t.admit(43, addr("10.0.0.7"), t0 + seconds(2)), Closed{});
  EXPECT_EQ(t.size(), 4);
}

TEST(ConnTable, IdleConnectionsExpire) {
  rpcconn::ConnTable t(limits());
  auto t0 = Clock::now();
  EXPECT_EQ(t.next_expiry(), Clock::time_point::max());
  t.admit(40, addr("10.0.0.1"), t0);
  t.admit(41, addr("10.0.0.2"), t0 + seconds(5));
  EXPECT_EQ(t.next_expiry(), t0 + seconds(30));
  t.touch(40, t0 + seconds(10));
  EXPECT_EQ(t.next_expiry(), t0 + seconds(35));
  EXPECT_EQ(t.expire(t0 + seconds(34)), Closed{});
  EXPECT_EQ(t.expire(t0 + seconds(35)), Closed{41});
  EXPECT_EQ(t.expire(t0 + seconds(40)), Closed{40});
  EXPECT_EQ(t.size(), 0);
  EXPECT_EQ(t.from(addr("10.0.0.1")), 0);
}

}  // namespace
